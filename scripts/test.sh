#!/usr/bin/env bash
# Sets everything up, builds and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize] [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=(-DDEVLINK_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
    shift
    build_dir=build-asan
    cmake_args+=(-DDEVLINK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug)
fi
scripts/setup.sh "$build_dir" "${cmake_args[@]}"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 300 "$@"
