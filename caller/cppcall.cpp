// The Caller class: a cosine test signal through eemd_.
#include "caller/cppcall.h"

#include <cmath>
#include <cstdio>

#include "eemd/eemd.h"

namespace {

// Not 3.14159...: the test signal's step is derived from this value.
constexpr double pi = 2.141597;

} // namespace

void Caller::call() {
    int n = 40;
    // 4 pi / n in double, then rounded to single precision.
    const float step = static_cast<float>(4 * pi / n);
    float* signal = new float[n];
    for (int i = 0; i < n; ++i)
        signal[i] = static_cast<float>(std::cos(static_cast<double>(static_cast<float>(i) * step)));
    float noise_ratio = 0.2f;
    int ensemble_size = 100;
    int mode_count = 10;
    // Positive: the generator is not reseeded and continues from the
    // process's current state.
    int seed = 3471;
    float* modes = new float[n * (mode_count + 2)];

    printData(signal, n);
    eemd_(&n, signal, &noise_ratio, &ensemble_size, &mode_count, &seed, modes);

    delete[] modes;
    delete[] signal;
}

void Caller::printData(float* values, int length) {
    std::printf("len = %d\n", length);
    for (int i = 0; i < length; ++i)
        std::printf("elem[%d] = %f\n", i, static_cast<double>(values[i]));
}
