// Fuzz target: ran2_ and gasdev_ on arbitrary seeds, reseeding and plain
// draws interleaved. Every uniform deviate must lie in
// [4.6566134e-10, 0.99999988] and every normal deviate be a number of
// magnitude at most sqrt(-2 ln 4.6566134e-10) ~ 6.5555.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "eemd/eemd.h"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    geomodes::fuzz::Input in(bytes, size);
    int seed = in.int32();
    while (in.left() > 0) {
        const std::uint8_t op = in.byte();
        if (op < 16) seed = in.int32(); // a new seed, possibly a reseed
        const int draws = op % 8 + 1;
        for (int k = 0; k < draws; ++k) {
            if (op & 8) {
                const float g = gasdev_(&seed);
                if (!(std::fabs(g) <= 6.5556f)) __builtin_trap();
            } else {
                const float u = ran2_(&seed);
                if (!(u >= 4.6566134e-10f && u <= 0.99999988f)) __builtin_trap();
            }
            // A draw never leaves a negative seed. It leaves 0 in one case
            // only: the seed -2147483563 (minus the first modulus) reseeds
            // with the modulus itself, whose first step is 0; the next draw
            // then reseeds with 1.
            if (seed < 0) __builtin_trap();
        }
    }
    return 0;
}
