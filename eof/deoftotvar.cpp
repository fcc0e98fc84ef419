// Total variance: the trace of the matrix the solver decomposes.
#include "eof/eof.h"

#include "eof/factor.hpp"
#include "common/index.hpp"
#include "eof/kernels.hpp"

extern "C" void deoftotvar_(const double* data, const int* nx, const int* nt, double* totvar,
                            const int* switched, const int* icovcor, const int* /*icov*/,
                            const int* icor) {
    using geomodes::at;
    const bool sw = (*switched & 1) != 0;
    if (*icovcor == *icor) {
        // The order of the matrix, through single precision like the factor.
        *totvar = static_cast<double>(static_cast<float>(sw ? *nt : *nx));
        return;
    }
    const double f = geomodes::covariance_factor(sw ? *nx : *nt);
    const geomodes::Isa isa = geomodes::detect_isa();
    const std::size_t len = *nx > 0 ? std::size_t(*nx) : 0;
    double total = 0.0;
    for (int t = 1; t <= *nt; ++t) {
        const double s = geomodes::sum_squares(isa, data + at(1, t, *nx), len);
        total += s * f;
    }
    *totvar = total;
}
