// Console text in the tests: lines, counts, padded names.
#ifndef GEOMODES_TESTS_SUPPORT_TEXT_HPP
#define GEOMODES_TESTS_SUPPORT_TEXT_HPP

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace geomodes::testing {

// Console text split into lines, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// How often what occurs in text, overlaps included.
inline int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// name with blanks after it up to width characters, as the fixed-length
// character arguments of the netCDF writers hold a file name.
inline std::string padded(const std::string& name, std::size_t width = 100) {
    std::string s = name;
    s.resize(width, ' ');
    return s;
}

} // namespace geomodes::testing

#endif
