/* Calls the installed EEMD core from C with every argument outside its
 * domain, with noise that reaches the marker range and with too little
 * address space for its work storage. Each call must return its documented
 * status and leave the program running; exit status 0 when all hold. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "eemd/eemd_core.h"

enum { n_ok = 64, m_ok = 3 };

static int failures = 0;

static void expect(int got, int want, const char* what) {
    if (got != want) {
        fprintf(stderr, "FAILED: %s: status %d, expected %d\n", what, got, want);
        ++failures;
    }
}

/* Leaves the address space in use now plus headroom bytes. */
static int limit_address_space(size_t headroom) {
    unsigned long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == NULL) return -1;
    const int items = fscanf(f, "%lu", &pages);
    fclose(f);
    if (items != 1) return -1;
    struct rlimit limit;
    limit.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + headroom;
    limit.rlim_max = RLIM_INFINITY;
    return setrlimit(RLIMIT_AS, &limit);
}

int main(void) {
    float x[n_ok], modes[n_ok * (m_ok + 2)];
    geomodes_noise noise;
    for (int i = 0; i < n_ok; ++i)
        x[i] = sinf(0.3f * (float)i);
    geomodes_noise_init(&noise, -5);

    expect(geomodes_eemd(x, 1, 0.2f, 4, m_ok, &noise, modes), GEOMODES_EEMD_ERR_LENGTH, "n = 1");
    expect(geomodes_eemd(x, -3, 0.2f, 4, m_ok, &noise, modes), GEOMODES_EEMD_ERR_LENGTH, "n < 0");
    expect(geomodes_eemd(NULL, n_ok, 0.2f, 4, m_ok, &noise, modes), GEOMODES_EEMD_ERR_NULL,
           "series NULL");
    expect(geomodes_eemd(x, n_ok, 0.2f, 4, m_ok, &noise, NULL), GEOMODES_EEMD_ERR_NULL,
           "modes NULL");
    expect(geomodes_eemd(x, n_ok, 0.2f, 4, m_ok, NULL, modes), GEOMODES_EEMD_ERR_NULL,
           "noise NULL with noise");
    expect(geomodes_eemd(x, n_ok, -0.5f, 4, m_ok, &noise, modes), GEOMODES_EEMD_ERR_NOISE_RATIO,
           "noise_ratio < 0");
    expect(geomodes_eemd(x, n_ok, (float)INFINITY, 4, m_ok, &noise, modes),
           GEOMODES_EEMD_ERR_NOISE_RATIO, "noise_ratio infinite");
    expect(geomodes_eemd(x, n_ok, (float)NAN, 4, m_ok, &noise, modes),
           GEOMODES_EEMD_ERR_NOISE_RATIO, "noise_ratio NaN");
    expect(geomodes_eemd(x, n_ok, 0.2f, 0, m_ok, &noise, modes), GEOMODES_EEMD_ERR_ENSEMBLE,
           "ensemble_size 0");
    expect(geomodes_eemd(x, n_ok, 0.2f, 4, -1, &noise, modes), GEOMODES_EEMD_ERR_MODE_COUNT,
           "mode_count < 0");
    const float bad_samples[] = {(float)NAN, (float)INFINITY, -(float)INFINITY, 1.0e30f};
    for (int b = 0; b < 4; ++b) {
        const float kept = x[7];
        x[7] = bad_samples[b];
        expect(geomodes_eemd(x, n_ok, 0.2f, 4, m_ok, &noise, modes), GEOMODES_EEMD_ERR_SAMPLE,
               "a sample NaN, infinite or a marker");
        x[7] = kept;
    }

    /* Noise with an amplitude far beyond the marker: status 1, NaN modes. */
    expect(geomodes_eemd(x, n_ok, 1.0e31f, 2, m_ok, &noise, modes), GEOMODES_EEMD_ERR_NOISY_SAMPLE,
           "noisy sample in the marker range");
    if (!isnan(modes[0]) || !isnan(modes[n_ok * (m_ok + 2) - 1])) {
        fprintf(stderr, "FAILED: modes not NaN after a noisy sample in the marker range\n");
        ++failures;
    }

    /* Work storage for 8M samples with 32 MiB of address space to spare. */
    const int n_big = 8 << 20;
    float* big = calloc((size_t)n_big, sizeof(float));
    float* big_modes = malloc((size_t)n_big * 2 * sizeof(float));
    if (big == NULL || big_modes == NULL || limit_address_space((size_t)32 << 20) != 0) {
        fprintf(stderr, "FAILED: could not set up the allocation failure\n");
        return 1;
    }
    expect(geomodes_eemd(big, n_big, 0.2f, 2, 0, &noise, big_modes), GEOMODES_EEMD_ERR_NO_MEMORY,
           "work storage beyond the address-space limit");

    /* Still running, and still decomposing. */
    expect(geomodes_eemd(x, n_ok, 0.2f, 4, m_ok, &noise, modes), GEOMODES_EEMD_SUCCESS,
           "a valid call after all the others");
    free(big_modes);
    free(big);
    if (failures == 0) printf("eemd core statuses: ok\n");
    return failures == 0 ? 0 : 1;
}
