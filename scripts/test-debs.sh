#!/usr/bin/env bash
# Installs the packages that scripts/build-debs.sh left in out/debs/ (with apt-get, which brings
# in what they need) and runs the package tests of debian/tests/ against them, as autopkgtest
# would: from the source tree, each with its own AUTOPKGTEST_TMP. Removes the packages it
# installed when done. Needs root (or sudo).
# Usage: scripts/test-debs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=$PWD/out/debs
# The tests see the system as installed, not the user's interpreters (pyenv, /usr/local).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# The packages without their debugging symbols.
shopt -s nullglob
debs=()
for deb in "$out"/*.deb; do
    [[ $deb == *-dbgsym_* ]] || debs+=("$deb")
done
if [ ${#debs[@]} -eq 0 ]; then
    echo "test-debs: no packages in $out: run scripts/build-debs.sh" >&2
    exit 1
fi

packages=()
for deb in "${debs[@]}"; do
    packages+=("$(dpkg-deb -f "$deb" Package)")
done
installed_before=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 && installed_before+=("$p")
done

# What the tests need beyond the packages themselves (their Depends lines in debian/tests/control).
test_needs=$(sed -n 's/^Depends: //p' debian/tests/control | tr ',' '\n' | sed 's/ //g' |
    grep -v -x -F -f <(printf '%s\n' "${packages[@]}") | sort -u)
cleanup() {
    local remove=()
    for p in "${packages[@]}"; do
        [[ " ${installed_before[*]} " == *" $p "* ]] || remove+=("$p")
    done
    if [ ${#remove[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq "${remove[@]}" >/dev/null
    fi
}
trap cleanup EXIT
# shellcheck disable=SC2086  # one package name a word
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${debs[@]}" $test_needs >/dev/null

passed=0
failed=0
# A Tests field may name several tests.
read -r -a tests <<<"$(sed -n 's/^Tests: //p' debian/tests/control | tr ',\n' '  ')"
for test in "${tests[@]}"; do
    echo "== debian/tests/$test"
    tmp=$(mktemp -d)
    if AUTOPKGTEST_TMP=$tmp "debian/tests/$test"; then
        passed=$((passed + 1))
    else
        echo "FAIL: debian/tests/$test" >&2
        failed=$((failed + 1))
    fi
    rm -rf "$tmp"
done
echo "package tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
