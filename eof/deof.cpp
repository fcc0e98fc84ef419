// The EOF solver.
#include "eof/eof.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "common/console.hpp"
#include "common/index.hpp"

extern "C" {
// LAPACK, Fortran calling convention: the three option characters are
// followed by their hidden lengths at the end of the argument list.
void dspevx_(const char* jobz, const char* range, const char* uplo, const int* n, double* ap,
             const double* vl, const double* vu, const int* il, const int* iu, const double* abstol,
             int* m, double* w, double* z, const int* ldz, double* work, int* iwork, int* ifail,
             int* info, std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);

// LAPACK's error handler, replaced as LAPACK documents: the reference
// version stops the program before DSPEVX can return INFO < 0. This one
// returns quietly so that deof_ reports the illegal argument itself.
void xerbla_(const char* /*srname*/, const int* /*info*/, std::size_t /*srname_len*/) {}
}

namespace geomodes {
namespace {

// Prints up to three leading elements of a double array after a label.
void print_head(const char* label, const double* v, int count) {
    if (count >= 3)
        free_line(stdout, label, v[0], v[1], v[2]);
    else if (count == 2)
        free_line(stdout, label, v[0], v[1]);
    else if (count == 1)
        free_line(stdout, label, v[0]);
    else
        free_line(stdout, label);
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
    free_line(stdout,
              switched ? "deof: Working in switched mode" : "deof: Working in unswitched mode");

    if (n > ldv) {
        free_line(stderr, "Error!  EOF routine must be supplied ");
        free_line(stderr, "with enough workspace; passed parameter");
        free_line(stderr, "iminnxnt must be at least ", n);
        free_line(stderr, "Passed value was iminnxnt=", ldv);
        stop_eof("eof near line 145");
    }
    if (nm > n) {
        free_line(stderr, "Error! EOF routine called requesting more");
        free_line(stderr, "modes than exist!  Request=", nm, " exist=", n);
        stop_eof("eof near line 170");
    }

    const int icov = 0, icor = 1;
    deofcovcor_(data, nx, nt, icovcor, &icov, &icor, spacked, &switched, iminnxnt);

    for (int m = 1; m <= nm; ++m) {
        evals[m - 1] = 0.0;
        double* z = evecs + at(1, m, ldv);
        for (int i = 0; i < ldv; ++i)
            z[i] = 0.0;
    }

    // At most three elements, and never more than the matrix has (none when
    // nt = 0 leaves an empty switched problem).
    const std::size_t packed = packed_size(n);
    print_head("about to call dspevx, spacked=", spacked, packed < 3 ? int(packed) : 3);

    const double vl = 0.0, vu = 0.0, abstol = 0.0;
    const int il = n - nm + 1, iu = n;
    int found = 0, info = 0;
    dspevx_("V", "I", "L", &n, spacked, &vl, &vu, &il, &iu, &abstol, &found, evals, evecs, iminnxnt,
            rlawork, ilawork, ifail, &info, 1, 1, 1);

    if (info < 0) {
        free_line(stderr, "LAPACK error: argument ", -info, " had illegal value");
        stop_eof("eof near line 167");
    }
    if (info > 0) {
        free_line(stderr, "LAPACK error: ", info, "eigenvectors failed to converge!");
        free_line(stderr, "Consult the LAPACK docs!");
        stop_eof("eof near line 172");
    }

    for (int i = 1; i <= nm; ++i) {
        if (evals[i - 1] <= 0.0) {
            free_line(stderr, "Error! LAPACK routine returned");
            free_line(stderr, "eigenvalue <= 0!! ", i, evals[i - 1]);
            for (int m = 1; m <= nm; ++m)
                free_line(stdout, m, evals[m - 1]);
            free_line(stderr, "Note: This often means you are asking");
            free_line(stderr, "for more modes than the data supports.");
            free_line(stderr, "Try reducing the number of requested");
            free_line(stderr, "modes.");
            stop_eof("eof near line 197");
        }
    }

    deofpcs_(data, nx, nt, nmodes, iminnxnt, imaxnxnt, evecs, &switched, tentpcs);

    // Outputs in descending order: mode j comes from ascending slot m.
    const int ldt = *imaxnxnt;
    for (int m = 1; m <= nm; ++m) {
        const int j = nm + 1 - m;
        double* pattern = eigenvectors + at(1, j, n_x);
        double* pc = princomp + at(1, j, n_t);
        const double* tent = tentpcs + at(1, m, ldt);
        const double* z = evecs + at(1, m, ldv);
        if (switched) {
            const double root = std::sqrt(evals[m - 1]);
            const double r = 1.0 / root;
            for (int i = 0; i < n_x; ++i)
                pattern[i] = tent[i] * r;
            for (int t = 0; t < n_t; ++t)
                pc[t] = z[t] * root;
        } else {
            for (int i = 0; i < n_x; ++i)
                pattern[i] = z[i];
            for (int t = 0; t < n_t; ++t)
                pc[t] = tent[t];
        }
    }

    // Remove the weights from the patterns, then normalise them.
    for (int j = 1; j <= nm && !unit_weights; ++j) {
        double* pattern = eigenvectors + at(1, j, n_x);
        for (int i = 0; i < n_x; ++i)
            pattern[i] = sqrootweights[i] == 0.0 ? 0.0 : pattern[i] / sqrootweights[i];
    }
    for (int j = 1; j <= nm; ++j) {
        double* pattern = eigenvectors + at(1, j, n_x);
        double* pc = princomp + at(1, j, n_t);
        double ss = 0.0;
        for (int i = 0; i < n_x; ++i)
            ss += pattern[i] * pattern[i];
        const double s = std::sqrt(ss);
        for (int i = 0; i < n_x; ++i)
            pattern[i] = pattern[i] / s;
        for (int t = 0; t < n_t; ++t)
            pc[t] = pc[t] * s;
    }

    double totvar = 0.0;
    deoftotvar_(data, nx, nt, &totvar, &switched, icovcor, &icov, &icor);

    double running = 0.0;
    for (int j = 1; j <= nm; ++j) {
        const double ev = evals[nm - j];
        eigenvalues[j - 1] = ev;
        variance[j - 1] = (ev / totvar) * 100.0;
        running = running + variance[j - 1];
        cumvariance[j - 1] = running;
        free_line(stdout, totvar, variance[j - 1], running);
    }

    free_line(stdout, "deof done: returning");
}
