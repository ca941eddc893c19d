#!/usr/bin/env bash
# Builds the Debian packages of this checkout into out/debs/ and checks them with lintian.
# Installs what the build needs through apt-get (as root, or with sudo). The build runs in a copy
# of the checkout's files (out/debs/src/), so that neither the build trees here nor the folder
# above the checkout see its products.
# Usage: scripts/build-debs.sh [--no-lintian]
#   DEB_BUILD_OPTIONS=nocheck leaves the tests out; --no-lintian leaves the check to a later
#   scripts/lint-debs.sh (CI runs it beside the package tests).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
lint=yes
[ "${1:-}" = "--no-lintian" ] && lint=no
# Debian's own tools only: an interpreter or compiler of the user's PATH (pyenv, /usr/local) is
# not what the packages are built for.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
out=$root/out/debs

# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing build-debs dpkg-dev debhelper lintian

# The package's version is the project's, kept in the public header.
header_version=$(sed -n 's/^#define TR750VIADEV_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' \
    devlink/include/TR750ViaDev.h | paste -sd.)
package_version=$(dpkg-parsechangelog -S Version)
if [ "$header_version" != "$package_version" ]; then
    echo "build-debs: debian/changelog has $package_version, the header $header_version" >&2
    exit 1
fi

profiles=()
[[ " ${DEB_BUILD_OPTIONS:-} " == *" nocheck "* ]] && profiles=(-Pnocheck)
# apt-get build-dep reads debian/control from the checkout; only what is missing is installed.
if ! dpkg-checkbuilddeps "${profiles[@]}" >/dev/null 2>&1; then
    echo "build-debs: installing the build dependencies"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get build-dep -y -qq \
        ${profiles:+--build-profiles=nocheck} ./
fi

# The files git knows (tracked and not ignored), as they are in the work tree.
rm -rf "$out"
src=$out/src
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$src"

# The compiler cache, where setup.sh uses it. dh moves HOME, so the cache folder is named here.
if command -v ccache >/dev/null; then
    export CCACHE_DIR=${CCACHE_DIR:-$(ccache --get-config cache_dir)}
    export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi

start=$(date +%s)
(cd "$src" && dpkg-buildpackage -us -uc -b -j"$(nproc)" "${profiles[@]}")
echo "build-debs: built in $(($(date +%s) - start)) s"

# The library alone must not bring Qt in.
lib_deb=$(echo "$out"/libtr750viadev1_"$package_version"_*.deb)
lib_needs=$(dpkg-deb -f "$lib_deb" Pre-Depends Depends Recommends)
if grep -qi 'qt' <<<"$lib_needs"; then
    echo "build-debs: libtr750viadev1 brings in Qt:" >&2
    echo "$lib_needs" >&2
    exit 1
fi

[ "$lint" = no ] || scripts/lint-debs.sh
echo "== packages"
for deb in "$out"/*.deb; do
    echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Description | head -n 1)"
done
