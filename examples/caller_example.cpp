// The Caller class, and the EEMD routine on a series of one's own: a slow
// and a fast oscillation, split into modes and printed with printData.
#include <caller/cppcall.h>
#include <eemd/eemd.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main() {
    Caller caller;
    caller.call(); // the built-in 40-sample cosine

    int length = 200, ensemble_size = 50, mode_count = 4, seed = -7;
    float noise_ratio = 0.1f;
    std::vector<float> series(length);
    for (int i = 0; i < length; ++i)
        series[i] = float(std::sin(0.05 * i) + 0.3 * std::sin(0.9 * i));
    std::vector<float> modes(std::size_t(length) * (mode_count + 2));
    eemd_(&length, series.data(), &noise_ratio, &ensemble_size, &mode_count, &seed,
          modes.data());

    // Column 1 is the averaged input; the modes and the residue add up to it.
    double worst = 0.0;
    for (int i = 0; i < length; ++i) {
        double sum = 0.0;
        for (int c = 1; c < mode_count + 2; ++c) sum += modes[i + std::size_t(c) * length];
        worst = std::fmax(worst, std::fabs(sum - modes[i]));
    }
    std::printf("first mode of the custom series:\n");
    caller.printData(modes.data() + length, 10);
    std::printf("largest |sum of modes - input|: %g\n", worst);
    return worst < 1e-3 ? 0 : 1;
}
