// deofcovcor_, deofpcs_, deoftotvar_ and the index helpers, against values
// worked out by hand or formed directly in long double.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "eof/eof.h"
#include "common/index.hpp"

namespace {

using LD = long double;
// Named objects rather than literals, because the routines take their arguments by address. The
// tests also use the flag as a C++ condition, where -1 counts as true.
const int yes = -1, no = 0;
// The routines receive both codes next to icovcor and compare it with them, so a test picks
// covariance or correlation by which constant it passes as icovcor.
const int icov = 0, icor = 1;

// Indices are 1-based and offsets 0-based: (i - 1) + (j - 1) * ld, so (3, 4) with ld 7 gives 2 +
// 21 = 23. The last row, 50000 * 50000 = 2500000000, no longer fits a 32-bit int.
TEST(IndexHelpers, ColumnMajorOffsets) {
    struct Row {
        int i, j, ld;
        std::size_t offset;
    };
    for (const Row r : {Row{1, 1, 5, 0}, Row{5, 1, 5, 4}, Row{1, 2, 5, 5}, Row{3, 4, 7, 23},
                        Row{1, 50001, 50000, 2500000000u}})
        EXPECT_EQ(geomodes::at(r.i, r.j, r.ld), r.offset) << r.i << "," << r.j << " ld " << r.ld;
}

// Column q starts after the q - 1 shorter and shorter columns before it. For order 4, column 2
// starts at 4, so (3, 2) is at 5.
TEST(IndexHelpers, PackedLowerOffsets) {
    // The landmarks of packed lower storage of order N (0-based offsets).
    struct Row {
        int p, q, n;
        std::size_t offset;
    };
    for (const Row r : {Row{1, 1, 4, 0}, Row{2, 1, 4, 1}, Row{4, 1, 4, 3}, Row{2, 2, 4, 4},
                        Row{4, 4, 4, 9}, Row{3, 2, 4, 5}, Row{1, 1, 1, 0},
                        // N(N-1) beyond 2^31 must not wrap.
                        Row{50000, 50000, 50000, 1250024999u}, Row{50000, 2, 50000, 99998u}})
        EXPECT_EQ(geomodes::packed_at(r.p, r.q, r.n), r.offset)
            << r.p << "," << r.q << " of " << r.n;

    // Column after column, each from its diagonal down: consecutive offsets.
    for (int n = 1; n <= 7; ++n) {
        // Counts the elements visited, so it doubles as the expected offset and, after the loops,
        // as the expected size: 6 for n = 3.
        std::size_t next = 0;
        for (int q = 1; q <= n; ++q)
            for (int p = q; p <= n; ++p)
                EXPECT_EQ(geomodes::packed_at(p, q, n), next++);
        EXPECT_EQ(geomodes::packed_size(n), next);
    }
    EXPECT_EQ(geomodes::packed_size(0), 0u);
    // The product formula n(n + 1) / 2 alone would give 3 for n = -3, so negative orders need
    // their own handling.
    EXPECT_EQ(geomodes::packed_size(-3), 0u);
}

TEST(Deofcovcor, UnswitchedOrderTwoWritesThreeElementsInStorageOrder) {
    // Rows (1, 2) and (3, 5) over nt = 2 columns; f = 1/(2-1) = 1.
    const double data[] = {1, 3, 2, 5};
    const int nx = 2, nt = 2, ld = 2;
    // Order 2 packs into three elements; the two extra slots keep their -7 unless the routine
    // writes too far.
    double spacked[5] = {-7, -7, -7, -7, -7};
    deofcovcor_(data, &nx, &nt, &icov, &icov, &icor, spacked, &no, &ld);
    EXPECT_EQ(spacked[0], 5.0);  // A(1,1) = 1 + 4
    EXPECT_EQ(spacked[1], 13.0); // A(2,1) = 3 + 10
    EXPECT_EQ(spacked[2], 34.0); // A(2,2) = 9 + 25
    EXPECT_EQ(spacked[3], -7.0);
    EXPECT_EQ(spacked[4], -7.0);
}

// The covariance factor is 1/(L-1) in single precision, widened: all-ones
// data give L * f in every element and f * nx * nt as the total.
TEST(CovarianceFactor, SinglePrecisionReciprocalOfTermsMinusOne) {
    struct Row {
        int nx, nt, sw;
        double f;
    };
    // The number of terms is nt when not switched and nx when switched: 4 terms give 1/3 and 29
    // give 1/28, each rounded to float. A reciprocal taken in double would miss these values from
    // the eighth digit or so.
    for (const Row r : {Row{2, 4, no, 0.3333333432674408}, Row{29, 1, yes, 0.0357142873108387},
                        Row{3, 29, no, 0.0357142873108387}, Row{2, 1, yes, 1.0}}) {
        SCOPED_TRACE(::testing::Message() << "nx " << r.nx << " nt " << r.nt);
        const std::vector<double> data(std::size_t(r.nx) * r.nt, 1.0);
        const int n = r.sw ? r.nt : r.nx, terms = r.sw ? r.nx : r.nt;
        std::vector<double> spacked(std::size_t(n) * (n + 1) / 2);
        deofcovcor_(data.data(), &r.nx, &r.nt, &icov, &icov, &icor, spacked.data(), &r.sw, &n);
        for (double a : spacked)
            EXPECT_EQ(a, terms * r.f);
        double totvar = 0.0;
        deoftotvar_(data.data(), &r.nx, &r.nt, &totvar, &r.sw, &icov, &icov, &icor);
        // The total is the sum of the n diagonal elements, each terms * f, and n * terms is nx *
        // nt in either form.
        EXPECT_DOUBLE_EQ(totvar, r.nx * r.nt * r.f);
    }
}

TEST(Deofcovcor, SwitchedOrderOneSumsTheColumn) {
    const double data[] = {3, 4};
    // Switched, the order is nt = 1, so ld is 1 although the column has two rows. The factor is
    // 1/(2 - 1) = 1 and the sum 9 + 16 = 25.
    const int nx = 2, nt = 1, ld = 1;
    double spacked = 0.0;
    deofcovcor_(data, &nx, &nt, &icov, &icov, &icor, &spacked, &yes, &ld);
    EXPECT_EQ(spacked, 25.0);
}

TEST(Deofcovcor, CorrelationOfAZeroRowIsNaNInItsRowAndColumn) {
    // Rows (1,1,0,0), (0,0,0,0), (1,0,1,0).
    const double data[] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0};
    const int nx = 3, nt = 4, ld = 3;
    double a[6];
    deofcovcor_(data, &nx, &nt, &icor, &icov, &icor, a, &no, &ld);
    // Storage order A11 A21 A31 A22 A32 A33.
    EXPECT_DOUBLE_EQ(a[0], 1.0);
    // Row 2 has a zero sum of squares, so each element it takes part in is 0/0, its own diagonal
    // included.
    EXPECT_TRUE(std::isnan(a[1]));
    // Rows 1 and 3 share a single 1 and each has a sum of squares of 2: 1 / sqrt(2 * 2) = 0.5.
    EXPECT_DOUBLE_EQ(a[2], 0.5);
    EXPECT_TRUE(std::isnan(a[3]));
    EXPECT_TRUE(std::isnan(a[4]));
    EXPECT_DOUBLE_EQ(a[5], 1.0);
}

