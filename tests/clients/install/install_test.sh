#!/bin/sh
# Installs the built library into a fresh prefix, builds a C client through pkg-config and a C++
# client through find_package(pelk) against the installed files only, and runs both in the
# sandbox, each in a sandbox of its own; builds and runs the README's client as the README does;
# then runs the installed pelkctl, which must find the installed library from its own place, and,
# without /proc, from the prefix it was configured for.
#   install_test.sh WORK_DIR BUILD_DIR CMAKE C_COMPILER PKG_CONFIG LIBDIR BINDIR SANDBOX C_CLIENT
#                   CPP_CLIENT_DIR README_CLIENT TOOLCHAIN_FILE CONFIGURED_PREFIX [EMULATOR...]
# TOOLCHAIN_FILE is empty and EMULATOR absent in a native build. In a cross build the launcher
# runs under the emulator, and it starts each client under the emulator too.
set -eu
work=$1 build=$2 cmake=$3 cc=$4 pkg_config=$5 libdir=$6 bindir=$7 sandbox=$8 c_client=$9
shift 9
cpp_client=$1 readme_client=$2 toolchain=$3 configured=$4
shift 4

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

# pkg-config sees the installed package and nothing of the host's.
export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic $("$pkg_config" --cflags pelk) \
    "$c_client" -o "$work/c_client" $("$pkg_config" --libs pelk) \
    -Wl,-rpath,"$("$pkg_config" --variable=libdir pelk)"

# A cross build finds packages under its target roots only: the prefix is made one of them.
if [ -n "$toolchain" ]; then
    "$cmake" -S "$cpp_client" -B "$work/cpp_client" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_PREFIX_PATH=/ >"$work/configure.log"
else
    "$cmake" -S "$cpp_client" -B "$work/cpp_client" -DCMAKE_PREFIX_PATH="$prefix" \
        >"$work/configure.log"
fi
"$cmake" --build "$work/cpp_client" >"$work/build.log"

for client in "$work/c_client" "$work/cpp_client/cpp_client"; do
    "$@" "$sandbox" "$@" "$client"
done

# The README's client, compiled and linked in two steps as the README's commands do, says what
# the README says it says.
"$cc" -c "$readme_client" -o "$work/client.o" $("$pkg_config" --cflags pelk)
"$cc" "$work/client.o" -o "$work/client" $("$pkg_config" --libs pelk) \
    -Wl,-rpath,"$("$pkg_config" --variable=libdir pelk)"
said=$("$@" "$sandbox" "$@" "$work/client")
if [ "$said" != "00:11:22:33:44:55 fixed" ]; then
    echo "the README's client said: $said" >&2
    exit 1
fi

# The tool writes through the installed library: a line of success means the store file was
# written and synced.
tool=$prefix/$bindir/pelkctl
said=$("$@" "$sandbox" "$@" "$tool" set 2 5)
if [ "$said" != "item 2 set to 5 (0x05)" ]; then
    echo "installed pelkctl said: $said" >&2
    exit 1
fi

# Without /proc the loader can't expand $ORIGIN, and the tool finds the library through the
# configured prefix alone: the installed tree is put there, over what the host has, in the
# sandbox's own mount namespace, and /proc taken away.
if [ $# -gt 0 ]; then
    echo "install test: the start without /proc is not tried under an emulator, which needs it"
    exit 0
fi
# A system prefix needs no entry of its own (the loader searches it) and can't be covered.
if [ ! -d "$configured" ] || [ "$configured" = / ] || [ "$configured" = /usr ]; then
    echo "install test: skipped the start without /proc: the configured prefix $configured is" \
        "no directory here that the installed tree can be mounted on"
    exit 77
fi
said=$("$sandbox" sh -c 'mount --bind "$1" "$2" && umount -l /proc && exec "$2/$3/pelkctl" set 2 5' \
    sh "$prefix" "$configured" "$bindir" 2>&1) || true
if [ "$said" != "item 2 set to 5 (0x05)" ]; then
    echo "installed pelkctl without /proc said: $said" >&2
    exit 1
fi
