// Knot markers of the EEMD routines, and their work storage.
#ifndef GEOMODES_EEMD_WORK_HPP
#define GEOMODES_EEMD_WORK_HPP

#include "common/work.hpp"

namespace geomodes {
namespace {

// 1.0e31 marks "no knot here"; anything at or above 1.0e30 is read as the marker.
constexpr float knot_marker = 1.0e31f;
constexpr float knot_limit = 1.0e30f;

} // namespace
} // namespace geomodes

#endif
