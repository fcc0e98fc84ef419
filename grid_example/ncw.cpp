// grid_example: writes a 65 x 65 test pattern to "simple_xy.nc".
#include <netcdf.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int NX = 65;
constexpr int NY = 65;
constexpr int low = 16;
constexpr int high = 3 * low;

// Any netCDF failure ends the program with status 2, nothing closed.
void check(int status) {
    if (status != NC_NOERR) {
        std::printf("Error: %s\n", nc_strerror(status));
        std::exit(2);
    }
}

bool on_outline(int x, int y) {
    const bool x_edge = (x == low || x == high) && y >= low && y <= high;
    const bool y_edge = (y == low || y == high) && x >= low && x <= high;
    return x_edge || y_edge;
}

} // namespace

int main() {
    std::printf("NX = %d, NY = %d\n", NX, NY);

    // x is the outer index and y the inner one: the file's storage order.
    static float grid[NX][NY];
    for (int x = 0; x < NX; ++x)
        for (int y = 0; y < NY; ++y) grid[x][y] = on_outline(x, y) ? 0.0f : 255.0f;

    int ncid = 0, x_dim = 0, y_dim = 0, varid = 0;
    check(nc_create("simple_xy.nc", NC_CLOBBER, &ncid));
    check(nc_def_dim(ncid, "x", NX, &x_dim));
    check(nc_def_dim(ncid, "y", NY, &y_dim));
    const int dims[2] = {x_dim, y_dim};
    check(nc_def_var(ncid, "data", NC_FLOAT, 2, dims, &varid));
    check(nc_enddef(ncid));
    check(nc_put_var_float(ncid, varid, &grid[0][0]));
    check(nc_close(ncid));

    std::printf("*** SUCCESS writing example file simple_xy.nc!\n");
    return 0;
}
