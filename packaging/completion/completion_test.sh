#!/usr/bin/env bash
# The bash completions against a table of command lines: what a Tab offers after each.
# Usage: completion_test.sh COMPLETION_FOLDER
set -uo pipefail
shopt -s extglob
folder=$1
source "$folder/tmctl"
source "$folder/Setnode"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/a.tot" "$work/b.tot" "$work/notes.txt" "$work/change.json"
cd "$work" || exit 1
failures=0

# complete FUNCTION WORDS... : the offers for the last word.
offers() {
    local function=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    "$function" 2>/dev/null
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

# check "EXPECTED OFFERS" FUNCTION WORDS...
check() {
    local expected=$1
    shift
    local got
    got=$(offers "$@")
    if [ "$got" != "$expected" ]; then
        echo "FAIL: ${*:2} -> '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
}

check "command " _tmctl tmctl com
check "power-off " _tmctl tmctl --json pow
check "--link " _tmctl tmctl --li
check "--pretty " _tmctl tmctl --json --pr
check "com: " _tmctl tmctl --link co
check "dial: " _tmctl tmctl --link d
check "tcp: " _tmctl tmctl --link t
check "/dev " _tmctl tmctl --link /de
check "com:/dev/null " _tmctl tmctl --link com:/dev/nul
check "-o " _tmctl tmctl read 133 252 -o
check "--param " _tmctl tmctl command 129 --par
check "--output " _tmctl tmctl read 133 252 --out
check "a.tot b.tot change.json notes.txt " _tmctl tmctl write 134 ""
check "" _tmctl tmctl --timeout ""
check "diff " _Setnode Setnode di
check "--pretty " _Setnode Setnode get --json --p
check "--mac --mask " _Setnode Setnode set --ma
check "off on " _Setnode Setnode set --dhcp ""
check "a.tot b.tot " _Setnode Setnode show ""
check "a.tot b.tot " _Setnode Setnode diff --json ""
check "a.tot b.tot change.json " _Setnode Setnode set --from ""
check "--drive " _Setnode Setnode --dr

if [ "$failures" -ne 0 ]; then
    echo "$failures completion cases failed"
    exit 1
fi
echo "all completion cases passed"
