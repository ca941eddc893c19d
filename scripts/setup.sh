#!/usr/bin/env bash
# Installs what the build needs (Debian packages) and configures and builds one tree.
# Usage: scripts/setup.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    cmake ninja-build g++ pkg-config ccache lld
    libgtest-dev libbenchmark-dev
    libcli11-dev nlohmann-json3-dev
    liburing-dev
    libudev-dev
    qt6-base-dev qt6-tools-dev qt6-l10n-tools
    help2man desktop-file-utils
    xvfb xauth openbox
    fonts-wqy-microhei
    python3-pytest python3-pip python3-setuptools python3-venv
)
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing setup "${packages[@]}"

build_dir=${1:-build}
shift || true
# The compiler cache keeps rebuilds of the three CI trees and of other checkouts short; paths
# below the checkout are hashed relative to it, so a fresh clone hits the same entries.
launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$PWD"
    # Debug builds would otherwise hash the build folder too, and a clone elsewhere never hits.
    export CCACHE_NOHASHDIR=1
    export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
    # No precompiled headers: the cache would read each one (100 MB and more) again for every
    # compile that uses it, which costs a rebuild more than the headers save on a miss.
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
        -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
# DEVLINK_BUILD_TARGETS: build only these targets.
targets=()
for t in ${DEVLINK_BUILD_TARGETS:-}; do
    targets+=(--target "$t")
done
cmake --build "$build_dir" "${targets[@]}"
