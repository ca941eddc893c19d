#!/usr/bin/env bash
# Sets everything up, builds, and runs the demonstration: the library reaches a terminal through
# its USB disk, sends command 129 and reads the device information block with a progress bar.
# Without an attached terminal (or with DEVLINK_DEMO_SIMULATE=1) the terminal is tmsim on a disk
# image.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null
bin=build

# A terminal attached by USB answers as it is.
if [ "${DEVLINK_DEMO_SIMULATE:-0}" != 1 ] && "$bin/examples/dxdemo" >/dev/null 2>&1; then
    echo "== a terminal is attached"
    exec "$bin/examples/dxdemo"
fi

work=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
coproc SIM { exec "$bin/tmsim/tmsim" ums --image "$work/terminal.img" --create; }
sim_pid=$SIM_PID
read -r -t 10 ready <&"${SIM[0]}" || { echo "tmsim did not start" >&2; exit 1; }
echo "== no terminal attached: $ready"
DEVLINK_UMS_DRIVES="$work/terminal.img" "$bin/examples/dxdemo"
