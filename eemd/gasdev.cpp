// Uniform and normal deviates from one process-wide generator.
#include "eemd/eemd.h"

#include <bit>
#include <cstdint>
#include <math.h>

namespace {

// Two multiplicative congruential generators (L'Ecuyer), combined through a
// Bays-Durham shuffle table. Schrage's factorisation keeps every product in
// 32-bit signed range.
constexpr int im1 = 2147483563, ia1 = 40014, iq1 = 53668, ir1 = 12211;
constexpr int im2 = 2147483399, ia2 = 40692, iq2 = 52774, ir2 = 3791;
constexpr int imm1 = im1 - 1;
constexpr int ntab = 32;
constexpr int ndiv = 1 + imm1 / ntab;
constexpr float am = std::bit_cast<float>(std::uint32_t{0x30000001});   // 1/im1 as a float
constexpr float rnmx = std::bit_cast<float>(std::uint32_t{0x3F7FFFFE}); // 1 - 1.2e-7
static_assert(ndiv == 67108862);

// The state lives for the whole process and is shared by every caller:
// draws must not run concurrently.
int iv[ntab] = {};
int iy = 0;
int idum2 = 123456789;

int first_step(int s) {
    const int k = s / iq1;
    s = ia1 * (s - k * iq1) - k * ir1;
    return s < 0 ? s + im1 : s;
}

int second_step(int s) {
    const int k = s / iq2;
    s = ia2 * (s - k * iq2) - k * ir2;
    return s < 0 ? s + im2 : s;
}

} // namespace

extern "C" float ran2_(int* seed) {
    int s = *seed;
    if (s <= 0) {
        // -s would overflow for -2147483648; like 0, it seeds with 1.
        s = (s < 0 && s != INT32_MIN) ? -s : 1;
        idum2 = s;
        for (int j = ntab + 8; j >= 1; --j) {
            s = first_step(s);
            if (j <= ntab) iv[j - 1] = s;
        }
        iy = iv[0];
    }
    s = first_step(s);
    idum2 = second_step(idum2);
    const int j = iy / ndiv; // 0-based slot
    iy = iv[j] - idum2;
    iv[j] = s;
    if (iy < 1) iy += imm1;
    *seed = s;
    const float r = am * static_cast<float>(iy);
    return r < rnmx ? r : rnmx;
}

extern "C" float gasdev_(int* seed) {
    const float u1 = ran2_(seed);
    const float u2 = ran2_(seed);
    // Single-precision library functions on purpose: the double versions
    // would round differently.
    return sqrtf(-2.0f * logf(u1)) * cosf(6.2831855f * u2);
}
