#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the examples against it and
# runs them.   run_examples.sh <build dir> <source dir> <work dir>
set -euo pipefail
trap 'echo "run_examples.sh: failed at line $LINENO" >&2' ERR
build=$1 src=$2 work=$3
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

cmake --install "$build" --prefix "$prefix" >/dev/null

# Every promised piece is there.
for f in include/eof/eof.h include/eemd/eemd.h include/eemd/eemd_core.h include/caller/cppcall.h \
         lib/libeof.a lib/libeemd.a lib/libeemd_caller.a lib/libeof.so lib/libeemd.so \
         lib/cmake/geomodes/geomodesConfig.cmake lib/pkgconfig/geomodes-eof.pc \
         lib/pkgconfig/geomodes-eemd.pc bin/eof_test bin/grid_example \
         lib/geomodes/obj/eof_covariance.o lib/geomodes/obj/emd_ensemble.o \
         lib/geomodes/obj/emd_caller.o lib/geomodes/obj/eemd_core.o; do
  [ -e "$prefix/$f" ] || { echo "missing from the install tree: $f"; exit 1; }
done
# The shared libraries carry a version.
[[ $(readlink "$prefix/lib/libeof.so") == libeof.so.[0-9]* ]]
[[ $(readlink "$prefix/lib/libeemd.so") == libeemd.so.[0-9]* ]]

# C and C++ through find_package.
cmake -S "$src/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples" >/dev/null
"$work/examples/deof_example" >"$work/deof.out"
grep -q '^mode 2: .*cumulative 100.000%' "$work/deof.out"
"$work/examples/caller_example" >"$work/caller.out"
grep -q '^elem\[39\] = -0.477886$' "$work/caller.out"
grep -q '^largest |sum of modes - input|' "$work/caller.out"

# Fortran through pkg-config, against the shared libraries.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
gfortran "$src/examples/fortran_example.f90" -o "$work/fortran_example" \
  $(pkg-config --cflags --libs geomodes-eof geomodes-eemd)
LD_LIBRARY_PATH=$prefix/lib "$work/fortran_example" >"$work/fortran.out"
grep -q 'variance of the two modes' "$work/fortran.out"
# Loaded from the install tree. (No "| grep -q" under pipefail: grep quits
# early and the writer dies of SIGPIPE.)
libs=$(LD_LIBRARY_PATH=$prefix/lib ldd "$work/fortran_example")
[[ $libs == *"$prefix/lib/libeof.so"* && $libs == *"$prefix/lib/libeemd.so"* ]]

# The C programs beside this script: strict C99 against the installed
# headers and shared libraries; each exits 0 when its checks hold.
for c in "$src"/tests/install/*.c; do
  exe=$work/$(basename "$c" .c)
  gcc -std=c99 -pedantic -Wall -Wextra -Werror "$c" -o "$exe" \
    $(pkg-config --cflags --libs geomodes-eof geomodes-eemd) -lm
  LD_LIBRARY_PATH=$prefix/lib "$exe"
done

echo "install tree and examples: ok"
