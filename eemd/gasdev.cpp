// Uniform and normal deviates from one process-wide generator.
#include "eemd/eemd.h"

#include "eemd/noise.hpp"

namespace {

// The state lives for the whole process and is shared by every caller:
// draws must not run concurrently. Its seed field is not used; the callers
// pass their own.
constinit geomodes_noise process_noise = geomodes::noise_at_start(0);

} // namespace

extern "C" float ran2_(int* seed) {
    return geomodes::ran2_draw(*seed, process_noise);
}

extern "C" float gasdev_(int* seed) {
    return geomodes::gasdev_draw(*seed, process_noise);
}
