/* Linked against the installed libraries: the EOF core returns the
 * documented status for each bad argument, and this process carries on.
 * Prints "eof core statuses: ok" and exits 0 when every status is right. */
#include <stdio.h>

#include <eof/eof_core.h>

/* N in the case names is the smaller of the two sizes, here 4, so asking for 5 modes is one too
   many. */
enum { NX = 6, NT = 4 };

/* One call of geomodes_eof and the status it must return. A nonzero null_data passes NULL in place
   of the data array; the other integers go through unchanged. */
struct call {
    const char *name;
    int nx, nt, lddata, nmodes, icovcor, center, scaling, driver, nthreads, ldvec, ldpc;
    int null_data;
    int status;
};

int main(void) {
    /* Most rows change one argument of the valid first row. Where a size shrinks, nmodes follows
       it: nt = -1 comes with nmodes = -1, so that the count does not exceed N. The last row has
       two faults at once and fixes which is reported first. */
    static const struct call calls[] = {
        {"valid", NX, NT, NX, 2, 0, 0, 0, 0, 1, NX, NT, 0, GEOMODES_EOF_SUCCESS},
        {"nmodes > N", NX, NT, NX, 5, 0, 0, 0, 0, 1, NX, NT, 0, GEOMODES_EOF_ERR_TOO_MANY_MODES},
        {"nx < 2", 1, NT, NX, 1, 0, 0, 0, 0, 1, NX, NT, 0, GEOMODES_EOF_ERR_TOO_FEW_POINTS},
        {"N < 0", NX, -1, NX, -1, 0, 0, 0, 0, 1, NX, NT, 0, GEOMODES_EOF_ERR_NEGATIVE_ORDER},
        {"nmodes < 1", NX, NT, NX, 0, 0, 0, 0, 0, 1, NX, NT, 0, GEOMODES_EOF_ERR_NO_MODES},
        {"icovcor", NX, NT, NX, 2, 2, 0, 0, 0, 1, NX, NT, 0, GEOMODES_EOF_ERR_ICOVCOR},
        {"lddata", NX, NT, NX - 1, 2, 0, 0, 0, 0, 1, NX, NT, 0, GEOMODES_EOF_ERR_LDDATA},
        {"ldvec", NX, NT, NX, 2, 0, 0, 0, 0, 1, NX - 1, NT, 0, GEOMODES_EOF_ERR_LDVEC},
        {"ldpc", NX, NT, NX, 2, 0, 0, 0, 0, 1, NX, NT - 1, 0, GEOMODES_EOF_ERR_LDPC},
        {"null data", NX, NT, NX, 2, 0, 0, 0, 0, 1, NX, NT, 1, GEOMODES_EOF_ERR_NULL},
        {"nthreads", NX, NT, NX, 2, 0, 0, 0, 0, -1, NX, NT, 0, GEOMODES_EOF_ERR_THREADS},
        {"center", NX, NT, NX, 2, 0, 2, 0, 0, 1, NX, NT, 0, GEOMODES_EOF_ERR_OPTION},
        {"scaling", NX, NT, NX, 2, 0, 0, 2, 0, 1, NX, NT, 0, GEOMODES_EOF_ERR_OPTION},
        {"driver", NX, NT, NX, 2, 0, 0, 0, 3, 1, NX, NT, 0, GEOMODES_EOF_ERR_OPTION},
        {"nmodes < 1 before icovcor", NX, NT, NX, 0, 7, 0, 0, 0, 1, NX, NT, 0,
         GEOMODES_EOF_ERR_NO_MODES},
    };
    /* The arrays have room for 8 modes, more than the 5 that the largest request names. */
    double data[NX * NT], values[8], patterns[NX * 8], pcs[NT * 8], work[256];
    int iwork[64], i, failures = 0, detail = 0;
    for (i = 0; i < NX * NT; ++i)
        data[i] = (double)((i * 7) % 11) - 0.25 * i;

    for (i = 0; i < (int)(sizeof calls / sizeof calls[0]); ++i) {
        const struct call *c = &calls[i];
        const int status = geomodes_eof(c->null_data ? NULL : data, c->nx, c->nt, c->lddata,
                                        c->nmodes, c->icovcor, c->center, NULL, c->scaling,
                                        c->driver, c->nthreads, values, patterns, c->ldvec, pcs,
                                        c->ldpc, NULL, NULL, NULL, NULL, NULL, NULL);
        /* A mismatch is counted and the loop goes on, so one run shows all the wrong statuses. */
        if (status != c->status) {
            printf("geomodes_eof, %s: status %d, expected %d\n", c->name, status, c->status);
            ++failures;
        }
    }

    /* The two checks of the caller's workspace. */
    if (geomodes_deof_ws(data, NX, NT, 2, 0, values, patterns, pcs, work, work + 8, 3, NX,
                         work + 16, work + 32, work + 48, work + 80, iwork, iwork + 32,
                         work + 128, NULL, 1, NULL, NULL, &detail) != GEOMODES_EOF_ERR_WORKSPACE) {
        /* The call passes 3 for iminnxnt while N is min(6, 4) = 4. */
        puts("geomodes_deof_ws: iminnxnt < N not reported");
        ++failures;
    }
    /* With nt = 0, N is 0, so iminnxnt = 0 is not below N and the previous check does not apply;
       only the demand for at least 1 is broken. nmodes = 0 likewise stays within N. */
    if (geomodes_deof_ws(data, NX, 0, 0, 0, values, patterns, pcs, work, work + 8, 0, NX,
                         work + 16, work + 32, work + 48, work + 80, iwork, iwork + 32,
                         work + 128, NULL, 1, NULL, NULL, &detail) != GEOMODES_EOF_ERR_LDZ) {
        puts("geomodes_deof_ws: iminnxnt < 1 not reported");
        ++failures;
    }

    /* The line is printed only when the table and both workspace calls agree, and the exit status
       says the same. */
    if (failures == 0) puts("eof core statuses: ok");
    return failures == 0 ? 0 : 1;
}
