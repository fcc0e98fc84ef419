#include "eof_test/ss.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/index.hpp"
#include "common/simd.hpp"
#include "eof_test/stop.hpp"

#if GEOMODES_X86_SIMD
#include <immintrin.h>
#endif

// Every kernel below multiplies and then adds in separate instructions and
// sums t in ascending order from 0.0: the values must equal the definition
// bit for bit. -ffp-contract=off keeps the compiler from fusing them; never
// replace the pair by an FMA intrinsic.

namespace geomodes {
namespace {

#if GEOMODES_X86_SIMD
// One element by the definition; used for the tails of the tiled kernels.
float ss_element(const double* data, int nx, int nt, int r, int c) {
    double s = 0.0;
    for (int t = 1; t <= nt; ++t)
        s = s + data[at(r, t, nx)] * data[at(c, t, nx)];
    return static_cast<float>(s);
}

// Copies data into blocks of `width` rows, each block stored as [t][width],
// so that a tile reads one contiguous run. Rows past nx are left out.
void pack_blocks(const double* data, int nx, int nt, int width, double* packed) {
    const int blocks = nx / width;
    for (int b = 0; b < blocks; ++b)
        for (int t = 1; t <= nt; ++t)
            std::memcpy(packed + (std::size_t(b) * nt + std::size_t(t - 1)) * width,
                        data + at(b * width + 1, t, nx), sizeof(double) * std::size_t(width));
}

// Rows of a panel whose packed blocks stay in the level-2 cache while every
// column block passes over them.
constexpr int panel_rows = 1024;

// A tile kernel turns packed rows (mr of them) and packed columns (nr) into
// the mr x nr block of ss whose top-left element is out.
using TileKernel = void (*)(const double* a, const double* b, int nt, float* out, std::size_t ld,
                            bool stream);

template <int MR, int NR>
void form_tiled(const double* data, int nx, int nt, float* ss, TileKernel tile, bool stream) {
    const int row_blocks = nx / MR, col_blocks = nx / NR;
    const std::size_t nx_z = std::size_t(nx), nt_z = std::size_t(nt);
    auto* a = allocate_array<double>(std::size_t(row_blocks) * MR * nt_z, "SS row panel");
    auto* b = allocate_array<double>(std::size_t(col_blocks) * NR * nt_z, "SS column panel");
    pack_blocks(data, nx, nt, MR, a);
    pack_blocks(data, nx, nt, NR, b);

    const int panel_blocks = panel_rows / MR;
    for (int p0 = 0; p0 < row_blocks; p0 += panel_blocks) {
        const int p1 = p0 + panel_blocks < row_blocks ? p0 + panel_blocks : row_blocks;
        for (int cb = 0; cb < col_blocks; ++cb) {
            const double* bp = b + std::size_t(cb) * NR * nt_z;
            for (int rb = p0; rb < p1; ++rb)
                tile(a + std::size_t(rb) * MR * nt_z, bp, nt, ss + at(rb * MR + 1, cb * NR + 1, nx),
                     nx_z, stream);
        }
    }
    if (stream) _mm_sfence();

    // Rows below the last whole row block, then columns right of the last
    // whole column block.
    for (int c = 1; c <= col_blocks * NR; ++c)
        for (int r = row_blocks * MR + 1; r <= nx; ++r)
            ss[at(r, c, nx)] = ss_element(data, nx, nt, r, c);
    for (int c = col_blocks * NR + 1; c <= nx; ++c)
        for (int r = 1; r <= nx; ++r)
            ss[at(r, c, nx)] = ss_element(data, nx, nt, r, c);

    std::free(a);
    std::free(b);
}

__attribute__((target("avx512f"))) void tile_avx512(const double* a, const double* b, int nt,
                                                    float* out, std::size_t ld, bool stream) {
    constexpr int NR = 8;
    __m512d lo[NR], hi[NR];
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j)
        lo[j] = hi[j] = _mm512_setzero_pd();
    for (int t = 0; t < nt; ++t) {
        const __m512d a0 = _mm512_loadu_pd(a + 16 * t);
        const __m512d a1 = _mm512_loadu_pd(a + 16 * t + 8);
#pragma GCC unroll 8
        for (int j = 0; j < NR; ++j) {
            const __m512d bj = _mm512_set1_pd(b[NR * t + j]);
            lo[j] = _mm512_add_pd(lo[j], _mm512_mul_pd(a0, bj));
            hi[j] = _mm512_add_pd(hi[j], _mm512_mul_pd(a1, bj));
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j) {
        float* col = out + std::size_t(j) * ld;
        // The masked form: the plain one trips a false uninitialised warning.
        const __m256 f0 = _mm512_maskz_cvtpd_ps(0xFF, lo[j]);
        const __m256 f1 = _mm512_maskz_cvtpd_ps(0xFF, hi[j]);
        if (stream) {
            _mm256_stream_ps(col, f0);
            _mm256_stream_ps(col + 8, f1);
        } else {
            _mm256_storeu_ps(col, f0);
            _mm256_storeu_ps(col + 8, f1);
        }
    }
}

__attribute__((target("avx2"))) void tile_avx2(const double* a, const double* b, int nt, float* out,
                                               std::size_t ld, bool stream) {
    constexpr int NR = 4;
    __m256d lo[NR], hi[NR];
#pragma GCC unroll 4
    for (int j = 0; j < NR; ++j)
        lo[j] = hi[j] = _mm256_setzero_pd();
    for (int t = 0; t < nt; ++t) {
        const __m256d a0 = _mm256_loadu_pd(a + 8 * t);
        const __m256d a1 = _mm256_loadu_pd(a + 8 * t + 4);
#pragma GCC unroll 4
        for (int j = 0; j < NR; ++j) {
            const __m256d bj = _mm256_broadcast_sd(b + NR * t + j);
            lo[j] = _mm256_add_pd(lo[j], _mm256_mul_pd(a0, bj));
            hi[j] = _mm256_add_pd(hi[j], _mm256_mul_pd(a1, bj));
        }
    }
#pragma GCC unroll 4
    for (int j = 0; j < NR; ++j) {
        float* col = out + std::size_t(j) * ld;
        const __m128 f0 = _mm256_cvtpd_ps(lo[j]), f1 = _mm256_cvtpd_ps(hi[j]);
        if (stream) {
            _mm_stream_ps(col, f0);
            _mm_stream_ps(col + 4, f1);
        } else {
            _mm_storeu_ps(col, f0);
            _mm_storeu_ps(col + 4, f1);
        }
    }
}

// Streaming stores need every tile's first element aligned to the store width.
bool can_stream(const float* ss, int nx, std::size_t bytes) {
    return reinterpret_cast<std::uintptr_t>(ss) % bytes == 0 &&
           (std::size_t(nx) * sizeof(float)) % bytes == 0;
}

SsKernel best_kernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return SsKernel::avx512;
    if (__builtin_cpu_supports("avx2")) return SsKernel::avx2;
    return SsKernel::portable;
}
#else
SsKernel best_kernel() {
    return SsKernel::portable;
}
#endif

} // namespace

