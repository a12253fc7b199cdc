#!/usr/bin/env bash
# Runs one command on a private X server that has a system tray: Xvfb on a free display with trayer docked on it.
# The command sees DISPLAY and QT_QPA_PLATFORM=xcb; its exit code becomes the script's. Both servers are stopped on
# every way out, and every wait is bounded, so that a broken X set-up fails the test instead of hanging it.
#
# Usage: with-tray.sh COMMAND [ARGUMENT...]
set -euo pipefail

start_timeout=30   # seconds for Xvfb to take connections and for trayer to own the tray
run_timeout=180    # seconds for the command itself

work="$(mktemp -d)"
xvfb_pid=""
trayer_pid=""

stop() {
    local pid
    for pid in "$trayer_pid" "$xvfb_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            # Xvfb removes its lock file on SIGTERM; give it a moment, then make sure it is gone.
            for _ in $(seq 50); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -9 "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

fail() {
    echo "with-tray.sh: $*" >&2
    for log in "$work"/*.log; do
        [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
    done
    exit 1
}

# True once some client owns the tray selection of screen 0, the way Qt looks for a tray. Asked through libX11,
# which trayer needs anyway, so that no X utilities have to be installed.
tray_is_up() {
    python3 - "$1" <<'EOF'
import ctypes, ctypes.util, sys
x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XGetSelectionOwner.restype = ctypes.c_ulong
x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
display = x11.XOpenDisplay(sys.argv[1].encode())
if not display:
    sys.exit(2)
owner = x11.XGetSelectionOwner(display, x11.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0))
x11.XCloseDisplay(display)
sys.exit(0 if owner else 1)
EOF
}

[ $# -gt 0 ] || fail "no command given"
command -v Xvfb >/dev/null || fail "Xvfb is missing (Debian: xvfb; scripts/install-deps.sh installs it)"
command -v trayer >/dev/null || fail "trayer is missing (Debian: trayer; scripts/install-deps.sh installs it)"

# Xvfb picks a free display itself and writes its number to the pipe once it takes connections.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display_number=""
if ! read -r -t "$start_timeout" display_number <"$work/displayfd" || [ -z "$display_number" ]; then
    fail "Xvfb did not start within ${start_timeout} s"
fi
export DISPLAY=":$display_number"

# No session bus: Qt then docks into the tray with the X11 protocol that trayer speaks, and nothing starts a bus.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
export NO_AT_BRIDGE=1
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

trayer --edge bottom --align right --widthtype request --height 32 --transparent false \
    >"$work/trayer.log" 2>&1 &
trayer_pid=$!
deadline=$((SECONDS + start_timeout))
until tray_is_up "$DISPLAY"; do
    kill -0 "$trayer_pid" 2>/dev/null || fail "trayer ended before it provided a tray"
    [ "$SECONDS" -lt "$deadline" ] || fail "no system tray on $DISPLAY within ${start_timeout} s"
    sleep 0.1
done

export QT_QPA_PLATFORM=xcb
status=0
timeout --kill-after=10 "$run_timeout" "$@" || status=$?
[ "$status" -ne 124 ] || echo "with-tray.sh: the command did not end within ${run_timeout} s" >&2
exit "$status"
