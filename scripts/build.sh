#!/usr/bin/env bash
# Configures and builds into build/<kind> (release, test, asan or fuzz).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"
shift || true
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF) ;;
  # Release with assertions kept and warnings as errors.
  test) flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2" -DMORVANE_WERROR=ON -DMORVANE_TESTS=ON) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON -DMORVANE_WERROR=ON -DMORVANE_TESTS=ON) ;;
  # libFuzzer targets with address and undefined-behaviour sanitizers; needs clang.
  fuzz)
    if ! command -v clang++ >/dev/null; then
      SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang
    fi
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DMORVANE_FUZZ=ON -DMORVANE_TESTS=OFF) ;;
  *) echo "usage: build.sh [release|test|asan|fuzz]" >&2; exit 2 ;;
esac
cmake -S "$here" -B "$here/build/$kind" -G Ninja "${flags[@]}" "$@" >/dev/null
if [ "$kind" = fuzz ]; then
  cmake --build "$here/build/$kind" --parallel "$(nproc)" --target fuzz_html_metadata fuzz_content_classifier
else
  cmake --build "$here/build/$kind" --parallel "$(nproc)"
fi
