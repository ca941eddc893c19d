# shellcheck shell=bash
# Sourced by the screenshot scripts: on_virtual_display PROGRAM [ARGS...] runs the program with
# Qt's X11 platform on a virtual display (Xvfb, 1024x600, 96 dpi), under openbox when it is
# installed so that its windows get a frame, and returns the program's status.
virtual_display_script=$(realpath "${BASH_SOURCE[0]}")

on_virtual_display() {
    xvfb-run -a -s "-screen 0 1024x600x24 -dpi 96" bash "$virtual_display_script" --inside "$@"
}

# Inside the display: the window manager (if any) for the frame, then the program.
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = --inside ]; then
    set -euo pipefail
    shift
    wm_pid=
    if command -v openbox >/dev/null; then
        openbox --sm-disable >/dev/null 2>&1 &
        wm_pid=$!
        # A window shown before the manager runs stays unframed.
        if command -v xprop >/dev/null; then
            for _ in $(seq 50); do
                xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
                sleep 0.1
            done
        else
            sleep 1
        fi
    fi
    status=0
    QT_QPA_PLATFORM=xcb "$@" || status=$?
    if [ -n "$wm_pid" ]; then
        kill "$wm_pid" 2>/dev/null || true
        wait "$wm_pid" 2>/dev/null || true
    fi
    exit "$status"
fi
