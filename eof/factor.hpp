// The covariance factor shared by deofcovcor_ and deoftotvar_.
#ifndef GEOMODES_EOF_FACTOR_HPP
#define GEOMODES_EOF_FACTOR_HPP

namespace geomodes {
namespace {

// f = 1/(L-1) for L summed terms, deliberately in single precision and then
// widened: for L-1 = 28 it is 0.0357142873108387, not the double 1/28.
inline double covariance_factor(int terms) {
    const float divisor = static_cast<float>(terms - 1);
    return static_cast<double>(1.0f / divisor);
}

} // namespace
} // namespace geomodes

#endif
