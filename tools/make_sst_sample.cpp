// make_sst_sample [FILE]: writes the synthetic SST sample (default
// "pacific_sst_test_data.txt"): 313,200 records of longitude, latitude, a
// time stamp that the reader discards, and the value; land as -999.0.
// Separators vary between records on purpose.
#include <cstdint>
#include <cstdio>

#include "tools/sst_sample.hpp"

// Evaluates the field record by record and prints each at once, longitude varying fastest, then
// latitude, then time. The noise state carries over from record to record, so loop order affects
// the values as well as their sequence.
int main(int argc, char** argv) {
    using namespace geomodes::sample;
    const char* name = argc > 1 ? argv[1] : "pacific_sst_test_data.txt";
    std::FILE* out = std::fopen(name, "w");
    if (out == nullptr) {
        std::perror(name);
        return 1;
    }
    const Model model = make_model();
    std::uint64_t state = 20100801;
    long record = 0;
    for (int t = 1; t <= nt; ++t)
        for (int j = 1; j <= nlat; ++j)
            for (int i = 1; i <= nlon; ++i, ++record) {
                // Patterns are indexed from 0, grid points from 1: i = 1, j = 2 is point 181,
                // index 180.
                const int p = point(i, j) - 1;
                double v = land_value;
                // Land draws no noise, so changing the mask shifts the noise of later ocean
                // records.
                if (!is_land(i, j)) {
                    v = climatology(j) + noise_amplitude * uniform_noise(state);
                    for (int k = 1; k <= planted; ++k)
                        v += model.pattern[k - 1][p] * series(k, t);
                }
                const double x = lon(i), y = lat(j);
                // A row's 180 longitudes divide evenly by 4, so i alone fixes the layout: i = 3
                // always takes case 2.
                switch (record % 4) {
                case 0:
                    std::fprintf(out, "%.1f %.1f %d %.4f\n", x, y, t, v);
                    break;
                case 1:
                    std::fprintf(out, "%.1f,%.1f,%d,%.4f\n", x, y, t, v);
                    break;
                case 2:
                    std::fprintf(out, "%8.2f,%7.2f, %.3E, %.6E\n", x, y, double(t), v);
                    break;
                default:
                    std::fprintf(out, " %.1f  %.1f\t%d , %.4f\n", x, y, t, v);
                    break;
                }
            }
    // Closing flushes buffered output, so a write error can first surface here.
    if (std::fclose(out) != 0) {
        std::perror(name);
        return 1;
    }
    return 0;
}
