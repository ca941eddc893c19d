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
if [ -z "${SETNODE_BUILD_DIR:-}" ]; then
    scripts/setup.sh "$bin" >/dev/null
fi
cmake --build "$bin" --target tmsim setnode_window_shot >/dev/null

# shellcheck source=scripts/ums-sim.sh
source scripts/ums-sim.sh
ums_sim_start "$bin" >/dev/null

# Inside the virtual display: the window manager (if any) for the frame, then the picture.
cat >"$UMS_SIM_DIR/inside.sh" <<'INSIDE'
set -euo pipefail
wm_pid=
if command -v openbox >/dev/null; then
    openbox --sm-disable >/dev/null 2>&1 &
    wm_pid=$!
fi
status=0
QT_QPA_PLATFORM=xcb "$1" "$2" || status=$?
if [ -n "$wm_pid" ]; then
    kill "$wm_pid" 2>/dev/null || true
    wait "$wm_pid" 2>/dev/null || true
fi
exit "$status"
INSIDE
DEVLINK_UMS_DRIVES="$UMS_SIM_IMAGE" xvfb-run -a -s "-screen 0 1024x600x24 -dpi 96" \
    bash "$UMS_SIM_DIR/inside.sh" "$(realpath "$bin/Setnode/setnode_window_shot")" "$out"
