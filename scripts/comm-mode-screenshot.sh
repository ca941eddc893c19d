#!/usr/bin/env bash
# Takes docs/comm-mode-en.png and docs/comm-mode-zh.png: the library's "COMM Mode" dialog in US
# English and in Simplified Chinese, chosen by the locale as for any user, on a virtual display
# (Xvfb), framed by openbox when it is installed.
# Usage: scripts/comm-mode-screenshot.sh [OUTPUT_DIR]   (SETNODE_BUILD_DIR=dir uses an existing
# build tree; its targets TR750ViaDev, its dialog plug-in and comm_mode_shot are brought up to date)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs}")
mkdir -p "$out"

bin=${SETNODE_BUILD_DIR:-build}
# The screenshot tools are built only with DEVLINK_BUILD_EXTRAS.
if [ -z "${SETNODE_BUILD_DIR:-}" ]; then
    scripts/setup.sh "$bin" -DDEVLINK_BUILD_EXTRAS=ON >/dev/null
else
    cmake -S . -B "$bin" -DDEVLINK_BUILD_EXTRAS=ON >/dev/null
fi
cmake --build "$bin" --target TR750ViaDev TR750ViaDevDialog comm_mode_shot >/dev/null

# shellcheck source=scripts/virtual-display.sh
source scripts/virtual-display.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Settings of a network terminal, so that the network section shows enabled.
cat >"$work/settings.ini" <<'INI'
[TYPE]
DEVICEID=1
COMMPORT=1
BAUDRATE=38400
IPADDRESS=192.168.1.200
NETPORTNUM=5005
NETPASSWORD=0
TIMEOUT=5000
CALLTYPE=2
INI

shot=$(realpath "$bin/devlink/dialog/comm_mode_shot")
for lang in en_US zh_CN; do
    cp "$work/settings.ini" "$work/$lang.ini"
    LANGUAGE='' LC_ALL='' LC_MESSAGES='' LANG=$lang.UTF-8 \
        on_virtual_display "$shot" "$out/comm-mode-${lang%%_*}.png" "$work/$lang.ini"
done
