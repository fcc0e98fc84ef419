// Fields for the core's tests: planted modes of distinct strength, an
// offset per point (so that centring matters) and small noise.
#ifndef GEOMODES_TESTS_CORE_FIXTURE_HPP
#define GEOMODES_TESTS_CORE_FIXTURE_HPP

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "eof/eof_core.h"

namespace geomodes::testing {

enum class Weights { unit, varied, zero_nan };

// nx x nt values with leading dimension ld (rows past nx hold NaN).
inline std::vector<double> planted_field(int nx, int nt, int ld, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<double> x(std::size_t(ld) * std::size_t(nt),
                          std::numeric_limits<double>::quiet_NaN());
    const double strength[] = {5.0, 3.0, 2.0, 1.3, 0.8, 0.5};
    for (int t = 0; t < nt; ++t)
        for (int i = 0; i < nx; ++i) {
            double v = 2.0 + 0.3 * (i % 11);
            for (int k = 0; k < 6; ++k)
                v += strength[k] * std::sin(0.7 * (k + 1) * i + 0.3 * k) *
                     std::cos((0.4 + 0.9 * k) * t + k);
            x[i + std::size_t(t) * ld] = v + noise(rng);
        }
    return x;
}

// Square-root weights; zero_nan also puts NaN into the data of every
// point whose weight is 0.
inline std::vector<double> weights_for(Weights kind, int nx, std::vector<double>& x, int ld,
                                       int nt) {
    std::vector<double> w(std::size_t(nx), 1.0);
    for (int i = 0; i < nx && kind != Weights::unit; ++i)
        w[i] = 0.5 + 0.125 * (i % 7);
    for (int i = 0; i < nx && kind == Weights::zero_nan; i += 5) {
        w[i] = 0.0;
        for (int t = 0; t < nt; ++t)
            x[i + std::size_t(t) * ld] = std::numeric_limits<double>::quiet_NaN();
    }
    return w;
}

// geomodes_eof's outputs.
struct CoreResult {
    int status = 0;
    std::vector<double> values, patterns, pcs, variance, cumvariance, mean;
    double totvar = 0.0;
    std::vector<std::string> lines;
};

inline void collect_line(const char* line, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// r's outputs for nmodes of nx points by nt samples, zeroed.
inline void size_outputs(CoreResult& r, int nx, int nt, int nmodes) {
    const std::size_t m = std::size_t(nmodes);
    r.values.assign(m, 0.0);
    r.patterns.assign(std::size_t(nx) * m, 0.0);
    r.pcs.assign(std::size_t(nt) * m, 0.0);
    r.variance.assign(m, 0.0);
    r.cumvariance.assign(m, 0.0);
    r.mean.assign(std::size_t(nx), 0.0);
}

// A problem on the data x (leading dimension ld) with every output in r,
// progress lines included; the options are left 0.
inline geomodes_eof_problem problem_of(const double* x, int nx, int nt, int ld, int nmodes,
                                       const double* w, CoreResult& r) {
    size_outputs(r, nx, nt, nmodes);
    geomodes_eof_problem p{};
    p.nx = nx;
    p.nt = nt;
    p.nmodes = nmodes;
    p.data = x;
    p.lddata = ld;
    p.sqrootweights = w;
    p.progress = collect_line;
    p.context = &r.lines;
    p.eigenvalues = r.values.data();
    p.eigenvectors = r.patterns.data();
    p.ldvec = nx;
    p.princomp = r.pcs.data();
    p.ldpc = nt > 1 ? nt : 1;
    p.variance = r.variance.data();
    p.cumvariance = r.cumvariance.data();
    p.totvar = &r.totvar;
    p.mean = r.mean.data();
    return p;
}

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The first of the outputs whose bits differ between a and b (the lines
// compared as text), or "" when none does.
inline std::string first_difference(const CoreResult& a, const CoreResult& b) {
    if (a.status != b.status) return "status";
    if (!same_bits(a.values, b.values)) return "eigenvalues";
    if (!same_bits(a.patterns, b.patterns)) return "patterns";
    if (!same_bits(a.pcs, b.pcs)) return "pcs";
    if (!same_bits(a.variance, b.variance)) return "variance";
    if (!same_bits(a.cumvariance, b.cumvariance)) return "cumvariance";
    if (!same_bits(a.mean, b.mean)) return "mean";
    if (std::memcmp(&a.totvar, &b.totvar, sizeof(double)) != 0) return "totvar";
    if (a.lines != b.lines) return "progress lines";
    return "";
}

inline CoreResult run_core(const double* x, int nx, int nt, int ld, int nmodes, int icovcor,
                           int center, const double* w, int scaling, int driver, int nthreads = 1) {
    CoreResult r;
    size_outputs(r, nx, nt, nmodes);
    r.status =
        geomodes_eof(x, nx, nt, ld, nmodes, icovcor, center, w, scaling, driver, nthreads,
                     r.values.data(), r.patterns.data(), nx, r.pcs.data(), nt, r.variance.data(),
                     r.cumvariance.data(), &r.totvar, r.mean.data(), collect_line, &r.lines);
    return r;
}

inline CoreResult run_core(const std::vector<double>& x, int nx, int nt, int ld, int nmodes,
                           int icovcor, int center, const double* w, int scaling, int driver,
                           int nthreads = 1) {
    return run_core(x.data(), nx, nt, ld, nmodes, icovcor, center, w, scaling, driver, nthreads);
}

} // namespace geomodes::testing

#endif
