#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and uses the result as a packager and a host
# developer would: the files are where they belong, a host program builds against the install
# with pkg-config and with find_package and talks to the installed tmsim, the library exports
# only its device class under its version node, and the programs tell their version.
# Usage: install_test.sh BUILD_DIR HOST_SOURCE_DIR VERSION [SANITIZERS [DOCDIR [SKIP_RPATH]]]
# DOCDIR is the documentation folder below the prefix; SKIP_RPATH true says the programs are
# built to find the library in the system's folder (a Debian package), not through the prefix.
set -euo pipefail
build=$1
host_src=$2
version=$3
sanitize=${4:-}
docdir=${5:-share/doc/TR750ViaDev}
skip_rpath=${6:-}

work=$(mktemp -d)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_file() {
    [ -f "$prefix/$1" ] || fail "not installed: $1"
}

prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install" >&2
    exit 1
fi
echo "== installed files"
(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)

pc=$(find "$prefix" -name TR750ViaDev.pc)
[ -n "$pc" ] || { echo "FAIL: no TR750ViaDev.pc" >&2; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
# The real prefix, not one relative to the .pc file's folder.
grep -qxF "prefix=$prefix" "$pc" || fail "the .pc file does not name the prefix $prefix"
lib=${libdir#"$prefix/"}
# Installed into the system's folder, the library is found without a path of its own: here the
# loader is told where the prefix holds it.
case ${skip_rpath^^} in
    1 | ON | YES | TRUE | Y) export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} ;;
esac

# Development files and the library under its major version.
expect_file include/TR750ViaDev.h
expect_file include/TR750ViaDevTypes.h
expect_file include/tr750viadev.h
expect_file "$lib/libTR750ViaDev.so.$version"
[ "$(readlink "$libdir/libTR750ViaDev.so.1")" = "libTR750ViaDev.so.$version" ] ||
    fail "libTR750ViaDev.so.1 does not point to libTR750ViaDev.so.$version"
[ -L "$libdir/libTR750ViaDev.so" ] || fail "no link name libTR750ViaDev.so"
expect_file "$lib/cmake/TR750ViaDev/TR750ViaDevConfig.cmake"
expect_file "$lib/cmake/TR750ViaDev/TR750ViaDevConfigVersion.cmake"
[[ $(readelf -d "$libdir/libTR750ViaDev.so.1") == *'(SONAME)'*'[libTR750ViaDev.so.1]'* ]] ||
    fail "SONAME is not libTR750ViaDev.so.1"
# The dialog's plug-in, where the library looks for it (built with Qt only).
if [ -f "$build/devlink/TR750ViaDev/libTR750ViaDevDialog.so" ]; then
    expect_file "$lib/TR750ViaDev/libTR750ViaDevDialog.so"
fi

# Programs, their versions and man pages.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
programs=(tmsim)
[ -x "$build/Setnode/Setnode" ] && programs+=(Setnode)
[ -x "$build/tmctl/tmctl" ] && programs+=(tmctl)
for program in "${programs[@]}"; do
    [ -x "$prefix/bin/$program" ] || fail "not installed: bin/$program"
    out=$("$prefix/bin/$program" --version) || fail "$program --version exits with $?"
    [ "$out" = "$program $version" ] || fail "$program --version says: $out"
    if command -v help2man >/dev/null; then
        page=$prefix/share/man/man1/$program.1
        grep -q "^\.TH $(echo "$program" | tr '[:lower:]' '[:upper:]') \"1\"" "$page" ||
            fail "no man page header in $page"
        grep -q '^\.SH "EXIT STATUS"' "$page" || fail "no exit status in $page"
        grep -q '^\.SH "SEE ALSO"' "$page" || fail "no SEE ALSO in $page"
    fi
    if [ "$program" != tmsim ]; then
        page=$prefix/share/man/man1/$program.1
        ! grep -q 'INT in \[' "$page" || fail "parser type strings in $page"
        [ -f "$prefix/share/bash-completion/completions/$program" ] ||
            fail "no bash completion for $program"
    fi
    set +e
    "$prefix/bin/$program" --no-such-option >/dev/null 2>&1
    code=$?
    set -e
    [ "$code" = 2 ] || fail "$program --no-such-option exits with $code, not 2"
done

# Desktop integration.
if [ -x "$build/Setnode/Setnode" ]; then
    expect_file share/applications/setnode.desktop
    expect_file share/icons/hicolor/scalable/apps/setnode.svg
    expect_file share/icons/hicolor/256x256/apps/setnode.png
    expect_file share/mime/packages/setnode.xml
    mime=$(sed -n 's/^MimeType=\(.*\);$/\1/p' "$prefix/share/applications/setnode.desktop")
    grep -q "type=\"$mime\"" "$prefix/share/mime/packages/setnode.xml" ||
        fail "the desktop entry's type $mime is not declared"
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$prefix/share/applications/setnode.desktop" ||
            fail "desktop-file-validate"
    fi
fi
expect_file "$docdir/LICENSE"

