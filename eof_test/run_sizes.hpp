// The sizes of eof_test's one analysis: the sample's grid and length, and
// the modes asked for. The program, the sample generator, the tests and the
// benchmarks all take them from here.
#ifndef GEOMODES_EOF_TEST_RUN_SIZES_HPP
#define GEOMODES_EOF_TEST_RUN_SIZES_HPP

namespace geomodes::run_sizes {

constexpr int nlon = 180, nlat = 60, nt = 29, nx = nlon * nlat;
constexpr int nmodes = 14;

} // namespace geomodes::run_sizes

#endif
