#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the example client against it with
# find_package and with pkg-config, and runs both against a real server. Each must load the
# installed skiff.library by itself (no environment), list the folder and fetch the file. The
# installed skiff program, when there is one, must load it too, and `man skiff` must show its
# page. The host library has a versioned SONAME, and without the installed skiff.library
# nothing loads the build tree's.
#   install_test.sh <source dir> <build dir> <server .env> <C compiler> <libdir> <bindir>
#                   [<flags>]
# An empty <bindir> says that the build has no skiff program.
set -euo pipefail
source_dir=$1 build_dir=$2 server_env=$3 cc=$4 libdir=$5 bindir=$6 flags=${7:-}

# HOST, PORT, USER, PASS and ROOT of the running server.
# shellcheck disable=SC1090
source "$server_env"

work=$(mktemp -d)
folder="frame-install-$$"
cleanup() {
    rm -rf "$work" "${ROOT:?}/$folder"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"
expected=("include/skiff/skiff.h" "include/skiff/calls.h" "include/skiff/skiff.hpp"
    "include/skiff/url.hpp" "include/skiff/netrc.hpp"
    "include/skiff/host/exec.h"
    "$libdir/libskiffhost.so" "$libdir/libskiffhost.so.1" "$libdir/skiff/skiff.library"
    "share/doc/skiff/LICENSE"
    "$libdir/cmake/skiff/skiffConfig.cmake" "$libdir/pkgconfig/skiff.pc")
if [[ -n $bindir ]]; then
    expected+=("$bindir/skiff" "share/man/man1/skiff.1"
        "share/bash-completion/completions/skiff" "share/zsh/site-functions/_skiff")
fi
for installed in "${expected[@]}"; do
    if [[ ! -e $prefix/$installed ]]; then
        echo "not installed: $installed" >&2
        exit 1
    fi
done
# The host's test controls stay in the source tree.
if [[ -e $prefix/include/skiff/host/testing.h ]]; then
    echo "installed: include/skiff/host/testing.h" >&2
    exit 1
fi

# Nor are they in the installed host library: every control of the header lives in the
# test-only library that the tests link.
controls=$(grep -oE '\bHost[A-Za-z]+\(' "$source_dir/include/skiff/host/testing.h" | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$prefix/$libdir/libskiffhost.so" | awk '{print $3}')
if [[ -z $controls ]] || grep -qxF "$controls" <<<"$exported"; then
    echo "installed host library exports test controls:" >&2
    grep -xF "$controls" <<<"$exported" >&2 || echo "(none found in testing.h)" >&2
    exit 1
fi

# The host library carries a versioned SONAME, and what links it records that name.
soname() {
    objdump -p "$1" | sed -n 's/^ *SONAME *//p'
}
needs_host() {
    # Not piped into grep -q: its early exit would fail objdump under pipefail.
    grep -q '^ *NEEDED *libskiffhost\.so\.1$' <<<"$(objdump -p "$1")"
}
if [[ $(soname "$prefix/$libdir/libskiffhost.so") != libskiffhost.so.1 ]]; then
    echo "host library SONAME: $(soname "$prefix/$libdir/libskiffhost.so")" >&2
    exit 1
fi
for linked in "$prefix/$libdir/skiff/skiff.library" ${bindir:+"$prefix/$bindir/skiff"}; do
    if ! needs_host "$linked"; then
        echo "$linked does not need libskiffhost.so.1" >&2
        exit 1
    fi
done

# run_loaded <program> <arguments...>: runs it with the dynamic loader's report of the files it
# loads in $work/loader.log and fails unless the skiff.library it opened is the installed one.
run_loaded() {
    local program=$1
    shift
    if ! LD_DEBUG=files "$program" "$@" 2>"$work/loader.log"; then
        echo "$program failed:" >&2
        grep -v 'file=\|^ *[0-9]*:\s*$' "$work/loader.log" >&2 || true
        return 1
    fi
    local loaded
    loaded=$(sed -n 's/.*file=\(.*skiff\.library\) .*/\1/p' "$work/loader.log" | head -n 1)
    if [[ ! $loaded -ef $prefix/$libdir/skiff/skiff.library ]]; then
        echo "$program loaded ${loaded:-no skiff.library}, not the installed one" >&2
        return 1
    fi
}

if [[ -n $bindir ]]; then
    version=$(run_loaded "$prefix/$bindir/skiff" --version)
    if [[ $version != "skiff.library 52.0" ]]; then
        echo "installed skiff --version: $version" >&2
        exit 1
    fi
fi

# `man skiff` finds the installed page by the program's folder on PATH (man's search path
# follows PATH), and shows the exit statuses.
if [[ -n $bindir ]]; then
    page=$(env -u MANPATH PATH="$prefix/$bindir:$PATH" LC_ALL=C.UTF-8 MANWIDTH=100 man skiff 2>&1 ||
        true)
    if ! grep -q '^EXIT STATUS' <<<"$page" ||
        ! grep -qE '^ +6 +the +server +did +not +answer' <<<"$page"; then
        echo "man skiff after the install:" >&2
        echo "$page" >&2
        exit 1
    fi
fi

cmake -S "$source_dir/examples" -B "$work/find" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/find.log"
cmake --build "$work/find" >>"$work/find.log"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cc" $flags $(pkg-config --cflags skiff) "$source_dir/examples/ftp_client.c" \
    -o "$work/pkg_client" $(pkg-config --libs skiff) \
    -Wl,-rpath,"$(pkg-config --variable=libdir skiff)"
librarydir=$(pkg-config --variable=librarydir skiff)
if [[ ! $librarydir -ef $prefix/$libdir/skiff ]]; then
    echo "pkg-config librarydir: $librarydir" >&2
    exit 1
fi
unset PKG_CONFIG_PATH

mkdir "$ROOT/$folder"
head -c 100000 /dev/urandom >"$ROOT/$folder/fetch.bin"
chmod -R a+rX "$ROOT/$folder"

for client in "$work/find/ftp_client" "$work/pkg_client"; do
    rm -f "$work/fetched.bin"
    run_loaded "$client" "$HOST" "$PORT" "$USER" "$PASS" "/$folder" fetch.bin \
        "$work/fetched.bin" >"$work/listing"
    if ! grep -q ' fetch.bin$' "$work/listing"; then
        echo "$client listed:" >&2
        cat "$work/listing" >&2
        exit 1
    fi
    cmp "$ROOT/$folder/fetch.bin" "$work/fetched.bin"
done

rm -f "$work/fetched.bin"
run_loaded "$work/find/cpp_client" "ftp://$USER:$PASS@$HOST:$PORT/$folder" fetch.bin \
    "$work/fetched.bin" >"$work/listing"
if ! grep -q ' fetch.bin$' "$work/listing"; then
    echo "cpp_client listed:" >&2
    cat "$work/listing" >&2
    exit 1
fi
cmp "$ROOT/$folder/fetch.bin" "$work/fetched.bin"

# The engine's example: two files over its pool, into the folder it runs in.
head -c 3000000 /dev/urandom >"$ROOT/$folder/large.bin"
chmod a+r "$ROOT/$folder/large.bin"
(cd "$work" && run_loaded "$work/find/engine_get" "$HOST" "$PORT" "$USER" "$PASS" \
    "/$folder/fetch.bin" "/$folder/large.bin" >"$work/engine.log")
cmp "$ROOT/$folder/fetch.bin" "$work/fetch.bin"
cmp "$ROOT/$folder/large.bin" "$work/large.bin"

# The engine is a component of the installed package: the mirror example finds and uses it.
run_loaded "$work/find/mirror" "ftp://$USER:$PASS@$HOST:$PORT/" "/$folder" "$work/mirrored"
cmp "$ROOT/$folder/fetch.bin" "$work/mirrored/fetch.bin"

# Without its installed skiff.library, the installed host must not fall back to the build
# tree's (only the build tree's own host searches there): the client cannot open the library.
mv "$prefix/$libdir/skiff/skiff.library" "$work/moved.library"
if LD_DEBUG=files "$work/find/ftp_client" "$HOST" "$PORT" "$USER" "$PASS" "/$folder" \
    fetch.bin "$work/fetched.bin" >/dev/null 2>"$work/loader.log"; then
    echo "ftp_client ran without an installed skiff.library" >&2
    exit 1
fi
if grep -q "file=$build_dir/.*skiff\.library" "$work/loader.log"; then
    echo "the installed host loaded the build tree's skiff.library:" >&2
    grep "file=.*skiff\.library" "$work/loader.log" >&2
    exit 1
fi