// Both routines over the selector values, against the matrix formed
// directly: deofcovcor tests icovcor against icov, deoftotvar against icor,
// so icovcor = 2 gives a correlation matrix but a covariance total.
TEST(Selectors, MatrixAndTotalAgainstDirectFormulas) {
    struct Row {
        int nx, nt, sw, icovcor;
    };
    for (const Row r : {Row{7, 4, yes, 0}, Row{7, 4, yes, 1}, Row{7, 4, yes, 2}, Row{3, 6, no, 0},
                        Row{3, 6, no, 1}, Row{3, 6, no, 2}, Row{29, 3, yes, 1}}) {
        SCOPED_TRACE(::testing::Message()
                     << "nx " << r.nx << " nt " << r.nt << " icovcor " << r.icovcor);
        std::vector<double> data(std::size_t(r.nx) * r.nt);
        for (std::size_t k = 0; k < data.size(); ++k)
            data[k] = std::sin(0.7 * double(k) + 0.3);
        const int n = r.sw ? r.nt : r.nx, terms = r.sw ? r.nx : r.nt;
        // p is the matrix index and k the summed one. Switched, p picks a column of data and k
        // runs down it; otherwise p picks a row and k runs along it.
        auto x = [&](int p, int k) -> LD {
            return r.sw ? data[k + std::size_t(p) * r.nx] : data[p + std::size_t(k) * r.nx];
        };
        auto sum = [&](int p, int q) {
            LD s = 0.0L;
            for (int k = 0; k < terms; ++k)
                s += x(p, k) * x(q, k);
            return s;
        };
        // Formed in float like the routines' own factor. For 7 terms the float 1/6 is about 5e-9
        // away from the double, far beyond the 1e-14 allowed below.
        const LD f = LD(1.0f / float(terms - 1));
        const bool cov_matrix = r.icovcor == icov, cor_total = r.icovcor == icor;

        std::vector<double> spacked(std::size_t(n) * (n + 1) / 2);
        deofcovcor_(data.data(), &r.nx, &r.nt, &r.icovcor, &icov, &icor, spacked.data(), &r.sw, &n);
        // Walks the packed array in step with the loops, which visit each column from its diagonal
        // down.
        std::size_t pos = 0;
        for (int q = 0; q < n; ++q)
            for (int p = q; p < n; ++p) {
                // The correlation has no f in it: the factor would appear above and below the line
                // and cancel.
                const LD want =
                    cov_matrix ? f * sum(p, q) : sum(p, q) / std::sqrt(sum(p, p) * sum(q, q));
                EXPECT_NEAR(spacked[pos++], double(want), 1e-14)
                    << "A(" << p + 1 << "," << q + 1 << ")";
            }

        double totvar = -1.0;
        deoftotvar_(data.data(), &r.nx, &r.nt, &totvar, &r.sw, &r.icovcor, &icov, &icor);
        LD covtotal = 0.0L;
        for (int p = 0; p < n; ++p)
            covtotal += f * sum(p, p);
        // A correlation matrix has ones on its diagonal, so the total is the order n itself and
        // must match exactly, without a tolerance.
        if (cor_total)
            EXPECT_EQ(totvar, double(n));
        else
            EXPECT_NEAR(totvar, double(covtotal), 1e-13 * double(covtotal));
    }
}

