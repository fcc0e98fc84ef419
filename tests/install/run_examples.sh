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
for f in include/eof/eof.h include/eof/eof_core.h include/eemd/eemd.h include/caller/cppcall.h \
         lib/libeof.a lib/libeemd.a lib/libeemd_caller.a lib/libeof.so lib/libeemd.so \
         lib/cmake/geomodes/geomodesConfig.cmake lib/pkgconfig/geomodes-eof.pc \
         lib/pkgconfig/geomodes-eemd.pc bin/eof_test bin/grid_example \
         lib/geomodes/obj/eof_covariance.o lib/geomodes/obj/emd_ensemble.o \
         lib/geomodes/obj/emd_caller.o; do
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

# The EOF core's statuses from C, against the shared and the static library.
gcc -std=c99 -pedantic -Wall -Werror "$src/tests/install/eof_core_status.c" \
  -o "$work/eof_core_status" $(pkg-config --cflags --libs geomodes-eof)
LD_LIBRARY_PATH=$prefix/lib "$work/eof_core_status" >"$work/eof_core_status.out"
grep -qx 'eof core statuses: ok' "$work/eof_core_status.out"
gcc -std=c99 -pedantic -Wall -Werror "$src/tests/install/eof_core_status.c" \
  -o "$work/eof_core_status_static" -I"$prefix/include" "$prefix/lib/libeof.a" \
  $(pkg-config --static --libs lapack) -lstdc++ -lm
"$work/eof_core_status_static" >"$work/eof_core_status_static.out"
grep -qx 'eof core statuses: ok' "$work/eof_core_status_static.out"

echo "install tree and examples: ok"
