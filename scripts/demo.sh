#!/usr/bin/env bash
# Sets everything up, builds, and runs the main job: Setnode's window on the terminal attached by
# USB. Without an attached terminal (or with DEVLINK_DEMO_SIMULATE=1) the terminal is tmsim on a
# disk image. Without a display it shows the same work on the command line instead: the library
# reads the device information block with a progress bar, then Setnode reads the settings.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build
# The first build takes minutes on a small machine: its progress is shown as it goes.
echo "== building in $bin"
scripts/setup.sh "$bin" -DDEVLINK_BUILD_EXTRAS=ON

if [ "${DEVLINK_DEMO_SIMULATE:-0}" != 1 ] && "$bin/Setnode/Setnode" get >/dev/null 2>&1; then
    echo "== a terminal is attached"
else
    # shellcheck source=scripts/ums-sim.sh
    source scripts/ums-sim.sh
    ums_sim_start "$bin"
    export DEVLINK_UMS_DRIVES=$UMS_SIM_IMAGE
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    "$bin/Setnode/Setnode"
else
    echo "== no display: the library on its own, then Setnode on the command line"
    "$bin/examples/dxdemo"
    echo "== Setnode get"
    "$bin/Setnode/Setnode" get
fi
