// Natural cubic spline envelopes through the knots of a marked array.
#include "eemd/eemd.h"

#include "eemd/envelope.hpp"

// Solves for a natural spline's second derivatives, or runs the whole envelope in place over a
// marked array. Both entry points borrow scratch arrays for one call and leave the arithmetic to
// the geomodes helpers. The end slopes passed in are ignored.
extern "C" void spline_(const int* knot_pos, const float* knot_val, const int* knot_count,
                        const float* /*slope_first*/, const float* /*slope_last*/,
                        float* second_deriv) {
    const int k = *knot_count;
    if (k <= 0) return;
    float* u = geomodes::work_array<float>(k);
    geomodes::second_derivatives(knot_pos, knot_val, k, second_deriv, u);
    std::free(u);
}

extern "C" void natural_spline_(float* envelope, const int* length, const int* knot_count) {
    const int n = *length;
    // Knots can't outnumber samples, so the smaller figure sizes all four arrays. Below two there
    // is no segment to draw.
    const int cap = n < *knot_count ? n : *knot_count;
    if (cap < 2) return;
    const std::size_t extent = std::size_t(cap);
    const geomodes::SplineWork work{
        geomodes::work_array<int>(extent), geomodes::work_array<float>(extent),
        geomodes::work_array<float>(extent), geomodes::work_array<float>(extent)};
    geomodes::natural_spline_with(envelope, n, *knot_count, work);
    std::free(work.u);
    std::free(work.y2);
    std::free(work.val);
    std::free(work.pos);
}
