#include "eof_test/ncdf.hpp"

#include <fcntl.h>
#include <netcdf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/console.hpp"
#include "eof_test/stop.hpp"

namespace geomodes {
namespace {

std::string trimmed(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == ' ')
        --end;
    return std::string(text.substr(0, end));
}

// The status rule: on failure the library's text (at most 80 characters,
// trailing blanks removed) as one console line, then the stop. Nothing is
// closed: the file stays as the library left it.
void check(int status) {
    if (status == NC_NOERR) return;
    std::string_view text = nc_strerror(status);
    free_line(stdout, trimmed(text.substr(0, text.size() < 80 ? text.size() : 80)));
    stop_run({}, run_failure_status);
}

void put_text(int ncid, int varid, const char* name, std::string_view value) {
    check(nc_put_att_text(ncid, varid, name, value.size(), value.data()));
}

// long_name, units and missing_value of a field variable.
void field_attributes(int ncid, int varid, std::string_view long_name, std::string_view units,
                      float missing_value) {
    put_text(ncid, varid, "long_name", trimmed(long_name));
    put_text(ncid, varid, "units", trimmed(units));
    check(nc_put_att_float(ncid, varid, "missing_value", NC_FLOAT, 1, &missing_value));
}

// Create mode 1 is NC_WRITE alone: no NC_NOCLOBBER (an existing file is
// replaced) and no format flag (the default, classic format).
//
// Without NC_NOCLOBBER the library unlinks the name when its create fails,
// so a write-protected file in a writable folder would be deleted, not left
// as it was. Such a name is refused here first, with the text the library
// gives for the same error.
int create_file(std::string_view fname) {
    const std::string name = trimmed(fname);
    if (faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) check(errno);
    int ncid = 0;
    check(nc_create(name.c_str(), NC_WRITE, &ncid));
    return ncid;
}

int open_for_append(std::string_view fname) {
    int ncid = 0;
    check(nc_open(trimmed(fname).c_str(), NC_WRITE, &ncid));
    return ncid;
}

int define_dim(int ncid, std::string_view name, int length) {
    int id = 0;
    check(nc_def_dim(ncid, trimmed(name).c_str(), std::size_t(length), &id));
    return id;
}

int find_dim(int ncid, std::string_view name) {
    int id = 0;
    check(nc_inq_dimid(ncid, trimmed(name).c_str(), &id));
    return id;
}

int define_var(int ncid, std::string_view name, int ndims, const int* dims) {
    int id = 0;
    check(nc_def_var(ncid, trimmed(name).c_str(), NC_FLOAT, ndims, dims, &id));
    return id;
}

// Labels follow the position of the coordinate, not its name: the first is
// always longitude and the second latitude.
void label_lon_lat(int ncid, int first, int second) {
    put_text(ncid, first, "long_name", "Longitude");
    put_text(ncid, first, "units", "degree_east");
    put_text(ncid, second, "long_name", "Latitude");
    put_text(ncid, second, "units", "degree_north");
}

// The rest of an append once the dimensions are found: back into define
// mode, the field and its attributes, the data, close, and the end line.
void append_field(std::string_view fname, int ncid, const float* field, std::string_view var_name,
                  int ndims, const int* field_dims, std::string_view long_name,
                  std::string_view units, float missing_value) {
    check(nc_redef(ncid));
    const int vf = define_var(ncid, var_name, ndims, field_dims);
    field_attributes(ncid, vf, long_name, units, missing_value);
    check(nc_enddef(ncid));
    check(nc_put_var_float(ncid, vf, field));
    check(nc_close(ncid));
    free_line(stdout, "   Completed writing append to file ", fname);
}

} // namespace

