// Total variance: the trace of the matrix the solver decomposes.
#include "eof/eof.h"

#include "eof/factor.hpp"
#include "eof/products.hpp"

extern "C" void deoftotvar_(const double* data, const int* nx, const int* nt, double* totvar,
                            const int* switched, const int* icovcor, const int* /*icov*/,
                            const int* icor) {
    using namespace geomodes;
    const bool sw = (*switched & 1) != 0;
    if (*icovcor == *icor) {
        // The order of the matrix, through single precision like the factor.
        *totvar = static_cast<double>(static_cast<float>(sw ? *nt : *nx));
        return;
    }
    DirectSource src{data, std::size_t(*nx > 0 ? *nx : 0)};
    *totvar = total_variance(detect_isa(), src, *nx, *nt, covariance_factor(sw ? *nx : *nt));
}
