// Fuzz target: eemd_ on small arbitrary series, ensembles, mode counts,
// noise ratios and seeds, out-of-domain values included. The output array
// has exactly the n * (m + 2) entries the arguments ask for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "eemd/eemd.h"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    geomodes::fuzz::Input in(bytes, size);
    const int n = in.small_int(-2, 40);
    const int mode_count = in.small_int(-3, 5);
    const int ensemble_size = in.small_int(-2, 4);
    int seed = in.int32();
    const std::uint8_t ratio_tag = in.byte();
    const float noise_ratio = ratio_tag < 128 ? float(ratio_tag) / 64.0f : in.real32();

    const std::size_t len = n > 0 ? std::size_t(n) : 0;
    const std::size_t cols = mode_count + 2 > 0 ? std::size_t(mode_count + 2) : 0;
    std::vector<float> series(len), modes(len * cols);
    for (float& v : series) {
        const std::uint8_t tag = in.byte();
        v = tag < 224 ? (float(tag) - 112.0f) / 16.0f : in.real32();
    }
    const std::vector<float> original = series;

    eemd_(&n, series.data(), &noise_ratio, &ensemble_size, &mode_count, &seed, modes.data());

    // The input is never modified (bit for bit, NaNs included).
    for (std::size_t i = 0; i < len; ++i)
        if (std::memcmp(&series[i], &original[i], sizeof(float)) != 0) __builtin_trap();
    return 0;
}
