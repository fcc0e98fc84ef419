// Calls deof_ in a child process with arrays sized as the analysis program
// sizes them.
#ifndef GEOMODES_TESTS_DEOF_RUNNER_HPP
#define GEOMODES_TESTS_DEOF_RUNNER_HPP

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "eof/eof.h"
#include "support/child.hpp"
#include "support/text.hpp"

namespace geomodes::testing {

struct Call {
    // These go to deof_ unchanged, so a case may pass zero or negative sizes, or an iminnxnt
    // smaller than the problem needs.
    int nx, nt, nmodes, iminnxnt;
    double (*value)(int i, int t); // data(i, t), 0-based
};

// deof_ on covariance, unit weights.
inline Outcome run_deof(const Call& c) {
    // The child process keeps the test running when deof_ stops its own process, and lets the stop
    // be examined as an Outcome.
    return run_captured([&] {
        const int icovcor = 0, imaxnxnt = std::max(c.nx, c.nt) + 1;
        // Sizes are raised to at least 1 for the allocations alone; deof_ still sees the values in
        // c.
        const int nm = std::max(c.nmodes, 1), ld = std::max(c.iminnxnt, 1);
        const std::size_t nx = std::max(c.nx, 1), nt = std::max(c.nt, 1);
        std::vector<double> data(nx * nt);
        // The loops run over c's own sizes, so an empty problem fills nothing.
        for (int t = 0; t < c.nt; ++t)
            for (int i = 0; i < c.nx; ++i)
                data[i + t * nx] = c.value(i, t);
        std::vector<double> w(nx, 1.0), eigenvalues(nm), eigenvectors(nx * nm), princomp(nt * nm),
            variance(nm), cumvariance(nm), spacked(ld * (ld + 1) / 2), evals(ld), evecs(ld * nm),
            rlawork(8 * ld), tentpcs(imaxnxnt * nm);
        std::vector<int> ilawork(5 * ld), ifail(ld);
        deof_(data.data(), &c.nx, &c.nt, &c.nmodes, &icovcor, eigenvalues.data(),
              eigenvectors.data(), princomp.data(), variance.data(), cumvariance.data(),
              &c.iminnxnt, &imaxnxnt, spacked.data(), evals.data(), evecs.data(), rlawork.data(),
              ilawork.data(), ifail.data(), tentpcs.data(), w.data());
    });
}

} // namespace geomodes::testing

#endif
