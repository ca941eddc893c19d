#!/usr/bin/env bash
# Sets everything up, builds and runs the whole test suite: ctest, then the Python package's pytest.
# Usage: scripts/test.sh [--sanitize | --tsan] [extra ctest arguments...]
# --tsan builds and runs only the library's own test programs (its internals, and the library as
# hosts load it), under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=(-DDEVLINK_WERROR=ON)
# The sanitizer trees are lightly optimised (unoptimised, the instrumented parsing and copying makes
# some tests twenty times slower); their reports need line tables, not full debug information.
sanitizer_flags=(-DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1")
# DEVLINK_TEST_TIME_SCALE stretches the upper bounds of the tests' timing checks (lower bounds
# stay exact); instrumented builds run slower, so they get more unless it is set already.
if [ "${1:-}" = "--sanitize" ]; then
    shift
    build_dir=build-asan
    cmake_args+=(-DDEVLINK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug "${sanitizer_flags[@]}")
    export DEVLINK_TEST_TIME_SCALE=${DEVLINK_TEST_TIME_SCALE:-2}
elif [ "${1:-}" = "--tsan" ]; then
    shift
    export DEVLINK_TEST_TIME_SCALE=${DEVLINK_TEST_TIME_SCALE:-3}
    tsan_tests=(internals_test library_test)
    export DEVLINK_BUILD_TARGETS="${tsan_tests[*]} tmsim"
    scripts/setup.sh build-tsan "${cmake_args[@]}" -DDEVLINK_SANITIZE=thread \
        -DCMAKE_BUILD_TYPE=Debug "${sanitizer_flags[@]}"
    # Some tests fork a process that has threads and start threads in the child. The
    # suppressions file says why each of its entries is a fault of the runtime.
    export TSAN_OPTIONS="die_after_fork=0 suppressions=$PWD/scripts/tsan-suppressions.txt ${TSAN_OPTIONS:-}"
    # Left out: a child that starts threads after such a fork (the runtime loses track of its
    # threads there), a figure of pump calls per wait that the instrumented build cannot reach, and
    # three processes writing one file 3000 times (no threads to check; minutes when instrumented).
    skip="-Objects.ASecondProcessTakesTheNextDrive:NetReentryTest.PumpRunsOftenWhileAReplyIsAwaited"
    skip+=":Profile.ConcurrentWritersLoseNoUpdate"
    # The tests wait on time-outs most of the time: both programs run at once, each as three
    # shards, each shard into its own log, printed in order.
    shards=3
    logs=$(mktemp -d)
    trap 'rm -rf "$logs"' EXIT
    run_tsan_shard() {
        local t=$1 shard=$2 exe code=0
        shift 2
        exe=$(find build-tsan/tests -name "$t" -type f -perm -u+x | head -n 1)
        GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard timeout 600 "$exe" --gtest_brief=1 \
            --gtest_filter="$skip" "$@" >"$logs/$t.$shard.log" 2>&1 || code=$?
        echo "$code" >"$logs/$t.$shard.status"
    }
    for t in "${tsan_tests[@]}"; do
        for ((shard = 0; shard < shards; shard++)); do
            run_tsan_shard "$t" "$shard" "$@" &
        done
    done
    wait
    status=0
    for t in "${tsan_tests[@]}"; do
        for ((shard = 0; shard < shards; shard++)); do
            echo "== $t, shard $((shard + 1)) of $shards"
            cat "$logs/$t.$shard.log"
            [ "$(cat "$logs/$t.$shard.status")" = 0 ] || status=1
        done
    done
    exit $status
fi
# The plain tree builds the demo host, the screenshot tools and the benchmarks too, so that they
# keep compiling; the sanitizer trees leave them out.
if [ "$build_dir" = build ]; then
    cmake_args+=(-DDEVLINK_BUILD_EXTRAS=ON)
fi
scripts/setup.sh "$build_dir" "${cmake_args[@]}"
export QT_QPA_PLATFORM=offscreen
status=0
# The Python package against the plain tree only (an interpreter that is not built with the
# sanitizers cannot load a library that is), beside ctest: both spend most of their time waiting.
pytest_log=
if [ "$build_dir" = build ]; then
    python=/usr/bin/python3 # Debian's, where python3-pytest is
    [ -x "$python" ] || python=python3
    pytest_log=$(mktemp)
    trap 'rm -f "$pytest_log"' EXIT
    TR750VIADEV_LIBRARY=$PWD/build/devlink/libTR750ViaDev.so.1 TMSIM_PROGRAM=$PWD/build/tmsim/tmsim \
        "$python" -m pytest -q -p no:cacheprovider python >"$pytest_log" 2>&1 &
    pytest_pid=$!
fi

# The tests spend most of their time waiting on the simulated terminal's time-outs, so six run
# per processor. The instrumented suite keeps the processors busy with four already: more only
# make each test's wake-ups later, which the timing checks then see.
per_processor=6
[ "$build_dir" = build ] || per_processor=4
jobs=${DEVLINK_TEST_JOBS:-$(($(nproc) * per_processor))}
ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" --timeout 300 "$@" || status=1

if [ -n "$pytest_log" ]; then
    pytest_status=0
    wait "$pytest_pid" || pytest_status=$?
    echo "== pytest (python/)"
    cat "$pytest_log"
    case $pytest_status in
        0) ;;
        5) echo "test.sh: pytest collected no tests" >&2; status=1 ;;
        *) status=1 ;;
    esac
fi
exit $status
