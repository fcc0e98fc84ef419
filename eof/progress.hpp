// The progress lines of the EOF solver, shared by the core, which hands
// them to its callback, and deof_, which prints the ones that precede an
// argument error itself.
//
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_EOF_PROGRESS_HPP
#define GEOMODES_EOF_PROGRESS_HPP

#include <cstddef>

#include "common/console.hpp"

namespace geomodes {
namespace {

inline const char* mode_text(bool switched) {
    return switched ? "deof: Working in switched mode" : "deof: Working in unswitched mode";
}

constexpr const char* matrix_label = "about to call dspevx, spacked=";

// A label and up to three leading elements of v, as one line in buf.
template <std::size_t N>
void head_line(char (&buf)[N], const char* label, const double* v, std::size_t count) {
    if (count >= 3)
        format_line(buf, label, v[0], v[1], v[2]);
    else if (count == 2)
        format_line(buf, label, v[0], v[1]);
    else if (count == 1)
        format_line(buf, label, v[0]);
    else
        format_line(buf, label);
}

} // namespace
} // namespace geomodes

#endif
