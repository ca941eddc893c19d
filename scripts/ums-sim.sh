# shellcheck shell=bash
# Sourced by the scripts that need a terminal: ums_sim_start BUILD_DIR starts tmsim on a fresh
# disk image in a temporary folder, waits for its readiness line, and sets UMS_SIM_IMAGE; the
# terminal is stopped and the folder removed when the shell exits.
ums_sim_start() {
    UMS_SIM_DIR=$(mktemp -d)
    UMS_SIM_IMAGE=$UMS_SIM_DIR/terminal.img
    ums_sim_pid=
    trap ums_sim_stop EXIT
    coproc UMS_SIM { exec "$1/tmsim/tmsim" ums --image "$UMS_SIM_IMAGE" --create; }
    # shellcheck disable=SC2153  # set by coproc
    ums_sim_pid=$UMS_SIM_PID
    local ready
    if ! read -r -t 10 ready <&"${UMS_SIM[0]}"; then
        echo "tmsim did not start" >&2
        exit 1
    fi
    echo "== simulated terminal: $ready"
}

ums_sim_stop() {
    if [ -n "${ums_sim_pid:-}" ]; then
        kill "$ums_sim_pid" 2>/dev/null || true
        wait "$ums_sim_pid" 2>/dev/null || true
    fi
    rm -rf "${UMS_SIM_DIR:?}"
}
