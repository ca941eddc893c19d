#!/usr/bin/env bash
# Checks the packages that scripts/build-debs.sh left in out/debs/ with lintian: any error or
# warning fails.
# Usage: scripts/lint-debs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing lint-debs lintian
shopt -s nullglob
changes=(out/debs/*.changes)
if [ ${#changes[@]} -ne 1 ]; then
    echo "lint-debs: no single .changes file in out/debs: run scripts/build-debs.sh" >&2
    exit 1
fi
echo "== lintian"
lintian --fail-on error,warning --info --display-level '>=warning' "${changes[0]}"
