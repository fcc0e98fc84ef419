// eemd_ in a process of its own, so the generator starts from its state at
// program start:  eemd_fresh <n> <m> <trials> <ratio> <seed> <in> <out>
// reads n floats from <in> and writes the n(m+2) modes, then the seed left.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "eemd/eemd.h"

int main(int argc, char** argv) {
    if (argc != 8) return 2;
    int n = std::atoi(argv[1]), m = std::atoi(argv[2]), trials = std::atoi(argv[3]);
    const float ratio = std::strtof(argv[4], nullptr);
    int seed = std::atoi(argv[5]);
    std::vector<float> x(static_cast<std::size_t>(n));
    std::vector<float> modes(x.size() * static_cast<std::size_t>(m + 2));
    std::FILE* in = std::fopen(argv[6], "rb");
    if (in == nullptr || std::fread(x.data(), sizeof(float), x.size(), in) != x.size()) return 3;
    std::fclose(in);
    eemd_(&n, x.data(), &ratio, &trials, &m, &seed, modes.data());
    std::FILE* out = std::fopen(argv[7], "wb");
    if (out == nullptr) return 4;
    std::fwrite(modes.data(), sizeof(float), modes.size(), out);
    std::fwrite(&seed, sizeof seed, 1, out);
    return std::fclose(out) == 0 ? 0 : 4;
}
