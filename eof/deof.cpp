// The EOF solver.
#include "eof/eof.h"

#include "eof/eof_core.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "common/console.hpp"
#include "common/index.hpp"
#include "eof/progress.hpp"

namespace geomodes {
namespace {

void print_line(const char* line, void* /*context*/) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
}

// Prints up to three leading elements of a double array after a label.
void print_head(const char* label, const double* v, int count) {
    char line[160];
    head_line(line, label, v, std::size_t(count));
    print_line(line, nullptr);
}

[[noreturn]] void stop_eof(const char* stop_text) {
    stop_run(stop_text, eof_error_status);
}

} // namespace
} // namespace geomodes

extern "C" void deof_(double* data, const int* nx, const int* nt, const int* nmodes,
                      const int* icovcor, double* eigenvalues, double* eigenvectors,
                      double* princomp, double* variance, double* cumvariance, const int* iminnxnt,
                      const int* imaxnxnt, double* spacked, double* evals, double* evecs,
                      double* rlawork, int* ilawork, int* ifail, double* tentpcs,
                      const double* sqrootweights) {
    using namespace geomodes;
    const int n_x = *nx, n_t = *nt, nm = *nmodes, ldv = *iminnxnt;

    print_head("sqrootweights:", sqrootweights, n_x);

    // Multiplying by a weight of exactly 1.0 changes no value, so unit
    // weights (the usual case) skip the pass over the data.
    bool unit_weights = true;
    for (int i = 0; i < n_x && unit_weights; ++i)
        unit_weights = sqrootweights[i] == 1.0;
    if (!unit_weights) {
        for (int t = 1; t <= n_t; ++t) {
            double* x = data + at(1, t, n_x);
            for (int i = 0; i < n_x; ++i)
                x[i] = x[i] * sqrootweights[i];
        }
    }

    // A tie nx == nt is unswitched.
    const int switched = n_x > n_t ? -1 : 0;
    const int n = switched ? n_t : n_x;
    int detail = 0;
    const int status = geomodes_deof_ws(
        data, n_x, n_t, nm, *icovcor, eigenvalues, eigenvectors, princomp, variance, cumvariance,
        ldv, *imaxnxnt, spacked, evals, evecs, rlawork, ilawork, ifail, tentpcs,
        unit_weights ? nullptr : sqrootweights, 1, print_line, nullptr, &detail);
    if (status == GEOMODES_EOF_SUCCESS) return;
    // The core reports nothing before an argument error; deof_ had said this.
    if (status < 0) free_line(stdout, mode_text(switched != 0));

    const int icov = 0, icor = 1;
    int argument = 0;
    switch (status) {
    case GEOMODES_EOF_ERR_WORKSPACE:
        free_line(stderr, "Error!  EOF routine must be supplied ");
        free_line(stderr, "with enough workspace; passed parameter");
        free_line(stderr, "iminnxnt must be at least ", n);
        free_line(stderr, "Passed value was iminnxnt=", ldv);
        stop_eof("eof near line 145");
    case GEOMODES_EOF_ERR_TOO_MANY_MODES:
        free_line(stderr, "Error! EOF routine called requesting more");
        free_line(stderr, "modes than exist!  Request=", nm, " exist=", n);
        stop_eof("eof near line 170");
    case GEOMODES_EOF_ERR_NEGATIVE_ORDER:
        argument = 4;
        break;
    case GEOMODES_EOF_ERR_NO_MODES:
        argument = 8;
        break;
    case GEOMODES_EOF_ERR_LDZ:
        argument = 14;
        break;
    case GEOMODES_EOF_ERR_ICOVCOR:
        free_line(stderr,
                  "Error! icovcor must be 0 (covariance) or 1 (correlation); icovcor=", *icovcor);
        stop_run("", eof_error_status);
    case GEOMODES_EOF_ERR_NO_CONVERGENCE:
        free_line(stderr, "LAPACK error: ", detail, "eigenvectors failed to converge!");
        free_line(stderr, "Consult the LAPACK docs!");
        stop_eof("eof near line 172");
    case GEOMODES_EOF_ERR_NONPOSITIVE:
        free_line(stderr, "Error! LAPACK routine returned");
        free_line(stderr, "eigenvalue <= 0!! ", detail, evals[detail - 1]);
        for (int m = 1; m <= nm; ++m)
            free_line(stdout, m, evals[m - 1]);
        free_line(stderr, "Note: This often means you are asking");
        free_line(stderr, "for more modes than the data supports.");
        free_line(stderr, "Try reducing the number of requested");
        free_line(stderr, "modes.");
        stop_eof("eof near line 197");
    default:
        break;
    }

    // nx < 2, or an argument DSPEVX would have refused after the matrix was
    // formed and shown: deofcovcor_ stops on the first; the others are
    // reported as DSPEVX's argument errors were.
    deofcovcor_(data, nx, nt, icovcor, &icov, &icor, spacked, &switched, iminnxnt);
    const std::size_t packed = packed_size(n);
    print_head(matrix_label, spacked, packed < 3 ? int(packed) : 3);
    free_line(stderr, "LAPACK error: argument ", argument, " had illegal value");
    stop_eof("eof near line 167");
}
