// The work storage of one analysis: how many shares its passes take, and
// the packing and panel buffers they need (the arrays themselves are
// common/work.hpp's Work).
//
// Internal linkage on purpose (see common/index.hpp); only eof_core.cpp
// includes it.
#ifndef GEOMODES_EOF_WORK_HPP
#define GEOMODES_EOF_WORK_HPP

#include <cstddef>
#include <cstdlib>

#include "common/index.hpp"
#include "common/parallel.hpp"
#include "common/work.hpp"
#include "eof/products.hpp"

namespace geomodes {
namespace {

// Doubles a packing source needs for every pass of one analysis, rounded up
// to whole cache lines.
std::size_t packing_size(int nx, int nt, bool switched) {
    const std::size_t x = std::size_t(nx), t = std::size_t(nt);
    std::size_t size = 0;
    if (switched)
        size = x > switched_rows * panel_columns(nt) ? x : switched_rows * panel_columns(nt);
    else
        size = x * (t < unswitched_cols ? (t > 0 ? t : 1) : unswitched_cols);
    return (size + 7) / 8 * 8;
}

// Shares of a pass of `work` multiply-adds on up to nthreads threads: a
// thread costs tens of microseconds to start, so each share gets millions.
int shares_for(int nthreads, double work) {
    int shares = nthreads > 1 ? (nthreads < most_shares ? nthreads : most_shares) : 1;
    while (shares > 1 && work < 4.0e6 * shares)
        --shares;
    return shares;
}

// The most shares any pass of one analysis takes.
inline int most_threads(int nthreads, int nx, int nt, int nmodes) {
    const double n = nx > nt ? nt : nx;
    const int products = shares_for(nthreads, 0.5 * double(nx) * double(nt) * n);
    const int projections = shares_for(nthreads, double(nx) * double(nt) * double(nmodes));
    return products > projections ? products : projections;
}

// One packing buffer per share, each on a 64-byte boundary, and the second
// segment's matrix of the switched products where it has one.
struct Buffers {
    double* base = nullptr;
    std::size_t each = 0;
    int count = 0;
    double* second = nullptr;

    // Carves `extra` doubles for the second segment, then up to `shares`
    // buffers of `each` doubles, out of `size` at p; none unless at least
    // one buffer fits with them.
    Buffers(double* p, std::size_t size, std::size_t each_, int shares, std::size_t extra = 0)
        : each(each_) {
        if (p == nullptr || each == 0) return;
        const std::size_t skip = (64 - reinterpret_cast<std::size_t>(p) % 64) % 64 / sizeof(double);
        if (size < skip + extra) return;
        const std::size_t fit = (size - skip - extra) / each;
        count = int(fit < std::size_t(shares) ? fit : std::size_t(shares));
        if (count == 0) return;
        second = extra > 0 ? p + skip : nullptr;
        base = p + skip + extra;
    }
    Buffers() = default;
    double* at(int share) const { return base + std::size_t(share) * each; }
    // Doubles to allocate for `shares` buffers and `extra` more.
    static std::size_t size(std::size_t each, int shares, std::size_t extra = 0) {
        return each * std::size_t(shares) + extra + 8;
    }
};

// Doubles of the second segment's matrix: a packed triangle of order nt on
// whole cache lines.
std::size_t second_segment_size(int nt) {
    return (packed_size(nt) + 7) / 8 * 8;
}

// The solvers form switched products through panels only where a tentpcs
// of deof_'s size (nx x nmodes) holds one, and in two segments of rows only
// where it also holds the second segment's matrix: geomodes_deof_ws forms
// them there, so deof_ still allocates nothing, and geomodes_eof follows the
// same rule, packed or not, to give the same bits.
inline int panel_segments(int nx, int nt, int nmodes) {
    const double room = double(nx) * double(nmodes);
    const std::size_t one = Buffers::size(packing_size(nx, nt, true), 1);
    if (room < double(one)) return 0;
    return nx > switched_rows && room >= double(one + second_segment_size(nt)) ? 2 : 1;
}

} // namespace
} // namespace geomodes

#endif