# udev: the rules run the installed probe.
rules=$prefix/lib/udev/rules.d/70-tr750viadev.rules
probe=$prefix/lib/udev/tr750viadev-probe
[ -x "$probe" ] || fail "not installed: lib/udev/tr750viadev-probe"
grep -qF "IMPORT{program}=\"$probe \$devnode\"" "$rules" || fail "the rules do not run $probe"
! grep -q '@[A-Z]*@' "$rules" || fail "placeholder left in $rules"

# Exports: only the device class and the C functions; version 1.0's members under
# TR750VIADEV_1.0, those added since and the C functions (dx_*) under TR750VIADEV_1.1.
exports=$(readelf -W --dyn-syms "$libdir/libTR750ViaDev.so.1")
since_1_1='^CTR750ViaDev::(DX_GetLastFailure|DX_CancelOperation|DX_SetTraceHook)\('
while read -r symbol; do
    name=${symbol%%@*}
    node=${symbol#*@@}
    [ "$name" = "$node" ] && continue
    if [[ $name == dx_* ]]; then
        [ "$node" = TR750VIADEV_1.1 ] || fail "$symbol has no version node TR750VIADEV_1.1"
        continue
    fi
    demangled=$(echo "$name" | c++filt)
    if [[ $demangled =~ $since_1_1 ]]; then
        [ "$node" = TR750VIADEV_1.1 ] || fail "$symbol has no version node TR750VIADEV_1.1"
        continue
    fi
    [ "$node" = TR750VIADEV_1.0 ] || fail "$symbol has no version node TR750VIADEV_1.0"
    [[ $demangled == CTR750ViaDev::* ]] || fail "exported: $demangled"
done < <(awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { print $8 }' <<<"$exports")
[[ $(c++filt <<<"$exports") == *'CTR750ViaDev::DX_ConnectUMS(int)@@TR750VIADEV_1.0'* ]] ||
    fail "CTR750ViaDev::DX_ConnectUMS is not exported"
[[ $exports == *' dx_send_command@@TR750VIADEV_1.1'* ]] || fail "dx_send_command is not exported"

# The installed simulator as the terminal of the host programs.
"$prefix/bin/tmsim" ums --image "$work/terminal.img" --create >"$work/tmsim.out" &
sim_pid=$!
for _ in $(seq 100); do
    grep -q '^ready' "$work/tmsim.out" && break
    sleep 0.1
done
grep -q '^ready ums' "$work/tmsim.out" || { echo "FAIL: tmsim did not start" >&2; exit 1; }
export DEVLINK_UMS_DRIVES=$work/terminal.img
if [ -x "$prefix/bin/tmctl" ]; then
    "$prefix/bin/tmctl" --link ums read 133 252 -o "$work/info.bin" >/dev/null ||
        fail "installed tmctl read exits with $?"
    [ "$(stat -c %s "$work/info.bin")" = 252 ] || fail "installed tmctl read no 252 bytes"
fi

flags=()
[ -n "$sanitize" ] && flags=("-fsanitize=$sanitize")
expected="header $version
connect 1 command 1 status 1"

# A host built with pkg-config, in an older language standard than the library's own.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion TR750ViaDev)" = "$version" ] || fail "pkg-config --modversion"
# shellcheck disable=SC2046  # pkg-config's words are separate arguments
c++ -std=c++17 "${flags[@]}" "$host_src/host.cpp" -o "$work/host_pc" \
    $(pkg-config --cflags --libs TR750ViaDev) -Wl,-rpath,"$libdir" ||
    fail "host build with pkg-config"
out=$("$work/host_pc") || fail "host built with pkg-config exits with $?"
[ "$out" = "$expected" ] || fail "host built with pkg-config says: $out"

# The C face: a C99 host, strict, with pkg-config; the same source as C++ (the header is both).
expected_c="library $version
connect DX_OK command DX_OK status 1"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "${flags[@]}" "$host_src/host_c.c" -o "$work/host_c" \
    $(pkg-config --cflags --libs TR750ViaDev) -Wl,-rpath,"$libdir" || fail "C host build"
out=$("$work/host_c") || fail "C host exits with $?"
[ "$out" = "$expected_c" ] || fail "C host says: $out"
# shellcheck disable=SC2046
c++ -x c++ -std=c++17 -Wall -Wextra -pedantic -Werror "${flags[@]}" "$host_src/host_c.c" \
    -o "$work/host_c_cxx" $(pkg-config --cflags --libs TR750ViaDev) -Wl,-rpath,"$libdir" ||
    fail "C host build as C++"

# A host built with find_package and the imported target.
if cmake -S "$host_src" -B "$work/host-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_C_FLAGS="${flags[*]}" \
    -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" \
    >"$work/host.log" 2>&1 && cmake --build "$work/host-build" >>"$work/host.log" 2>&1; then
    out=$("$work/host-build/host") || fail "host built with find_package exits with $?"
    [ "$out" = "$expected" ] || fail "host built with find_package says: $out"
    out=$("$work/host-build/host_c") || fail "C host built with find_package exits with $?"
    [ "$out" = "$expected_c" ] || fail "C host built with find_package says: $out"
else
    cat "$work/host.log" >&2
    fail "host build with find_package"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "== install checks passed"