void wr_ncdf_3d(std::string_view fname, const float* coord1, const float* coord2,
                const float* coord3, const int& n1, const int& n2, const int& n3,
                const float* field, std::string_view var_name, std::string_view time_units,
                std::string_view long_name, std::string_view units, std::string_view dim1,
                std::string_view dim2, std::string_view dim3, const float& missing_value) {
    free_line(stdout, "   Writing netCDF file: ", fname, "...");
    const int ncid = create_file(fname);
    int dims_id[3];
    dims_id[0] = define_dim(ncid, dim1, n1);
    dims_id[1] = define_dim(ncid, dim2, n2);
    dims_id[2] = define_dim(ncid, dim3, n3);
    const int v1 = define_var(ncid, dim1, 1, &dims_id[0]);
    const int v2 = define_var(ncid, dim2, 1, &dims_id[1]);
    const int v3 = define_var(ncid, dim3, 1, &dims_id[2]);
    const int field_dims[3] = {dims_id[2], dims_id[1], dims_id[0]};
    const int vf = define_var(ncid, var_name, 3, field_dims);
    label_lon_lat(ncid, v1, v2);
    put_text(ncid, v3, "long_name", "Time");
    put_text(ncid, v3, "units", trimmed(time_units) + " 00:00:00");
    put_text(ncid, v3, "calendar", "proleptic_gregorian");
    field_attributes(ncid, vf, long_name, units, missing_value);
    check(nc_enddef(ncid));
    check(nc_put_var_float(ncid, v1, coord1));
    check(nc_put_var_float(ncid, v2, coord2));
    check(nc_put_var_float(ncid, v3, coord3));
    check(nc_put_var_float(ncid, vf, field));
    check(nc_close(ncid));
    free_line(stdout, "   Completed writing file ", fname);
}

void wr_ncdf_2d(std::string_view fname, const float* coord1, const float* coord2, const int& n1,
                const int& n2, const float* field, std::string_view var_name,
                std::string_view long_name, std::string_view units, std::string_view dim1,
                std::string_view dim2, const float& missing_value) {
    free_line(stdout, "   Writing netCDF file: ", fname, "...");
    const int ncid = create_file(fname);
    int dims_id[2];
    dims_id[0] = define_dim(ncid, dim1, n1);
    dims_id[1] = define_dim(ncid, dim2, n2);
    const int v1 = define_var(ncid, dim1, 1, &dims_id[0]);
    const int v2 = define_var(ncid, dim2, 1, &dims_id[1]);
    const int field_dims[2] = {dims_id[1], dims_id[0]};
    const int vf = define_var(ncid, var_name, 2, field_dims);
    label_lon_lat(ncid, v1, v2);
    field_attributes(ncid, vf, long_name, units, missing_value);
    check(nc_enddef(ncid));
    check(nc_put_var_float(ncid, v1, coord1));
    check(nc_put_var_float(ncid, v2, coord2));
    check(nc_put_var_float(ncid, vf, field));
    check(nc_close(ncid));
    free_line(stdout, "   Completed writing file ", fname);
}

void wr_ncdf_1d_apd(std::string_view fname, const float* field, std::string_view var_name,
                    const int& /*n*/, std::string_view long_name, std::string_view units,
                    std::string_view dim, const float& missing_value) {
    free_line(stdout, "   Writing append to netCDF file: ", fname, "...");
    const int ncid = open_for_append(fname);
    const int dims_id[1] = {find_dim(ncid, dim)};
    append_field(fname, ncid, field, var_name, 1, dims_id, long_name, units, missing_value);
}

void wr_ncdf_2d_apd(std::string_view fname, const float* field, std::string_view var_name,
                    const int& /*n1*/, const int& /*n2*/, std::string_view long_name,
                    std::string_view units, std::string_view dim1, std::string_view dim2,
                    const float& missing_value) {
    free_line(stdout, "   Writing append to netCDF file: ", fname, "...");
    const int ncid = open_for_append(fname);
    int dims_id[2];
    dims_id[0] = find_dim(ncid, dim1);
    dims_id[1] = find_dim(ncid, dim2);
    const int field_dims[2] = {dims_id[1], dims_id[0]};
    append_field(fname, ncid, field, var_name, 2, field_dims, long_name, units, missing_value);
}

} // namespace geomodes
