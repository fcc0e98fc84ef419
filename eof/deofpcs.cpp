// Projections of the data onto the eigenvectors.
#include "eof/eof.h"

#include "common/index.hpp"
#include "eof/kernels.hpp"

namespace geomodes {
namespace {

// Switched: tentpcs(., k) = data * evecs(., k), nx values. A tile holds a
// block of rows for several modes, summed over the samples in increasing
// order; the block's data stay in cache for every group of modes.
template <class Tile>
void project_switched(Tile tile, const double* data, int nx, int nt, int nmodes, int ldv, int ldt,
                      const double* evecs, double* tentpcs) {
    constexpr int R = Tile::R, QB = Tile::QB;
    for (int i0 = 0; i0 < nx; i0 += R) {
        for (int k0 = 0; k0 < nmodes; k0 += QB) {
            const double* y[QB];
            for (int j = 0; j < QB; ++j)
                y[j] = evecs + at(1, k0 + j < nmodes ? k0 + j + 1 : nmodes, ldv);
            double out[QB][R];
            outer_tile(tile, data, std::size_t(nx), i0, nx, y, 1, nt, out);
            for (int j = 0; j < QB && k0 + j < nmodes; ++j) {
                double* col = tentpcs + at(1, k0 + j + 1, ldt);
                for (int r = 0; r < R && i0 + r < nx; ++r)
                    col[i0 + r] = out[j][r];
            }
        }
    }
}

// Unswitched: tentpcs(t, k) = data(., t) . evecs(., k), dot products down
// two columns of nx values.
template <class Tile>
void project_unswitched(Tile tile, const double* data, int nx, int nt, int nmodes, int ldv, int ldt,
                        const double* evecs, double* tentpcs) {
    constexpr int PB = Tile::PB, QB = Tile::QB;
    for (int t0 = 0; t0 < nt; t0 += PB) {
        const double* pc[PB];
        for (int i = 0; i < PB; ++i)
            pc[i] = data + at(1, t0 + i < nt ? t0 + i + 1 : nt, nx);
        for (int k0 = 0; k0 < nmodes; k0 += QB) {
            const double* qc[QB];
            for (int j = 0; j < QB; ++j)
                qc[j] = evecs + at(1, k0 + j < nmodes ? k0 + j + 1 : nmodes, ldv);
            double out[PB][QB];
            dot_tile(tile, pc, qc, std::size_t(nx > 0 ? nx : 0), out);
            for (int i = 0; i < PB && t0 + i < nt; ++i)
                for (int j = 0; j < QB && k0 + j < nmodes; ++j)
                    tentpcs[at(t0 + i + 1, k0 + j + 1, ldt)] = out[i][j];
        }
    }
}

} // namespace
} // namespace geomodes

extern "C" void deofpcs_(const double* data, const int* nx, const int* nt, const int* nmodes,
                         const int* iminnxnt, const int* imaxnxnt, const double* evecs,
                         const int* switched, double* tentpcs) {
    using namespace geomodes;
    const int n_x = *nx, n_t = *nt, nm = *nmodes, ldv = *iminnxnt, ldt = *imaxnxnt;
    if (nm < 1) return;
    const Isa isa = detect_isa();
    if ((*switched & 1) != 0) {
        if (isa == Isa::avx512)
            project_switched(OuterTile512{}, data, n_x, n_t, nm, ldv, ldt, evecs, tentpcs);
        else
            project_switched(OuterTilePlain{}, data, n_x, n_t, nm, ldv, ldt, evecs, tentpcs);
    } else {
        if (isa == Isa::avx512)
            project_unswitched(DotTile512{}, data, n_x, n_t, nm, ldv, ldt, evecs, tentpcs);
        else if (isa == Isa::avx2)
            project_unswitched(DotTile256{}, data, n_x, n_t, nm, ldv, ldt, evecs, tentpcs);
        else
            project_unswitched(DotTilePlain{}, data, n_x, n_t, nm, ldv, ldt, evecs, tentpcs);
    }
}
