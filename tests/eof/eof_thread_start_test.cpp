// A thread the system refuses to start: the shares that did start finish
// every pass, with the bits of one thread. pthread_create is replaced in
// this executable so that one chosen call fails.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "eof/core_fixture.hpp"
#include "eof/eof_core.h"

namespace {
int refused_call = 0; // 1-based, counted from the last reset; 0: none
int calls = 0;
} // namespace

extern "C" int pthread_create(pthread_t* id, const pthread_attr_t* attr, void* (*run)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refused_call > 0 && ++calls == refused_call) return EAGAIN;
    return real(id, attr, run, arg);
}

namespace {

struct Outputs {
    std::vector<double> values, patterns, pcs;
};

// deof_'s workspace, its tentpcs large enough for three panels and the
// second segment's sums: five shares planned, two teams of two if four
// start, which would need four panels.
Outputs solve(const std::vector<double>& x, int nx, int nt, int nmodes, int nthreads) {
    Outputs o{std::vector<double>(nmodes), std::vector<double>(std::size_t(nx) * nmodes),
              std::vector<double>(std::size_t(nt) * nmodes)};
    std::vector<double> var(nmodes), cum(nmodes), sp(std::size_t(nt) * (nt + 1) / 2), ev(nt),
        vec(std::size_t(nt) * nmodes), rw(8 * std::size_t(nt)), tent(std::size_t(nx) * nmodes);
    std::vector<int> iw(5 * std::size_t(nt)), ifail(nt);
    const int status = geomodes_deof_ws(
        x.data(), nx, nt, nmodes, 0, o.values.data(), o.patterns.data(), o.pcs.data(), var.data(),
        cum.data(), nt, nx, sp.data(), ev.data(), vec.data(), rw.data(), iw.data(), ifail.data(),
        tent.data(), nullptr, nthreads, nullptr, nullptr, nullptr);
    EXPECT_EQ(status, 0);
    return o;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(ThreadStart, RefusedThreadsLeaveTheBitsOfOneThread) {
    const int nx = 3001, nt = 151, nmodes = 84;
    const std::vector<double> x = geomodes::testing::planted_field(nx, nt, nx, 7u);
    const Outputs one = solve(x, nx, nt, nmodes, 1);
    // The products pass asks first: refusing its k-th thread leaves it k
    // shares; later passes start theirs.
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE("refused thread " + std::to_string(k));
        refused_call = k;
        calls = 0;
        const Outputs r = solve(x, nx, nt, nmodes, 5);
        refused_call = 0;
        EXPECT_GE(calls, k);
        EXPECT_TRUE(same_bits(one.values, r.values));
        EXPECT_TRUE(same_bits(one.patterns, r.patterns));
        EXPECT_TRUE(same_bits(one.pcs, r.pcs));
    }
}

} // namespace
