// netCDF writing procedures of eof_test. Each opens and closes its file,
// prints a line before and after its work, and stops the run on any library
// failure (the library's text on standard output, exit status 1).
//
// Field arrays are single precision, column-major, first index fastest; a
// field of extents N1 x N2 (x N3) is stored on the file dimensions in
// reverse order, so memory order is file order. Names are used without
// their trailing blanks; the file name is printed at its full length.
#ifndef GEOMODES_EOF_TEST_NCDF_HPP
#define GEOMODES_EOF_TEST_NCDF_HPP

#include <string_view>

namespace geomodes {

// Creates (replacing) fname with the field on (dim3, dim2, dim1) and one
// coordinate variable per dimension. The coordinates are labelled by
// position: longitude, latitude, time (units: time_units trimmed, then
// " 00:00:00").
void wr_ncdf_3d(std::string_view fname, const float* coord1, const float* coord2,
                const float* coord3, const int& n1, const int& n2, const int& n3,
                const float* field, std::string_view var_name, std::string_view time_units,
                std::string_view long_name, std::string_view units, std::string_view dim1,
                std::string_view dim2, std::string_view dim3, const float& missing_value);

// Creates (replacing) fname with the field on (dim2, dim1); coordinates
// labelled longitude and latitude by position.
void wr_ncdf_2d(std::string_view fname, const float* coord1, const float* coord2, const int& n1,
                const int& n2, const float* field, std::string_view var_name,
                std::string_view long_name, std::string_view units, std::string_view dim1,
                std::string_view dim2, const float& missing_value);

// Appends the field of n values to the existing fname on its dimension dim.
void wr_ncdf_1d_apd(std::string_view fname, const float* field, std::string_view var_name,
                    const int& n, std::string_view long_name, std::string_view units,
                    std::string_view dim, const float& missing_value);

// Appends the field of n1 x n2 values to the existing fname on its
// dimensions (dim2, dim1).
void wr_ncdf_2d_apd(std::string_view fname, const float* field, std::string_view var_name,
                    const int& n1, const int& n2, std::string_view long_name,
                    std::string_view units, std::string_view dim1, std::string_view dim2,
                    const float& missing_value);

} // namespace geomodes

#endif
