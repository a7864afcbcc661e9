#!/usr/bin/env bash
# Copies of 20 MB made in a real text editor (Mousepad: Ctrl+A, Ctrl+C), each a different
# text: how many become clips, how long each took from the keystroke, and what the log said.
# Starts its own test desktop; run it beside CPU hogs to see a busy machine.
#   bench/editor_large_copy.sh <path to morvane> [copies, 5 by default]
set -uo pipefail
if [[ -z "${EDITOR_COPY_BENCH_DESKTOP:-}" ]]; then
    exec env EDITOR_COPY_BENCH_DESKTOP=1 "$(dirname "$0")/../scripts/test-desktop.sh" "$0" "$@"
fi
bin=$1
copies=${2:-5}
command -v mousepad >/dev/null || { echo "mousepad is not installed" >&2; exit 2; }
home=$(mktemp -d "${TMPDIR:-/tmp}/editor-copy.XXXXXX")
for d in data state cache config run; do mkdir -p "$home/$d"; done
chmod 700 "$home/run"
export XDG_DATA_HOME=$home/data XDG_STATE_HOME=$home/state XDG_CACHE_HOME=$home/cache \
       XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run HOME=$home QT_QPA_PLATFORM=xcb
unset QT_LOGGING_RULES
store=$XDG_DATA_HOME/Morvane/Morvane.sqlite
log=$XDG_STATE_HOME/Morvane/morvane.log

clips() {
    python3 - "$store" <<'PY'
import sqlite3, sys
print(sqlite3.connect(sys.argv[1], timeout=30).execute("SELECT count(*) FROM ClipItem").fetchone()[0])
PY
}

"$bin" >"$home/stderr.log" 2>&1 &
app=$!
for _ in $(seq 600); do [[ -f $store ]] && break; sleep 0.1; done
kept=0
for i in $(seq "$copies"); do
    file=$home/copy-$i.txt
    python3 - "$file" "$i" <<'PY'
import random, sys
rng = random.Random(int(sys.argv[2]))
words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
with open(sys.argv[1], "w") as out:
    out.write(f"copy {sys.argv[2]}\n")
    size = 0
    while size < 20_000_000:
        line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
        out.write(line)
        size += len(line)
PY
    before=$(clips)
    mousepad "$file" >/dev/null 2>&1 &
    editor=$!
    window=$(timeout 120 xdotool search --sync --onlyvisible --class mousepad | head -1)
    # Loaded once the title names the file.
    for _ in $(seq 1200); do xdotool getwindowname "$window" 2>/dev/null | grep -q "copy-$i" && break; sleep 0.1; done
    xdotool windowactivate --sync "$window"
    start=$(date +%s.%N)
    xdotool key ctrl+a
    xdotool key ctrl+c
    result="lost"
    for _ in $(seq 600); do
        [[ $(clips) -gt $before ]] && { result="kept"; break; }
        sleep 0.2
    done
    echo "copy $i: $result after $(python3 -c "print(round($(date +%s.%N) - $start, 1))") s, load $(cut -d' ' -f1 /proc/loadavg)"
    [[ $result == kept ]] && kept=$((kept + 1))
    kill "$editor" 2>/dev/null
    wait "$editor" 2>/dev/null
done
echo "kept $kept of $copies"
kill "$app"
wait "$app"
echo "--- the log on copies:"
grep -iE "clipboard owner|copy|copies" "$log" | tail -20
rm -rf "$home"
