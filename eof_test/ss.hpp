// SS = DATA * DATA^T, the largest product of the consistency report.
#ifndef GEOMODES_EOF_TEST_SS_HPP
#define GEOMODES_EOF_TEST_SS_HPP

#include <cstddef>

namespace geomodes {

enum class SsKernel { automatic, portable, avx2, avx512 };

// Whether this processor can run the given kernel.
bool ss_kernel_available(SsKernel kernel);

// ss(r, c) = sum over t = 1..nt of data(r, t) * data(c, t), each element
// summed in double from 0.0 in the order t = 1, 2, ..., nt, with separate
// multiply and add (no fused multiply-add), then rounded to single
// precision. data is (nx, nt), ss is (nx, nx), both column-major. The double
// sums live only in registers; no intermediate array of SS size is held.
void form_ss(const double* data, int nx, int nt, float* ss, SsKernel kernel = SsKernel::automatic);

// The straightforward column-at-a-time loop, same values, for comparison.
// column is work space of nx doubles.
void form_ss_columnwise(const double* data, int nx, int nt, float* ss, double* column);

} // namespace geomodes

#endif
