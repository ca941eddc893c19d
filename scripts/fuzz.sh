#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (tree build-fuzz) and runs each for SECONDS
# (default 60) from its corpus in fuzz/corpus/<target>/, then merges what it found that adds
# coverage back into that folder. Crashes, sanitizer reports and time-outs are kept in
# build-fuzz/findings/; the script ends with status 1 when there are any.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
case $seconds in
    '' | *[!0-9]*)
        echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
        exit 2
        ;;
esac

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
install() {
    echo "fuzz: installing $*"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@"
}

# clang and its libFuzzer and sanitizer runtimes, which the normal build does not need.
command -v clang++ >/dev/null || install clang
libfuzzer_works() {
    local dir
    dir=$(mktemp -d)
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' >"$dir/t.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$dir/t.cpp" -o "$dir/t" >/dev/null 2>&1
    local ok=$?
    rm -rf "$dir"
    return $ok
}
if ! libfuzzer_works; then
    install "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
    libfuzzer_works || { echo "fuzz: clang cannot link libFuzzer" >&2; exit 1; }
fi

build=build-fuzz
CC=clang CXX=clang++ DEVLINK_BUILD_TARGETS=fuzz_targets scripts/setup.sh "$build" -DDEVLINK_FUZZ=ON

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for dir in fuzz/corpus/*/; do
        targets+=("$(basename "$dir")")
    done
fi

findings=$build/findings
mkdir -p "$findings"
found=0
printf '%-16s %10s %10s %8s %s\n' target runs inputs/s merged findings
for t in "${targets[@]}"; do
    program=$build/fuzz/fuzz_$t
    corpus=fuzz/corpus/$t
    if [ ! -x "$program" ] || [ ! -d "$corpus" ]; then
        echo "fuzz: no target $t" >&2
        exit 2
    fi
    # New inputs go to a folder of their own first; only those that add coverage reach the
    # repository, through the merge.
    new=$build/new-corpus/$t
    rm -rf "$new"
    mkdir -p "$new"
    log=$build/fuzz-$t.log
    before=$(find "$findings" -name "$t-*" | wc -l)
    "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/$t-" "$new" "$corpus" >"$log" 2>&1 || true
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    had=$(find "$corpus" -type f | wc -l)
    "$program" -merge=1 -timeout=10 -rss_limit_mb=2048 "$corpus" "$new" >>"$log" 2>&1 || true
    merged=$(($(find "$corpus" -type f | wc -l) - had))
    crashes=$(($(find "$findings" -name "$t-*" | wc -l) - before))
    [ "$crashes" -eq 0 ] || found=1
    printf '%-16s %10s %10s %8s %s\n' "$t" "${runs:-?}" "${speed:-?}" "$merged" "$crashes"
done
if [ "$found" -ne 0 ]; then
    echo "fuzz: findings in $findings (run the target on one to see it again; each becomes a test)"
    exit 1
fi
