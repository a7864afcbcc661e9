#!/usr/bin/env bash
# The program at rest with 100 clips in its history: share of one core, wake-ups (the times a
# thread went to sleep and was woken again: its voluntary context switches) and resident memory
# over a quiet interval, on the test desktop. Usage: bench/rest.sh <path to morvane> [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(realpath "$1")"
seconds="${2:-30}"
if [ -z "${DISPLAY:-}" ]; then
  exec "$here/scripts/test-desktop.sh" "$0" "$bin" "$seconds"
fi

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" \
       XDG_CONFIG_HOME="$home/config" QT_QPA_PLATFORM=xcb

# First run creates the store; then 100 clips go in beside the program's own schema.
"$bin" >/dev/null 2>&1 & pid=$!
for _ in $(seq 100); do [ -s "$XDG_STATE_HOME/Morvane/morvane.log" ] && grep -q "App launched" "$XDG_STATE_HOME/Morvane/morvane.log" && break; sleep 0.1; done
kill -TERM "$pid"; wait "$pid" || true
db="$XDG_DATA_HOME/Morvane/Morvane.sqlite"
{
  echo "BEGIN;"
  for i in $(seq 100); do
    ts=$(date -u -d "@$((1760000000 + i))" +%Y-%m-%dT%H:%M:%S.000Z)
    printf "INSERT INTO ClipItem (id, createdAt, lastUsedAt, contentType, plainText, contentHash, isPinned, isSoftDeleted) VALUES ('%s','%s','%s','text','clip number %d','%064d',0,0);\n" \
      "$(cat /proc/sys/kernel/random/uuid | tr a-z A-Z)" "$ts" "$ts" "$i" "$i"
  done
  echo "COMMIT;"
} | sqlite3 "$db"

"$bin" >/dev/null 2>&1 & pid=$!
sleep 5 # settle after start-up
ticks=$(getconf CLK_TCK)
# Voluntary context switches of each thread ("tid count"); a thread that ends or starts in the
# interval counts for what it did within it.
switches() {
  for f in /proc/$pid/task/*/status; do
    awk -v t="$(basename "$(dirname "$f")")" '/^voluntary_ctxt_switches/ {print t, $2}' "$f" 2>/dev/null || true
  done
}
t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
s0=$(switches)
sleep "$seconds"
t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
s1=$(switches)
w="$(awk -v main="$pid" 'NR == FNR {a[$1] = $2; next} $1 == main {print $2 - a[$1]}' <(echo "$s0") <(echo "$s1"))"
all="$(awk 'NR == FNR {a[$1] = $2; next} {s += $2 - a[$1]} END {print s}' <(echo "$s0") <(echo "$s1"))"
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
rows=$(sqlite3 "$db" "SELECT count(*) FROM ClipItem")
kill -TERM "$pid"; wait "$pid" || true
awk -v a="$t0" -v b="$t1" -v hz="$ticks" -v s="$seconds" -v rss="$rss_kb" -v rows="$rows" \
    -v w="$w" -v all="$all" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
  printf "clips: %d\nCPU at rest: %.3f%% of one core over %d s\n", rows, 100 * (b - a) / hz / s, s
  printf "wake-ups at rest: main thread %.2f/s, all threads %.2f/s\n", w / s, all / s
  printf "resident memory: %.1f MB\nload average: %s\n", rss / 1024, load }'
