// The synthetic SST field behind "pacific_sst_test_data.txt": a climatology
// by latitude, three planted large-scale patterns with known time series,
// small noise, and land points. Shared by the generator and the tests that
// check the planted modes come back out of the analysis.
#ifndef GEOMODES_TOOLS_SST_SAMPLE_HPP
#define GEOMODES_TOOLS_SST_SAMPLE_HPP

#include <cmath>
#include <cstdint>
#include <vector>

#include "eof_test/run_sizes.hpp"

namespace geomodes::sample {

using run_sizes::nlat, run_sizes::nlon, run_sizes::nt, run_sizes::nx;
constexpr int planted = 3;
constexpr double land_value = -999.0;
constexpr double pi = 3.141592653589793;

// 1-based grid: longitudes 0, 2, ..., 358 east; latitudes -59, -57, ..., 59.
inline double lon(int i) {
    return 2.0 * (i - 1);
}
inline double lat(int j) {
    return -59.0 + 2.0 * (j - 1);
}
inline int point(int i, int j) {
    return (j - 1) * nlon + i;
}

// Two continents and an island chain.
inline bool is_land(int i, int j) {
    const double x = lon(i), y = lat(j);
    if (x >= 260.0 && x <= 300.0 && y >= -50.0 + 0.3 * (x - 260.0) && y <= 45.0) return true;
    if (x >= 100.0 && x <= 140.0 && y >= -35.0 && y <= 15.0 - 0.5 * (x - 100.0)) return true;
    return x >= 150.0 && x <= 170.0 && std::fabs(y - 5.0) <= 3.0;
}

inline double climatology(int j) {
    const double c = std::cos(lat(j) * pi / 180.0);
    return 2.0 + 26.0 * c * c;
}

// Planted time series: whole periods of discrete sines and cosines over the
// 29 steps, so they sum to zero and are orthogonal to each other.
inline double series(int k, int t) {
    const double w = 2.0 * pi * (t - 1) / nt;
    switch (k) {
    case 1:
        return std::cos(2.0 * w);
    case 2:
        return std::sin(3.0 * w);
    default:
        return std::cos(5.0 * w);
    }
}

// Root-mean-square amplitude over the ocean of planted pattern k.
inline double amplitude(int k) {
    return k == 1 ? 1.5 : k == 2 ? 1.0 : 0.6;
}

struct Model {
    // pattern[k - 1](p - 1): planted pattern k at point p, 0.0 on land;
    // orthogonal over the ocean to the climatology and to each other.
    std::vector<double> pattern[planted];
    int ocean_points = 0;
};

inline Model make_model() {
    Model m;
    std::vector<double> clim(nx, 0.0);
    for (int j = 1; j <= nlat; ++j)
        for (int i = 1; i <= nlon; ++i)
            if (!is_land(i, j)) {
                clim[point(i, j) - 1] = climatology(j);
                ++m.ocean_points;
            }
    auto dot = [](const std::vector<double>& a, const std::vector<double>& b) {
        double s = 0.0;
        for (int p = 0; p < nx; ++p)
            s += a[p] * b[p];
        return s;
    };
    std::vector<const std::vector<double>*> basis{&clim};
    for (int k = 1; k <= planted; ++k) {
        std::vector<double>& v = m.pattern[k - 1];
        v.assign(nx, 0.0);
        for (int j = 1; j <= nlat; ++j)
            for (int i = 1; i <= nlon; ++i) {
                if (is_land(i, j)) continue;
                const double x = lon(i) * pi / 180.0, y = lat(j) * pi / 180.0;
                double f;
                if (k == 1) // warm tongue in the east of the basin
                    f = std::exp(-std::pow((lon(i) - 220.0) / 40.0, 2) -
                                 std::pow(lat(j) / 12.0, 2));
                else if (k == 2) // north-south dipole
                    f = std::sin(3.0 * y) * (1.0 + 0.5 * std::cos(x));
                else // zonal wave three
                    f = std::cos(3.0 * x) * std::cos(y);
                v[point(i, j) - 1] = f;
            }
        for (const auto* b : basis) { // Gram-Schmidt over the ocean
            const double c = dot(v, *b) / dot(*b, *b);
            for (int p = 0; p < nx; ++p)
                v[p] -= c * (*b)[p];
        }
        const double rms = std::sqrt(dot(v, v) / m.ocean_points);
        for (int p = 0; p < nx; ++p)
            v[p] *= amplitude(k) / rms;
        basis.push_back(&v);
    }
    return m;
}

// splitmix64: a fixed generator, so the file is the same everywhere.
inline double uniform_noise(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return double(z >> 11) / 9007199254740992.0 - 0.5; // [-0.5, 0.5)
}

constexpr double noise_amplitude = 0.1;

} // namespace geomodes::sample

#endif
