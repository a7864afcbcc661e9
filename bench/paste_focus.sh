#!/usr/bin/env bash
# How long a paste holds the main thread while the focus goes back to its target, with a
# window manager answering and with none. Starts its own test desktop.
#   bench/paste_focus.sh <path to bench_paste_focus> [benchmark options]
set -euo pipefail
if [[ -z "${DISPLAY_FOR_PASTE_BENCH:-}" ]]; then
    exec env DISPLAY_FOR_PASTE_BENCH=1 "$(dirname "$0")/../scripts/test-desktop.sh" "$0" "$@"
fi
bench=$1
shift
echo "== window manager answering"
"$bench" "$@"
# Only this desktop's window manager: the request goes to the display in DISPLAY.
openbox --exit
for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || break
    wm=$(xprop -root _NET_SUPPORTING_WM_CHECK | awk '{print $NF}')
    xprop -id "$wm" >/dev/null 2>&1 || break
    sleep 0.05
done
# It leaves its last active window named; none is active now.
xprop -root -remove _NET_ACTIVE_WINDOW
echo "== no window manager"
"$bench" "$@"
