// Every form of the product kernels that this processor can run, against
// sums in long double: the runtime dispatch picks only one of them, so the
// others are called here directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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

#if GEOMODES_X86_SIMD
// Panels of 4 groups interleaved from columns, and each panel tile that
// pairs groups 0-2 with a group of q, against long double sums of the
// columns.
TEST(Kernels, PanelTilesMatchLongDoubleSums) {
    if (!runs(Isa::avx2)) GTEST_SKIP() << "no AVX2";
    for (int len : {1, 3, 4, 5, 17, 512}) {
        const auto a = matrix(len, 16, 41 + len);
        std::vector<double> panel(16 * std::size_t(len));
        for (int g = 0; g < 4; ++g) {
            const double* c[4];
            for (int i = 0; i < 4; ++i)
                c[i] = a.data() + std::size_t(4 * g + i) * len;
            geomodes::interleave4(c, std::size_t(len), panel.data() + std::size_t(g) * 4 * len);
        }
        for (int qg : {0, 3}) {
            double out[4][12];
            geomodes::panel_tile(panel.data(), panel.data() + std::size_t(qg) * 4 * len,
                                 std::size_t(len), out);
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 12; ++i) {
                    long double ref = 0.0L;
                    for (int k = 0; k < len; ++k)
                        ref += (long double)a[std::size_t(i) * len + k] *
                               a[std::size_t(4 * qg + j) * len + k];
                    EXPECT_NEAR(out[j][i], double(ref), 1e-13 * (len + 1))
                        << "len " << len << " column " << i << " with " << 4 * qg + j;
                }
            // Narrower tiles from a later group: the same lanes, bit for bit.
            double one[4][12], two[4][12];
            geomodes::panel_tile<1>(panel.data() + 8 * std::size_t(len),
                                    panel.data() + std::size_t(qg) * 4 * len, std::size_t(len),
                                    one);
            geomodes::panel_tile<2>(panel.data() + 4 * std::size_t(len),
                                    panel.data() + std::size_t(qg) * 4 * len, std::size_t(len),
                                    two);
            for (int j = 0; j < 4; ++j) {
                EXPECT_EQ(std::memcmp(one[j], &out[j][8], 4 * sizeof(double)), 0) << "len " << len;
                EXPECT_EQ(std::memcmp(two[j], &out[j][4], 8 * sizeof(double)), 0) << "len " << len;
            }
        }
    }
}
#endif

#if GEOMODES_X86_SIMD
// D = (x - m) * w with a zero weight giving 0, NaN data included: rows
// formed on the way must give the bits of rows formed first, from doubles
// or from floats (x's values rounded to float first).
template <bool Centre, bool Weigh, class T> void check_formed_rows() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int len : {1, 3, 4, 5, 17, 29}) {
        const int nt = 70;
        auto x = matrix(len, nt, 7 + len);
        std::vector<double> m(len), w(len), d(x.size());
        for (int r = 0; r < len; ++r) {
            m[r] = 0.25 + r * 0.125;
            w[r] = r % 5 == 2 ? (r % 2 ? -0.0 : 0.0) : 0.5 + r * 0.0625;
            if (Weigh && w[r] == 0.0) x[r + std::size_t(len) * 3] = nan;
        }
        const std::vector<T> xs(x.begin(), x.end());
        x.assign(xs.begin(), xs.end());
        for (int t = 0; t < nt; ++t)
            for (int r = 0; r < len; ++r) {
                const double v = x[r + std::size_t(t) * len];
                const double c = Centre ? v - m[r] : v;
                d[r + std::size_t(t) * len] = !Weigh ? c : w[r] == 0.0 ? 0.0 : c * w[r];
            }
        const double* mp = Centre ? m.data() : nullptr;
        const double* wp = Weigh ? w.data() : nullptr;
        std::vector<double> got(4 * std::size_t(len)), want(got.size());
        const T* cx[4] = {&xs[0], &xs[std::size_t(len)], &xs[2 * std::size_t(len)],
                          &xs[3 * std::size_t(len)]};
        const double* cd[4] = {&d[0], &d[std::size_t(len)], &d[2 * std::size_t(len)],
                               &d[3 * std::size_t(len)]};
        geomodes::interleave4_formed<Centre, Weigh>(cx, std::size_t(len), got.data(), cx, mp, wp);
        geomodes::interleave4(cd, std::size_t(len), want.data());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
            << "interleave, len " << len;

        const auto y = matrix(nt, 4, 99);
        const double* yp[4] = {&y[0], &y[std::size_t(nt)], &y[2 * std::size_t(nt)],
                               &y[3 * std::size_t(nt)]};
        for (int r0 = 0; r0 < len; r0 += 12) {
            double a[4][12], b[4][12];
            geomodes::outer_tile_formed<Centre, Weigh>(xs.data(), std::size_t(len), r0, len, mp, wp,
                                                       yp, 1, nt, a, false);
            geomodes::outer_tile(geomodes::OuterTile256{}, d.data(), std::size_t(len), r0, len, yp,
                                 1, nt, b);
            for (int j = 0; j < 4; ++j)
                EXPECT_EQ(std::memcmp(a[j], b[j], std::size_t(std::min(12, len - r0)) * 8), 0)
                    << "outer tile, len " << len << ", r0 " << r0;
        }
    }
}

