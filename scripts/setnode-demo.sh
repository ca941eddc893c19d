#!/usr/bin/env bash
# Opens Setnode's window on a simulated terminal: starts tmsim on a temporary disk image, lists
# that image as the only USB disk, and runs Setnode with no arguments. Needs a display. Get, Set,
# Save and Load then work as with a terminal on USB; closing the window stops the terminal.
# Usage: scripts/setnode-demo.sh   (SETNODE_BUILD_DIR=dir uses an existing build tree as it is)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "setnode-demo: no display (DISPLAY or WAYLAND_DISPLAY is not set)" >&2
    exit 1
fi
bin=${SETNODE_BUILD_DIR:-build}
if [ -z "${SETNODE_BUILD_DIR:-}" ]; then
    scripts/setup.sh "$bin" >/dev/null
fi

# shellcheck source=scripts/ums-sim.sh
source scripts/ums-sim.sh
ums_sim_start "$bin"
DEVLINK_UMS_DRIVES="$UMS_SIM_IMAGE" "$bin/Setnode/Setnode"
