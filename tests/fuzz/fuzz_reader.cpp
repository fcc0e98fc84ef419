// Fuzz target: the eof_test input reader on arbitrary bytes, with small grid
// sizes and read chunks so that records cross chunk boundaries. The outcome
// is either every record or one fault with its diagnostic.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "eof_test/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 4) return 0;
    const int nlon = bytes[0] % 4 + 1, nlat = bytes[1] % 3 + 1, nt = bytes[2] % 3 + 1;
    const std::size_t chunk = std::size_t(bytes[3] % 64) + 1;
    bytes += 4;
    size -= 4;

    const int fd = memfd_create("fuzz_reader", 0);
    if (fd < 0) return 0;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t w = write(fd, bytes + written, size - written);
        if (w <= 0) break;
        written += std::size_t(w);
    }
    lseek(fd, 0, SEEK_SET);

    const int nx = nlon * nlat;
    std::vector<double> data(std::size_t(nx) * nt), lon(nlon), lat(nlat);
    const geomodes::ReadResult r =
        geomodes::read_field(fd, nlon, nlat, nt, data.data(), lon.data(), lat.data(), chunk);
    close(fd);

    if (r.fault == geomodes::ReadFault::none) {
        // Missing values never get through.
        for (double v : data)
            if (v < geomodes::missing_threshold) __builtin_trap();
    } else {
        const long records = long(nx) * nt;
        // An empty file ends "after line 0"; every other fault has a line.
        const long first_line = r.fault == geomodes::ReadFault::end_of_file ? 0 : 1;
        if (r.record < 1 || r.record > records || r.line < first_line) __builtin_trap();
        if (geomodes::describe_read_fault(r, "fuzz.txt").empty()) __builtin_trap();
    }
    return 0;
}
