// SS against its definition, bit for bit, for every kernel this processor
// runs: shapes with row and column tails, several row panels, and both the
// streaming and the plain stores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "eof_test/ss.hpp"

namespace {

using geomodes::SsKernel;

struct Shape {
    int nx, nt;
};

// Values of mixed sign and magnitude, so that a fused multiply-add or
// another order of summation changes low bits.
std::vector<double> make_data(int nx, int nt) {
    std::vector<double> d(std::size_t(nx) * nt);
    std::uint64_t s = 99;
    for (auto& v : d) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const double u = double(s >> 11) / 9007199254740992.0;
        v = (u - 0.3) * std::ldexp(1.0, int(s >> 60) - 4);
    }
    return d;
}

class SsMatchesDefinition : public ::testing::TestWithParam<std::tuple<SsKernel, Shape>> {};

TEST_P(SsMatchesDefinition, BitForBit) {
    const auto [kernel, shape] = GetParam();
    if (!geomodes::ss_kernel_available(kernel)) GTEST_SKIP() << "kernel not on this processor";
    const int nx = shape.nx, nt = shape.nt;
    const auto data = make_data(nx, nt);
    const std::size_t count = std::size_t(nx) * nx;
    // 64-byte aligned, so that nx a multiple of 16 takes the streaming path.
    auto* ss = static_cast<float*>(std::aligned_alloc(64, (count * sizeof(float) + 63) / 64 * 64));
    std::memset(ss, 0xff, count * sizeof(float));
    geomodes::form_ss(data.data(), nx, nt, ss, kernel);

    long wrong = 0;
    for (int c = 0; c < nx; ++c)
        for (int r = 0; r < nx; ++r) {
            double s = 0.0;
            for (int t = 0; t < nt; ++t) {
                const double p = data[r + std::size_t(t) * nx] * data[c + std::size_t(t) * nx];
                s = s + p;
            }
            const float want = static_cast<float>(s);
            if (std::memcmp(&want, &ss[r + std::size_t(c) * nx], sizeof want) != 0 && ++wrong < 5)
                ADD_FAILURE() << "SS(" << r + 1 << "," << c + 1
                              << ") = " << ss[r + std::size_t(c) * nx] << ", want " << want;
        }
    EXPECT_EQ(wrong, 0);
    std::free(ss);
}

const Shape shapes[] = {
    {1, 1},     {37, 3}, // tails only
    {64, 29},            // whole tiles, streaming
    {1100, 2},           // two row panels, plain stores
    {1104, 29},          // two row panels, streaming
};

std::string case_name(const ::testing::TestParamInfo<std::tuple<SsKernel, Shape>>& info) {
    static const char* names[] = {"automatic", "portable", "avx2", "avx512"};
    const Shape s = std::get<1>(info.param);
    return std::string(names[int(std::get<0>(info.param))]) + "_" + std::to_string(s.nx) + "x" +
           std::to_string(s.nt);
}

INSTANTIATE_TEST_SUITE_P(Kernels, SsMatchesDefinition,
                         ::testing::Combine(::testing::Values(SsKernel::automatic,
                                                              SsKernel::portable, SsKernel::avx2,
                                                              SsKernel::avx512),
                                            ::testing::ValuesIn(shapes)),
                         case_name);

} // namespace
