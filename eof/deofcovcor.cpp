// Covariance or correlation matrix in packed lower-triangular storage.
#include "eof/eof.h"

#include "common/console.hpp"
#include "common/index.hpp"
#include "eof/factor.hpp"
#include "eof/products.hpp"

// The raw sums S(p, q) accumulate straight in spacked, one block of summed
// terms after another, so no work storage is needed. Without panel buffers
// the switched sums take the dot tiles: they agree with the core's to
// rounding, not bit for bit.
extern "C" void deofcovcor_(const double* data, const int* nx, const int* nt, const int* icovcor,
                            const int* icov, const int* /*icor*/, double* spacked,
                            const int* switched, const int* /*iminnxnt*/) {
    using namespace geomodes;
    if (*nx < 2) {
        free_line(stderr, "deofcovcor: error: nx too small!! nx=", *nx);
        stop_run("", -1);
    }
    const bool sw = (*switched & 1) != 0;
    const int n = sw ? *nt : *nx;
    const std::size_t size = packed_size(n);
    for (std::size_t i = 0; i < size; ++i)
        spacked[i] = 0.0;
    DirectSource src{data, std::size_t(*nx)};
    products(detect_isa(), src, *nx, *nt, sw, PackedLower{spacked, n});
    finish_matrix(PackedLower{spacked, n}, n, *icovcor == *icov, covariance_factor(sw ? *nx : *nt));
}
