#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the examples against it and
# runs them. Then the same for the libraries alone, configured for /usr
# without netCDF and installed into a DESTDIR: the multiarch libdir.
#   run_examples.sh <build dir> <source dir> <work dir> <libdir> <programs: ON|OFF>
#                   <object modules, comma-separated>
set -euo pipefail
trap 'echo "run_examples.sh: failed at line $LINENO" >&2' ERR
build=$1 src=$2 work=$3 libdir=$4 programs=$5 modules=$6
rm -rf "$work"
mkdir -p "$work"

# check_tree <prefix> <libdir> <name>: the promised pieces are in the tree,
# the .pc files point into it, and the examples build against it and run.
check_tree() {
  local prefix=$1 lib=$1/$2 out=$work/$3
  mkdir -p "$out"
  for f in include/eof/eof.h include/eemd/eemd.h include/eemd/eemd_core.h include/eof/eof_core.h include/caller/cppcall.h \
           "$2"/libeof.a "$2"/libeemd.a "$2"/libeemd_caller.a "$2"/libeof.so "$2"/libeemd.so \
           "$2"/cmake/geomodes/geomodesConfig.cmake "$2"/pkgconfig/geomodes-eof.pc \
           "$2"/pkgconfig/geomodes-eemd.pc share/doc/geomodes/LICENSE; do
    [ -e "$prefix/$f" ] || { echo "missing from the install tree: $f"; exit 1; }
  done
  local m
  for m in ${modules//,/ }; do
    [ -e "$lib/geomodes/obj/$m.o" ] || { echo "missing object module: $m.o"; exit 1; }
  done
  # The shared libraries carry a version.
  [[ $(readlink "$lib/libeof.so") == libeof.so.[0-9]* ]]
  [[ $(readlink "$lib/libeemd.so") == libeemd.so.[0-9]* ]]

  # C and C++ through find_package.
  cmake -S "$src/examples" -B "$out/examples" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$out/examples" >/dev/null
  "$out/examples/deof_example" >"$out/deof.out"
  grep -q '^mode 2: .*cumulative 100.000%' "$out/deof.out"
  "$out/examples/caller_example" >"$out/caller.out"
  grep -q '^elem\[39\] = -0.477886$' "$out/caller.out"
  grep -q '^largest |sum of modes - input|' "$out/caller.out"

  # Fortran through pkg-config, against the shared libraries.
  export PKG_CONFIG_PATH=$lib/pkgconfig
  local d
  for d in $(pkg-config --variable=libdir geomodes-eof geomodes-eemd); do
    [[ $(realpath "$d") == "$(realpath "$lib")" ]] || { echo "pkg-config libdir $d"; exit 1; }
  done
  [[ $(pkg-config --variable=license geomodes-eof) == BSD-3-Clause ]]
  grep -q 'geomodes_LICENSE "BSD-3-Clause"' "$lib/cmake/geomodes/geomodesConfig.cmake"
  gfortran "$src/examples/fortran_example.f90" -o "$out/fortran_example" \
    $(pkg-config --cflags --libs geomodes-eof geomodes-eemd)
  LD_LIBRARY_PATH=$lib "$out/fortran_example" >"$out/fortran.out"
  grep -q 'variance of the two modes' "$out/fortran.out"
  # Loaded from the install tree. (No "| grep -q" under pipefail: grep quits
  # early and the writer dies of SIGPIPE.)
  local libs
  libs=$(LD_LIBRARY_PATH=$lib ldd "$out/fortran_example")
  [[ $libs == *"$lib/libeof.so"* && $libs == *"$lib/libeemd.so"* ]]

  # The C programs beside this script: strict C99 against the installed
  # headers and shared libraries; each exits 0 when its checks hold.
  local c exe
  for c in "$src"/tests/install/*.c; do
    exe=$out/$(basename "$c" .c)
    gcc -std=c99 -pedantic -Wall -Wextra -Werror "$c" -o "$exe" \
      $(pkg-config --cflags --libs geomodes-eof geomodes-eemd) -lm
    LD_LIBRARY_PATH=$lib "$exe"
  done
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check_tree "$prefix" "$libdir" build
if [ "$programs" = ON ]; then
  for f in bin/eof_test bin/grid_example; do
    [ -e "$prefix/$f" ] || { echo "missing from the install tree: $f"; exit 1; }
  done
fi

# The libraries alone, as a distribution would build them: for /usr, with
# netCDF unavailable, into a staging DESTDIR.
cmake -S "$src" -B "$work/libs" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DGEOMODES_BUILD_PROGRAMS=OFF -DGEOMODES_BUILD_TESTS=OFF -DGEOMODES_BUILD_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_netCDF=ON >/dev/null
cmake --build "$work/libs" -j 2 >/dev/null
DESTDIR=$work/dest cmake --install "$work/libs" --prefix /usr >/dev/null
[ ! -e "$work/dest/usr/bin" ] || { echo "programs installed without GEOMODES_BUILD_PROGRAMS"; exit 1; }
check_tree "$work/dest/usr" "lib/$(gcc -print-multiarch)" multiarch

echo "install trees and examples: ok"
