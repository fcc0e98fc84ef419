// The LAPACK eigensolvers of the EOF core: DSPEVX on packed storage,
// DSYEVR on full storage for large orders.
//
// Internal linkage on purpose (see common/index.hpp); only eof_core.cpp
// includes it.
#ifndef GEOMODES_EOF_LAPACK_HPP
#define GEOMODES_EOF_LAPACK_HPP

#include <cstddef>

#include "eof/eof_core.h"
#include "eof/work.hpp"

extern "C" {
// LAPACK, Fortran calling convention: the option characters are followed by
// their hidden lengths at the end of the argument list.
void dspevx_(const char* jobz, const char* range, const char* uplo, const int* n, double* ap,
             const double* vl, const double* vu, const int* il, const int* iu, const double* abstol,
             int* m, double* w, double* z, const int* ldz, double* work, int* iwork, int* ifail,
             int* info, std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
             const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);
}

namespace geomodes {
namespace {

// DSYEVR for the driver asked for, or under DRIVER_AUTO from this order.
constexpr int dsyevr_from = 200;
bool use_dsyevr(int driver, int n) {
    return driver == GEOMODES_EOF_DRIVER_DSYEVR ||
           (driver == GEOMODES_EOF_DRIVER_AUTO && n >= dsyevr_from);
}

// The k largest eigenpairs, ascending, in w(1..k) and z, by DSPEVX from
// packed storage. Returns LAPACK's INFO; the arguments were checked, so
// never < 0.
int solve_packed(int n, double* ap, int k, double* w, double* z, int ldz, double* work, int* iwork,
                 int* ifail) {
    const double vl = 0.0, vu = 0.0, abstol = 0.0;
    const int il = n - k + 1, iu = n;
    int found = 0, info = 0;
    dspevx_("V", "I", "L", &n, ap, &vl, &vu, &il, &iu, &abstol, &found, w, z, &ldz, work, iwork,
            ifail, &info, 1, 1, 1);
    return info;
}

// The same by DSYEVR from the lower triangle of a full matrix, LAPACK's
// INFO in *info. Returns GEOMODES_EOF_ERR_NO_MEMORY where its work arrays
// cannot be had, else GEOMODES_EOF_SUCCESS.
int solve_full(int n, double* a, int lda, int k, double* w, double* z, int ldz, int* info) {
    const double vl = 0.0, vu = 0.0, abstol = 0.0;
    const int il = n - k + 1, iu = n;
    int found = 0, liwork = -1, lwork = -1, iquery = 0;
    double query = 0.0;
    dsyevr_("V", "I", "L", &n, a, &lda, &vl, &vu, &il, &iu, &abstol, &found, w, z, &ldz, nullptr,
            &query, &lwork, &iquery, &liwork, info, 1, 1, 1);
    lwork = int(query);
    liwork = iquery;
    Work work;
    double* rwork = work.get<double>(std::size_t(lwork > 1 ? lwork : 1));
    int* iwork = work.get<int>(std::size_t(liwork > 1 ? liwork : 1));
    int* isuppz = work.get<int>(2 * std::size_t(n > 1 ? n : 1));
    if (work.failed()) return work.release(GEOMODES_EOF_ERR_NO_MEMORY);
    dsyevr_("V", "I", "L", &n, a, &lda, &vl, &vu, &il, &iu, &abstol, &found, w, z, &ldz, isuppz,
            rwork, &lwork, iwork, &liwork, info, 1, 1, 1);
    return work.release(GEOMODES_EOF_SUCCESS);
}

} // namespace
} // namespace geomodes

#endif
