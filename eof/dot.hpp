// A dot product whose sums keep one order.
//
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_EOF_DOT_HPP
#define GEOMODES_EOF_DOT_HPP

namespace geomodes {
namespace {

// sum x[i] * y[i], i < n, in four interleaved partial sums.
inline double dot(const double* x, const double* y, int n) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        a0 += x[i] * y[i];
        a1 += x[i + 1] * y[i + 1];
        a2 += x[i + 2] * y[i + 2];
        a3 += x[i + 3] * y[i + 3];
    }
    for (; i < n; ++i)
        a0 += x[i] * y[i];
    return (a0 + a1) + (a2 + a3);
}

} // namespace
} // namespace geomodes

#endif
