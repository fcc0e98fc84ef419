// The noise generator on a given state: RAN2_ and GASDEV_ with the
// process-wide state, and the EEMD core with a caller-owned one.
//
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_EEMD_NOISE_HPP
#define GEOMODES_EEMD_NOISE_HPP

#include <bit>
#include <cstdint>
#include <math.h>

#include "eemd/eemd_core.h"

namespace geomodes {
namespace {

// Two multiplicative congruential generators (L'Ecuyer), combined through a
// Bays-Durham shuffle table. Schrage's factorisation keeps every product in
// 32-bit signed range.
namespace ran2_constants {
constexpr int im1 = 2147483563, ia1 = 40014, iq1 = 53668, ir1 = 12211;
constexpr int im2 = 2147483399, ia2 = 40692, iq2 = 52774, ir2 = 3791;
constexpr int imm1 = im1 - 1;
constexpr int ntab = 32;
constexpr int ndiv = 1 + imm1 / ntab;
constexpr float am = std::bit_cast<float>(std::uint32_t{0x30000001});   // 1/im1 as a float
constexpr float rnmx = std::bit_cast<float>(std::uint32_t{0x3F7FFFFE}); // 1 - 1.2e-7
static_assert(ndiv == 67108862);
static_assert(sizeof(geomodes_noise::iv) / sizeof(int) == ntab);
} // namespace ran2_constants

// The state at program start. A positive first seed draws from it as it
// is, so it is part of the generator's results.
constexpr geomodes_noise noise_at_start(int seed) {
    geomodes_noise s{};
    s.seed = seed;
    s.idum2 = 123456789;
    return s;
}

inline int ran2_first_step(int s) {
    using namespace ran2_constants;
    const int k = s / iq1;
    s = ia1 * (s - k * iq1) - k * ir1;
    return s < 0 ? s + im1 : s;
}

inline int ran2_second_step(int s) {
    using namespace ran2_constants;
    const int k = s / iq2;
    s = ia2 * (s - k * iq2) - k * ir2;
    return s < 0 ? s + im2 : s;
}

// One uniform deviate; seed may be state.seed itself. Only idum2, iy and iv
// of state are used.
inline float ran2_draw(int& seed, geomodes_noise& state) {
    using namespace ran2_constants;
    int s = seed;
    int* const iv = state.iv;
    if (s <= 0) {
        // -s would overflow for -2147483648; like 0, it seeds with 1.
        s = (s < 0 && s != INT32_MIN) ? -s : 1;
        state.idum2 = s;
        for (int j = ntab + 8; j >= 1; --j) {
            s = ran2_first_step(s);
            if (j <= ntab) iv[j - 1] = s;
        }
        state.iy = iv[0];
    }
    s = ran2_first_step(s);
    state.idum2 = ran2_second_step(state.idum2);
    const int j = state.iy / ndiv; // 0-based slot
    state.iy = iv[j] - state.idum2;
    iv[j] = s;
    if (state.iy < 1) state.iy += imm1;
    seed = s;
    const float r = am * static_cast<float>(state.iy);
    return r < rnmx ? r : rnmx;
}

inline float gasdev_draw(int& seed, geomodes_noise& state) {
    const float u1 = ran2_draw(seed, state);
    const float u2 = ran2_draw(seed, state);
    // Single-precision library functions on purpose: the double versions
    // would round differently.
    return sqrtf(-2.0f * logf(u1)) * cosf(6.2831855f * u2);
}

} // namespace
} // namespace geomodes

#endif
