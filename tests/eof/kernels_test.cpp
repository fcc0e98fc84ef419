// Every form of the product kernels that this processor can run, against
// sums in long double: the runtime dispatch picks only one of them, so the
// others are called here directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "eof/kernels.hpp"

namespace {

using geomodes::Isa;

// Where only the portable forms are built, the vector tile names stand for
// the plain ones: nothing more to run.
bool runs(Isa isa) {
#if GEOMODES_X86_SIMD
    if (isa == Isa::avx512) return __builtin_cpu_supports("avx512f");
    if (isa == Isa::avx2) return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return true;
#else
    return isa == Isa::plain;
#endif
}

// Column-major matrix of reproducible values in [-1, 1).
std::vector<double> matrix(int rows, int cols, std::uint64_t seed) {
    std::vector<double> m(std::size_t(rows) * cols);
    for (double& v : m) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        v = double(seed >> 11) * 0x1.0p-52 - 1.0;
    }
    return m;
}

// Each dot tile over lengths that end inside a vector and past several.
template <class Tile> void check_dot(Tile tile) {
    constexpr int PB = Tile::PB, QB = Tile::QB;
    for (int len : {0, 1, 3, 7, 8, 9, 15, 16, 17, 100, 515}) {
        const auto a = matrix(len, PB, 11 + len), b = matrix(len, QB, 29 + len);
        const double* p[PB];
        const double* q[QB];
        for (int i = 0; i < PB; ++i)
            p[i] = a.data() + std::size_t(i) * len;
        for (int j = 0; j < QB; ++j)
            q[j] = b.data() + std::size_t(j) * len;
        double out[PB][QB];
        dot_tile(tile, p, q, std::size_t(len), out);
        for (int i = 0; i < PB; ++i)
            for (int j = 0; j < QB; ++j) {
                long double ref = 0.0L;
                for (int k = 0; k < len; ++k)
                    ref += (long double)p[i][k] * q[j][k];
                EXPECT_NEAR(out[i][j], double(ref), 1e-13 * (len + 1))
                    << "len " << len << " tile (" << i << ", " << j << ")";
            }
    }
}

// Each outer tile over row windows that run past the last row, with y read
// at a stride, as both callers use it.
template <class Tile> void check_outer(Tile tile) {
    constexpr int R = Tile::R, QB = Tile::QB;
    const int nrows = 2 * R + 5, count = 37, ystride = 3;
    const auto x = matrix(nrows, count, 5), y = matrix(count * ystride, QB, 7);
    const double* yp[QB];
    for (int j = 0; j < QB; ++j)
        yp[j] = y.data() + std::size_t(j) * count * ystride;
    for (int r0 : {0, R, 2 * R, nrows - 1}) {
        double out[QB][R];
        outer_tile(tile, x.data(), std::size_t(nrows), r0, nrows, yp, std::size_t(ystride), count,
                   out);
        for (int j = 0; j < QB; ++j)
            for (int r = 0; r < R && r0 + r < nrows; ++r) {
                long double ref = 0.0L;
                for (int t = 0; t < count; ++t)
                    ref += (long double)x[std::size_t(t) * nrows + r0 + r] * yp[j][t * ystride];
                EXPECT_NEAR(out[j][r], double(ref), 1e-13 * count) << "r0 " << r0;
            }
    }
}

TEST(Kernels, DotTilesMatchLongDoubleSums) {
    check_dot(geomodes::DotTilePlain{});
    if (runs(Isa::avx2)) check_dot(geomodes::DotTile256{});
    if (runs(Isa::avx512)) check_dot(geomodes::DotTile512{});
}

TEST(Kernels, OuterTilesMatchLongDoubleSums) {
    check_outer(geomodes::OuterTilePlain{});
    if (runs(Isa::avx512)) check_outer(geomodes::OuterTile512{});
}

TEST(Kernels, SumsOfSquaresMatchLongDoubleSums) {
    for (Isa isa : {Isa::plain, Isa::avx2, Isa::avx512}) {
        if (!runs(isa)) continue;
        for (int len : {0, 1, 5, 8, 15, 16, 17, 31, 32, 33, 1000}) {
            const auto x = matrix(len, 1, 3 + len);
            long double ref = 0.0L;
            for (double v : x)
                ref += (long double)v * v;
            EXPECT_NEAR(geomodes::sum_squares(isa, x.data(), std::size_t(len)), double(ref),
                        1e-13 * (len + 1))
                << "isa " << int(isa) << " len " << len;
        }
    }
}

} // namespace
