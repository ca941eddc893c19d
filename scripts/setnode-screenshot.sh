#!/usr/bin/env bash
# Takes docs/setnode-window.png: Setnode's window after a Get against tmsim, on a virtual display
# (Xvfb), framed by openbox when it is installed.
# Usage: scripts/setnode-screenshot.sh [OUTPUT.png]   (SETNODE_BUILD_DIR=dir uses an existing
# build tree; its targets Setnode, tmsim and setnode_window_shot are brought up to date)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/setnode-window.png}")
mkdir -p "$(dirname "$out")"

bin=${SETNODE_BUILD_DIR:-build}
# The screenshot tools are built only with DEVLINK_BUILD_EXTRAS.
if [ -z "${SETNODE_BUILD_DIR:-}" ]; then
    scripts/setup.sh "$bin" -DDEVLINK_BUILD_EXTRAS=ON >/dev/null
else
    cmake -S . -B "$bin" -DDEVLINK_BUILD_EXTRAS=ON >/dev/null
fi
cmake --build "$bin" --target tmsim setnode_window_shot >/dev/null

# shellcheck source=scripts/ums-sim.sh
source scripts/ums-sim.sh
ums_sim_start "$bin" >/dev/null

# shellcheck source=scripts/virtual-display.sh
source scripts/virtual-display.sh
DEVLINK_UMS_DRIVES="$UMS_SIM_IMAGE" \
    on_virtual_display "$(realpath "$bin/Setnode/setnode_window_shot")" "$out"
