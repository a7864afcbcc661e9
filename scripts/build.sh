#!/usr/bin/env bash
# Configures and builds into build/<kind> (release or test).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"
shift || true
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF) ;;
  # Release with assertions kept and warnings as errors.
  test) flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2" -DMORVANE_WERROR=ON -DMORVANE_TESTS=ON) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON -DMORVANE_WERROR=ON -DMORVANE_TESTS=ON) ;;
  *) echo "usage: build.sh [release|test|asan]" >&2; exit 2 ;;
esac
cmake -S "$here" -B "$here/build/$kind" -G Ninja "${flags[@]}" "$@" >/dev/null
cmake --build "$here/build/$kind" --parallel "$(nproc)"
