#!/usr/bin/env bash
# Runs one libFuzzer target of build/fuzz for a while on its seed corpus; findings land in
# build/fuzz/findings/<target>/. Usage: scripts/fuzz.sh <html|classifier> [seconds] [libFuzzer flags...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
which="${1:?html or classifier}"
seconds="${2:-600}"
shift $(( $# < 2 ? $# : 2 ))
case "$which" in
  html) target=fuzz_html_metadata ;;
  classifier) target=fuzz_content_classifier ;;
  *) echo "usage: fuzz.sh <html|classifier> [seconds]" >&2; exit 2 ;;
esac
work="$here/build/fuzz/findings/$which"
mkdir -p "$work/corpus"
cp -n "$here/fuzz/corpus/$which"/* "$work/corpus/" 2>/dev/null || true
cd "$work"
export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES='*=false'
exec "$here/build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 "$@" corpus
