// Reader of the input text file: four numbers a record, blanks or commas
// between them, a record continued over lines when it is short, numbers after
// the fourth on a line ignored.
#ifndef GEOMODES_EOF_TEST_READER_HPP
#define GEOMODES_EOF_TEST_READER_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace geomodes {

// Values below this are missing and stored as 0.0 (strict test).
constexpr double missing_threshold = -100.0;

enum class ReadFault { none, end_of_file, not_a_number, io_error };

struct ReadResult {
    ReadFault fault = ReadFault::none;
    long record = 0;   // 1-based record being read when the fault was met
    long line = 0;     // 1-based line of the fault (last line for end_of_file)
    std::string field; // the offending text, for not_a_number
    int error = 0;     // errno, for io_error
};

// Reads nt * nlat * nlon records from fd: time slowest, longitude fastest.
// Record (t, j, i) stores its first number in lon(i), its second in lat(j),
// and its fourth v in data(k, t), k = (j - 1) nlon + i, as 0.0 when
// v < -100.0. Reads no further than the last record it needs.
// chunk_bytes is the size of each read (tests make it small).
ReadResult read_field(int fd, int nlon, int nlat, int nt, double* data, double* lon, double* lat,
                      std::size_t chunk_bytes = std::size_t(256) << 10);

// One-line diagnostic naming the file, the record and the line.
std::string describe_read_fault(const ReadResult& result, std::string_view file_name);

} // namespace geomodes

#endif