bool ss_kernel_available(SsKernel kernel) {
#if GEOMODES_X86_SIMD
    __builtin_cpu_init();
    switch (kernel) {
    case SsKernel::avx512:
        return __builtin_cpu_supports("avx512f");
    case SsKernel::avx2:
        return __builtin_cpu_supports("avx2");
    default:
        return true;
    }
#else
    return kernel == SsKernel::automatic || kernel == SsKernel::portable;
#endif
}

void form_ss(const double* data, int nx, int nt, float* ss, SsKernel kernel) {
    if (nx < 1) return;
    if (kernel == SsKernel::automatic) kernel = best_kernel();
    switch (kernel) {
#if GEOMODES_X86_SIMD
    case SsKernel::avx512:
        form_tiled<16, 8>(data, nx, nt, ss, tile_avx512, can_stream(ss, nx, 32));
        break;
    case SsKernel::avx2:
        form_tiled<8, 4>(data, nx, nt, ss, tile_avx2, can_stream(ss, nx, 16));
        break;
#endif
    default: {
        auto* column = allocate_array<double>(std::size_t(nx), "SS column");
        form_ss_columnwise(data, nx, nt, ss, column);
        std::free(column);
    }
    }
}

void form_ss_columnwise(const double* data, int nx, int nt, float* ss, double* column) {
    for (int c = 1; c <= nx; ++c) {
        for (int r = 0; r < nx; ++r)
            column[r] = 0.0;
        for (int t = 1; t <= nt; ++t) {
            const double* x = data + at(1, t, nx);
            const double y = x[c - 1];
            for (int r = 0; r < nx; ++r)
                column[r] = column[r] + x[r] * y;
        }
        float* out = ss + at(1, c, nx);
        for (int r = 0; r < nx; ++r)
            out[r] = static_cast<float>(column[r]);
    }
}

} // namespace geomodes