TEST(Deoftotvar, CorrelationTotalDoesNotReadTheData) {
    const int nx = 40, nt = 29;
    // Any element that entered the sum would turn the total into NaN. The results are just the
    // order: nt = 29 switched, nx = 40 not.
    const std::vector<double> data(std::size_t(nx) * nt, std::numeric_limits<double>::quiet_NaN());
    double totvar = 0.0;
    deoftotvar_(data.data(), &nx, &nt, &totvar, &yes, &icor, &icov, &icor);
    EXPECT_EQ(totvar, 29.0);
    deoftotvar_(data.data(), &nx, &nt, &totvar, &no, &icor, &icov, &icor);
    EXPECT_EQ(totvar, 40.0);
}

// deofpcs writes the first nx (switched) or nt (unswitched) rows of the
// first nmodes columns and nothing else.
TEST(Deofpcs, ProjectsAndLeavesTheRestUntouched) {
    struct Row {
        int nx, nt, nmodes, sw, ldv, ldt;
    };
    // The leading dimensions mostly exceed the rows in use, to expose writes below them. No modes
    // means nothing is written, while nt = 0 with two modes still writes four zeros per column,
    // the value of an empty sum.
    for (const Row r : {Row{5, 3, 2, yes, 4, 8}, Row{3, 5, 2, no, 6, 7}, Row{5, 3, 0, yes, 3, 5},
                        Row{3, 5, 0, no, 3, 5}, Row{4, 0, 2, yes, 1, 4}}) {
        SCOPED_TRACE(::testing::Message() << "nx " << r.nx << " nt " << r.nt << " nmodes "
                                          << r.nmodes << (r.sw ? " switched" : " unswitched"));
        // Small integers: every sum is exact.
        std::vector<double> data(std::size_t(r.nx) * r.nt), evecs(std::size_t(r.ldv) * 3);
        // The data lie in -5 to 5 and the vectors in -3 to 3, so the sums below can be compared
        // with ==.
        for (std::size_t k = 0; k < data.size(); ++k)
            data[k] = double(int(k * 7 % 11) - 5);
        for (std::size_t k = 0; k < evecs.size(); ++k)
            evecs[k] = double(int(k * 5 % 7) - 3);
        // The fraction keeps the mark apart from any result, since the sums are whole numbers.
        const double mark = -99.25;
        // Three columns with at most two modes: the third has to keep its marks in each case.
        std::vector<double> tentpcs(std::size_t(r.ldt) * 3, mark);
        deofpcs_(data.data(), &r.nx, &r.nt, &r.nmodes, &r.ldv, &r.ldt, evecs.data(), &r.sw,
                 tentpcs.data());
        const int rows = r.sw ? r.nx : r.nt, inner = r.sw ? r.nt : r.nx;
        for (int k = 0; k < 3; ++k)
            for (int row = 0; row < r.ldt; ++row) {
                double want = mark;
                if (k < r.nmodes && row < rows) {
                    want = 0.0;
                    for (int m = 0; m < inner; ++m) {
                        // Switched, an output row is a point and the sum runs over time;
                        // unswitched, a row is a time and the sum runs over points.
                        const int i = r.sw ? row : m, t = r.sw ? m : row;
                        want += data[i + std::size_t(t) * r.nx] * evecs[m + std::size_t(k) * r.ldv];
                    }
                }
                EXPECT_EQ(tentpcs[row + std::size_t(k) * r.ldt], want)
                    << "row " << row + 1 << " column " << k + 1;
            }
    }
}

} // namespace
