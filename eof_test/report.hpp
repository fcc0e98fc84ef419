// The consistency report: G, H and SS, each followed by an operator pause.
#ifndef GEOMODES_EOF_TEST_REPORT_HPP
#define GEOMODES_EOF_TEST_REPORT_HPP

#include <cstdio>
#include <string>

namespace geomodes {

// One value right-aligned in 8 characters with the given decimals, or 8
// asterisks when it does not fit.
std::string format_field(double value, int decimals);

// Writes 14 values a line (a line break after every 14th), each by
// format_field: 112 characters a full line, nothing ahead of the first field.
void print_fields(std::FILE* out, const double* values, int count, int decimals);

// The operator pause: banner, prompt, then an answer from a terminal or
// socket, or signal 15 otherwise. Returns when the run goes on; ends the
// program (status 0) when the operator stops it.
void operator_pause();

// True when the answer typed at the prompt lets the run go on.
bool answer_goes_on(const char* answer, int length);

struct ReportInputs {
    int nx, nt, nmodes;
    const double* eigenvectors; // (nx, nmodes)
    const double* princomp;     // (nt, nmodes)
    const double* data;         // (nx, nt)
    float* ss;                  // (nx, nx), filled here
};

// Prints G, H and the leading block of SS, with a pause after each.
void consistency_report(const ReportInputs& in);

} // namespace geomodes

#endif
