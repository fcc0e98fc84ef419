// 1-based index helpers for column-major and packed storage.
//
// Internal linkage on purpose: every object module carries its own copy and
// exports nothing but its link names.
#ifndef GEOMODES_COMMON_INDEX_HPP
#define GEOMODES_COMMON_INDEX_HPP

#include <cstddef>

namespace geomodes {
namespace {

// Offset of element (i, j), 1-based, of a column-major array with leading
// dimension ld.
constexpr std::size_t at(int i, int j, int ld) {
    return std::size_t(i - 1) + std::size_t(j - 1) * std::size_t(ld);
}

// Offset of A(p, q), p >= q, 1-based, in packed lower-triangular storage of
// order n (LAPACK UPLO = 'L'): column q starts at its diagonal element.
// Done in size_t so that orders with n(n-1) >= 2^31 cannot overflow.
constexpr std::size_t packed_at(int p, int q, int n) {
    const std::size_t qm = std::size_t(q - 1);
    return std::size_t(p - 1) + qm * (2 * std::size_t(n) - qm - 1) / 2;
}

// Number of elements of a packed matrix of order n; 0 for n < 1.
constexpr std::size_t packed_size(int n) {
    return n < 1 ? 0 : std::size_t(n) * (std::size_t(n) + 1) / 2;
}

} // namespace
} // namespace geomodes

#endif
