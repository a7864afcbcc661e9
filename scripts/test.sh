#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test: the unit and
# widget tests offscreen, the end-to-end tests under the test desktop (scripts/test-desktop.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup-deps.sh"
"$here/scripts/build.sh" test
cd "$here/build/test"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300 "$@"
