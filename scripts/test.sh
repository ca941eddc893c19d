#!/usr/bin/env bash
# Sets everything up, builds and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize | --tsan] [extra ctest arguments...]
# --tsan builds and runs only the tests of threads, locks and sockets, under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=(-DDEVLINK_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
    shift
    build_dir=build-asan
    cmake_args+=(-DDEVLINK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug)
elif [ "${1:-}" = "--tsan" ]; then
    shift
    build_dir=build-tsan
    cmake_args+=(-DDEVLINK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug)
    export DEVLINK_BUILD_TARGETS="platform_test device_test net_link_test net_device_test
        serial_link_test serial_device_test tmsim"
    # Tests of programs not built here are not listed; fixed multi-second waits add nothing.
    set -- -LE "slow|fuzz" "$@"
fi
scripts/setup.sh "$build_dir" "${cmake_args[@]}"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 300 "$@"
