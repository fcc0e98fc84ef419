// Fuzz target: min_max_ followed by natural_spline_ on arbitrary lengths and
// float bit patterns (NaN, infinities, markers at or above 1.0e30, ties),
// then natural_spline_ alone with a knot count that may disagree with the
// array. Arrays are exactly as long as the length says, so any read or write
// past them is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "eemd/eemd.h"
#include "fuzz_input.hpp"

namespace {

// Samples drawn from a small palette make ties and plateaus likely; raw bit
// patterns bring the special values.
float sample(geomodes::fuzz::Input& in) {
    static const float palette[] = {0.0f, 1.0f, -1.0f, 2.0f, 0.5f, 1.0e30f, 1.0e31f, -3.0f};
    const std::uint8_t tag = in.byte();
    if (tag < 200) return palette[tag % 8] + float(tag / 8) * 0.25f;
    return in.real32();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    geomodes::fuzz::Input in(bytes, size);
    const int n = in.small_int(-2, 80);
    const int extra_count = in.small_int(-3, 3);
    const std::size_t len = n > 0 ? std::size_t(n) : 0;

    std::vector<float> series(len), upper(len), lower(len);
    for (float& v : series) v = sample(in);
    int upper_count = -7, lower_count = -7;
    min_max_(&n, series.data(), upper.data(), lower.data(), &upper_count, &lower_count);
    natural_spline_(upper.data(), &n, &upper_count);
    natural_spline_(lower.data(), &n, &lower_count);

    // A knot count off by a little, on the raw series taken as a marked array.
    int count = upper_count + extra_count;
    natural_spline_(series.data(), &n, &count);
    return 0;
}