TEST(Kernels, RowsFormedOnTheWayGiveTheBitsOfRowsFormedFirst) {
    if (!runs(Isa::avx2)) GTEST_SKIP() << "no AVX2";
    check_formed_rows<true, false, double>();
    check_formed_rows<false, true, double>();
    check_formed_rows<true, true, double>();
    // float32 rows, converted as they are loaded, the bare ones included.
    check_formed_rows<false, false, float>();
    check_formed_rows<true, false, float>();
    check_formed_rows<false, true, float>();
    check_formed_rows<true, true, float>();
}
#endif

TEST(Kernels, DotTilesMatchLongDoubleSums) {
    check_dot(geomodes::DotTilePlain{});
    if (runs(Isa::avx2)) check_dot(geomodes::DotTile256{});
    if (runs(Isa::avx512)) check_dot(geomodes::DotTile512{});
}

// The same columns at every offset from a 32-byte boundary (and each column
// at its own): the dot tiles give the same bits, whatever the address.
template <class Tile> void check_dot_placement(Tile tile) {
    constexpr int PB = Tile::PB, QB = Tile::QB;
    for (int len : {3, 4, 9, 515}) {
        const int ld = len + 8;
        const auto m = matrix(ld, PB + QB, 3 + len);
        std::vector<double> store(std::size_t(ld) * (PB + QB) + 64);
        double first[PB][QB];
        for (int offset : {0, 1, 2, 3, 5}) {
            // offset 5: column c starts c doubles further on.
            auto column = [&](int c) {
                const std::size_t at = std::size_t(c) * ld + (offset == 5 ? c : offset);
                return store.data() +
                       (reinterpret_cast<std::uintptr_t>(store.data()) % 32 == 0
                            ? at
                            : at + (32 - reinterpret_cast<std::uintptr_t>(store.data()) % 32) / 8);
            };
            const double* p[PB];
            const double* q[QB];
            for (int c = 0; c < PB + QB; ++c) {
                double* to = column(c);
                for (int k = 0; k < len; ++k)
                    to[k] = m[std::size_t(c) * ld + k];
                (c < PB ? p[c] : q[c - PB]) = to;
            }
            double out[PB][QB];
            dot_tile(tile, p, q, std::size_t(len), out);
            if (offset == 0) std::memcpy(first, out, sizeof out);
            EXPECT_EQ(std::memcmp(first, out, sizeof out), 0)
                << "len " << len << " offset " << offset;
        }
    }
}

TEST(Kernels, DotTilesGiveTheSameBitsAtAnyAddress) {
    check_dot_placement(geomodes::DotTilePlain{});
    if (runs(Isa::avx2)) check_dot_placement(geomodes::DotTile256{});
    if (runs(Isa::avx512)) check_dot_placement(geomodes::DotTile512{});
}

TEST(Kernels, OuterTilesMatchLongDoubleSums) {
    check_outer(geomodes::OuterTilePlain{});
    if (runs(Isa::avx2)) check_outer(geomodes::OuterTile256{});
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
