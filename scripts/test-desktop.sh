#!/usr/bin/env bash
# Runs one command inside a throw-away desktop and returns its exit code:
# a session bus, an X server on a free display, a window manager and a tray host.
#   scripts/test-desktop.sh <command> [args...]
set -uo pipefail

readonly READY_TIMEOUT_S=20
readonly SCREEN_GEOMETRY=1280x800x24

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <command> [args...]" >&2
    exit 2
fi

# The bus comes first so that the command and everything below share it. The bus daemon's
# own chatter (as root it warns about file limits) goes to a log shown only on failure.
if [[ -z "${MORVANE_TEST_DESKTOP_BUS:-}" ]]; then
    buslog=$(mktemp "${TMPDIR:-/tmp}/test-desktop-bus.XXXXXX") || exit 1
    dbus-run-session -- env MORVANE_TEST_DESKTOP_BUS="$buslog" "$0" "$@" <&0 4>&2 2>"$buslog" &
    bus_pid=$!
    # dbus-run-session does not pass a signal on to its child: end the inner script first.
    stop_inner() {
        local inner
        inner=$(cat "$buslog.started" 2>/dev/null) && kill "$inner" 2>/dev/null
        wait "$bus_pid"
        rm -f "$buslog" "$buslog.started"
        exit 143
    }
    trap stop_inner TERM INT HUP
    wait "$bus_pid"
    status=$?
    if ((status != 0)) && [[ ! -e "$buslog.started" ]]; then
        echo "test-desktop: the session bus did not start" >&2
        cat "$buslog" >&2
    fi
    rm -f "$buslog" "$buslog.started"
    exit "$status"
fi
exec 2>&4 4>&-
echo $$ >"$MORVANE_TEST_DESKTOP_BUS.started"
unset MORVANE_TEST_DESKTOP_BUS

for tool in Xvfb openbox trayer xdpyinfo xprop xev; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "test-desktop: '$tool' is missing (see scripts/setup-deps.sh)" >&2
        exit 127
    fi
done

workdir=$(mktemp -d "${TMPDIR:-/tmp}/test-desktop.XXXXXX") || exit 1
pids=()

dump_logs() {
    local f
    for f in "$workdir"/*.log; do
        [[ -s "$f" ]] || continue
        echo "--- $(basename "$f")" >&2
        tail -n 20 "$f" >&2
    done
}

cleanup() {
    local i
    # Reverse order: clients before the server they talk to.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null
        kill -CONT "${pids[i]}" 2>/dev/null # a stopped one ends too
    done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        wait "${pids[i]}" 2>/dev/null
    done
    rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

fail() {
    echo "test-desktop: $*" >&2
    dump_logs
    exit 1
}

# wait_until <what> <command...>: polls the command until it succeeds.
wait_until() {
    local what=$1
    shift
    local deadline=$((SECONDS + READY_TIMEOUT_S))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || fail "$what did not become ready within ${READY_TIMEOUT_S}s"
        sleep 0.05
    done
}

process_alive() { kill -0 "$1" 2>/dev/null; }

# Xvfb writes the display number it chose to the -displayfd descriptor once it accepts clients.
# Without -noreset it resets when its last client leaves (xdpyinfo below), and a client that
# connects during the reset is refused.
Xvfb -displayfd 3 -screen 0 "$SCREEN_GEOMETRY" -nolisten tcp -noreset \
    3>"$workdir/displayfd" >"$workdir/xvfb.log" 2>&1 &
pids+=($!)
xvfb_pid=$!
has_display_number() { grep -q '^[0-9][0-9]*$' "$workdir/displayfd" && process_alive "$xvfb_pid"; }
wait_until "Xvfb" has_display_number
DISPLAY=":$(head -n 1 "$workdir/displayfd")"
export DISPLAY
wait_until "display $DISPLAY" xdpyinfo

openbox --sm-disable >"$workdir/openbox.log" 2>&1 &
pids+=($!)
# A test may stop the window manager for a while, as a hung one would be.
export MORVANE_TEST_DESKTOP_WM_PID=$!
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
wait_until "openbox" wm_ready

# A tray host announces itself with a MANAGER message on the root window once it owns
# _NET_SYSTEM_TRAY_S0; watching for it before starting trayer leaves no race.
# A property change of our own tells when xev is listening.
xev -root -event structure -event property >"$workdir/xev.out" 2>&1 &
xev_pid=$!
pids+=("$xev_pid")
xev_listening() {
    xprop -root -f _TEST_DESKTOP_PING 8s -set _TEST_DESKTOP_PING 1
    grep -q '_TEST_DESKTOP_PING' "$workdir/xev.out"
}
wait_until "xev" xev_listening
xprop -root -remove _TEST_DESKTOP_PING
trayer --edge top --align right --widthtype request --height 24 >"$workdir/trayer.log" 2>&1 &
pids+=($!)
tray_ready() { grep -q '(MANAGER)' "$workdir/xev.out"; }
wait_until "trayer" tray_ready
kill "$xev_pid" 2>/dev/null

# In the background so that a signal to this script ends the desktop at once; the explicit
# redirection keeps the command's standard input.
"$@" <&0 &
pids+=($!)
wait $!
exit $?
