/* Links only the EEMD object modules into a C program and calls every
 * routine by its link name. Exit status 0 when all checks hold. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "eemd/eemd.h"

/* Calls the EEMD routines from C in one run: the generator, the normal deviates, the extrema and
   spline helpers, the line fit and then a small whole decomposition, against hand-worked values or
   bounds. check() counts a failure and goes on, so one run can report several, and main turns the
   count into the exit status. The ran2_ check must stay the first draw of the process, since its
   expected value holds for the start state alone. */
static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    /* A fresh process: a positive first seed draws from the start state
     * (empty table, idum2 = 123456789), so it takes slot 1, which holds 0. */
    int seed = 3471;
    const int64_t s1 = 40014LL * 3471 % 2147483563LL;
    const int64_t d2 = 40692LL * 123456789 % 2147483399LL;
    /* d2 is 739987727, so 0 - d2 falls below 1 and wraps to 1407495835, a draw near 0.655. */
    const int64_t iy = 0 - d2 + 2147483562LL;
    const float first = ran2_(&seed);
    check(seed == (int)s1, "ran2_ seed after the first draw");
    /* 2147483520 is the float nearest to the modulus 2147483563. */
    check(first == (1.0f / 2147483520.0f) * (float)iy, "ran2_ first value from the start state");

    const float g = gasdev_(&seed);
    check(fabsf(g) < 6.6f, "gasdev_ bound");

    int n = 7, up_count = 0, lo_count = 0;
    const float x[7] = {0, 1, 0, 2, 0, 3, 0};
    float up[7], lo[7];
    /* Maxima at 2, 4 and 6 and minima at 3 and 5, each with the two ends: 5 and 4. The line
       through (2, 1) and (4, 2) gives 0.5 at 1, and the one through (4, 2) and (6, 3) gives 3.5 at
       7. */
    min_max_(&n, x, up, lo, &up_count, &lo_count);
    check(up_count == 5 && lo_count == 4, "min_max_ counts");
    check(up[0] == 0.5f && up[6] == 3.5f, "min_max_ extrapolated upper ends");
    endmax_(&n, up, &up_count);
    endmin_(&n, lo, &lo_count);
    check(up[0] == 0.5f && lo[0] == 0.0f, "endmax_/endmin_ leave settled ends");

    float hat[5] = {0, 1e31f, 1, 1e31f, 0};
    int five = 5, three = 3;
    /* 1e31f marks the samples to fill in. At 2 the chord gives 0.5 and the curvature term 4 *
       0.28125 / 6 = 0.1875. */
    natural_spline_(hat, &five, &three);
    check(hat[1] == 0.6875f && hat[3] == 0.6875f, "natural_spline_ on knots 1, 3, 5");
    const int pos[3] = {1, 3, 5};
    const float val[3] = {0, 1, 0};
    float y2[3];
    const float ignored = 0;
    /* End slopes of 0 go in, yet natural ends are expected: clamped to those slopes, the second
       derivatives would be 1.5, -1.5, 1.5. */
    spline_(pos, val, &three, &ignored, &ignored, y2);
    check(y2[0] == 0 && y2[1] == -0.75f && y2[2] == 0, "spline_ second derivatives");

    float line[10], trend[10], spread = -1;
    int ten = 10;
    for (int i = 0; i < 10; ++i)
        line[i] = 2.0f * (float)i - 3.0f;
    standev_(&ten, line, trend, &spread);
    check(fabsf(spread) < 1e-5f, "standev_ of a straight line");

    enum { len = 64, m = 3 };
    float series[len], modes[len * (m + 2)];
    int length = len, mode_count = m, trials = 5, eseed = -17;
    const float ratio = 0.2f;
    for (int i = 0; i < len; ++i)
        series[i] = sinf(0.3f * (float)i) + 0.01f * (float)i;
    eemd_(&length, series, &ratio, &trials, &mode_count, &eseed, modes);
    check(eseed > 0, "eemd_ advanced the seed");
    for (int i = 0; i < len; ++i) {
        float sum = 0;
        for (int c = 1; c < m + 2; ++c)
            sum += modes[c * len + i];
        if (fabsf(sum - modes[i]) > 1e-4f) {
            check(0, "eemd_ rows add up to column 1");
            break;
        }
    }
    if (failures == 0) printf("C link test passed\n");
    return failures == 0 ? 0 : 1;
}
