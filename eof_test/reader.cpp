/*
 * Streams text from a descriptor in chunks and scatters the numbers into the caller's arrays.
 * read_field cuts the buffer at newlines and hands each line to Parser::take_line, which splits it
 * into fields, converts them with parse_number and calls store once four are in hand. Parser
 * carries the half-filled record, grid position and counters from line to line, so neither a line
 * end nor a chunk end disturbs a record. The first fault, or the last record wanted, makes done()
 * true and stops both loops.
 */
#include "eof_test/reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/index.hpp"

namespace geomodes {
namespace {

bool is_separator(char c) {
    return c == ' ' || c == ',' || c == '\t' || c == '\r';
}

constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Decimals such as -12.3456 or 9.152630E+00: with at most 15 digits the
// digits form an exact integer m and 10^|q| (|q| <= 22) is exact, so one
// division or multiplication rounds the exact value once, to the same double
// as a full conversion. Anything else returns false.
bool parse_short_decimal(const char* p, const char* last, double& value) {
    // Reads *p unchecked, so the field must hold at least one character; take_line passes no empty
    // field.
    const bool negative = *p == '-';
    if (negative || *p == '+') ++p;
    std::uint64_t digits = 0;
    int count = 0, fraction = -1;
    for (; p < last; ++p) {
        // Unsigned wrap-around sends characters below '0' to huge values, so the single test d <
        // 10 covers both ends of the digit range.
        const unsigned d = unsigned(*p) - '0';
        if (d < 10) {
            digits = digits * 10 + d;
            ++count;
            if (fraction >= 0) ++fraction;
        } else if (*p == '.' && fraction < 0) {
            fraction = 0;
        } else {
            break;
        }
    }
    // Leading zeros count too, so 0.00012 uses 6 of the 15. No digits at all, as in "nan" or a
    // lone sign, leaves the field to from_chars.
    if (count == 0 || count > 15) return false;
    int exponent = 0;
    if (p < last) {
        if (*p != 'e' && *p != 'E') return false;
        ++p;
        const bool exp_negative = p < last && *p == '-';
        if (p < last && (*p == '-' || *p == '+')) ++p;
        // At least one and at most three exponent digits, which also keeps the int sum below from
        // overflowing.
        if (p == last || last - p > 3) return false;
        for (; p < last; ++p) {
            const unsigned d = unsigned(*p) - '0';
            if (d >= 10) return false;
            exponent = exponent * 10 + int(d);
        }
        if (exp_negative) exponent = -exponent;
    }
    // For -12.3456, digits = 123456 and fraction = 4, so q = -4 and the value is 123456 / 1e4,
    // negated.
    const int q = exponent - (fraction < 0 ? 0 : fraction);
    if (q < -22 || q > 22) return false;
    const double m = double(digits);
    const double v = q < 0 ? m / powers_of_ten[-q] : m * powers_of_ten[q];
    value = negative ? -v : v;
    return true;
}

// Parses one whole field; from_chars alone rejects a leading plus sign.
bool parse_number(const char* first, const char* last, double& value) {
    if (parse_short_decimal(first, last, value)) return true;
    // Skips the plus only when no second sign follows; otherwise "+-5" would be accepted as -5.
    if (*first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+') ++first;
    const auto r = std::from_chars(first, last, value);
    // The pointer test refuses trailing text: "1.5x" converts up to the x and still fails.
    return r.ec == std::errc() && r.ptr == last;
}

struct Parser {
    int nlon = 0, nlat = 0, nt = 0;
    double* data = nullptr;
    double* lon = nullptr;
    double* lat = nullptr;
    long total = 0;
    long record = 0; // records complete
    long line = 0;   // lines seen
    // Kept between lines, which is how a short record continues on the next one; store() resets
    // it.
    int have = 0;    // numbers of the current record
    int i = 1, j = 1, t = 1;
    int nx = 0;
    double values[4] = {0.0, 0.0, 0.0, 0.0};
    ReadResult result;

    bool done() const { return record == total || result.fault != ReadFault::none; }

    // Needs all four values. The third must parse as a number but is stored nowhere; lon and lat
    // entries are rewritten whenever their index recurs, so the last record read wins.
    void store() {
        lon[i - 1] = values[0];
        lat[j - 1] = values[1];
        const double v = values[3];
        // NaN fails the test and is kept as read.
        data[at((j - 1) * nlon + i, t, nx)] = v < missing_threshold ? 0.0 : v;
        ++record;
        have = 0;
        // Counts like an odometer: i wraps into j, and j into t. After the final record t is nt +
        // 1, and done() prevents another store.
        if (++i > nlon) {
            i = 1;
            if (++j > nlat) {
                j = 1;
                ++t;
            }
        }
    }

    // One line, without its line end.
    void take_line(const char* p, const char* end) {
        ++line;
        while (p < end) {
            while (p < end && is_separator(*p))
                ++p;
            if (p == end) break;
            const char* field = p;
            while (p < end && !is_separator(*p))
                ++p;
            if (!parse_number(field, p, values[have])) {
                result.fault = ReadFault::not_a_number;
                result.record = record + 1;
                result.line = line;
                result.field.assign(field, p);
                return;
            }
            if (++have == 4) {
                store(); // the rest of the line is never looked at
                return;
            }
        }
    }
};

} // namespace

ReadResult read_field(int fd, int nlon, int nlat, int nt, double* data, double* lon, double* lat,
                      std::size_t chunk_bytes) {
    Parser ps;
    ps.nlon = nlon;
    ps.nlat = nlat;
    ps.nt = nt;
    ps.data = data;
    ps.lon = lon;
    ps.lat = lat;
    // Widening nt first makes the whole product a long computation.
    ps.total = long(nt) * nlat * nlon;
    ps.nx = nlon * nlat;
    if (ps.total <= 0) return ps.result;

    // An empty buffer would stay empty when doubled, and a read of 0 bytes would pass for end of
    // file.
    if (chunk_bytes == 0) chunk_bytes = 1;
    std::vector<char> buf(chunk_bytes);
    std::size_t filled = 0; // bytes of an unfinished line at the front of buf
    bool at_end = false;
    while (!ps.done() && !at_end) {
        // Growing keeps the bytes held so far and guarantees room, so a return of 0 from read
        // means end of input.
        if (filled == buf.size()) buf.resize(buf.size() * 2); // a line longer than a chunk
        const ssize_t got = ::read(fd, buf.data() + filled, buf.size() - filled);
        if (got < 0) {
            // An interrupted read changed neither filled nor at_end, so it is simply repeated.
            if (errno == EINTR) continue;
            ps.result.fault = ReadFault::io_error;
            ps.result.error = errno;
            ps.result.record = ps.record + 1;
            ps.result.line = ps.line;
            return ps.result;
        }
        at_end = got == 0;
        const char* p = buf.data();
        const char* end = p + filled + std::size_t(got);
        // Tests done() before each line, so lines after the last needed record are left unparsed
        // even when already in the buffer.
        while (!ps.done()) {
            const char* eol = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
            if (eol == nullptr) break;
            ps.take_line(p, eol);
            p = eol + 1;
        }
        // A last line without a line end still counts.
        if (at_end && p < end && !ps.done()) {
            ps.take_line(p, end);
            p = end;
        }
        // Moves the unfinished tail to the front for the next read to extend. With "1 2\n3 4" in
        // the buffer, p is at offset 4, filled becomes 3 and new bytes land at offset 3.
        filled = std::size_t(end - p);
        if (filled > 0 && p != buf.data()) std::memmove(buf.data(), p, filled);
    }
    // Reached without a fault only when input ran out; a partly gathered record counts as
    // incomplete.
    if (!ps.done()) {
        ps.result.fault = ReadFault::end_of_file;
        ps.result.record = ps.record + 1;
        ps.result.line = ps.line;
    }
    return ps.result;
}

std::string describe_read_fault(const ReadResult& r, std::string_view file_name) {
    std::string text(file_name);
    const std::string rec = std::to_string(r.record), line = std::to_string(r.line);
    switch (r.fault) {
    case ReadFault::none:
        break;
    case ReadFault::end_of_file:
        text += ": the file ends after line " + line + ", before record " + rec + " is complete";
        break;
    case ReadFault::not_a_number:
        text += ": record " + rec + ", line " + line + ": \"" + r.field + "\" is not a number";
        break;
    case ReadFault::io_error:
        text += ": record " + rec + ", line " + line + ": " + std::strerror(r.error);
        break;
    }
    return text;
}

} // namespace geomodes
