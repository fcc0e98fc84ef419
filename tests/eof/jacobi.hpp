// A reference eigensolver: cyclic Jacobi in long double.
#ifndef GEOMODES_TESTS_JACOBI_HPP
#define GEOMODES_TESTS_JACOBI_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

namespace geomodes::testing {

using LD = long double;

// S(p, q) = sum over k < terms of y(p, k) y(q, k): the full n x n matrix of
// raw products, column-major, in long double.
template <class Y> std::vector<LD> raw_products(int n, int terms, Y y) {
    std::vector<LD> S(std::size_t(n) * n);
    for (int q = 0; q < n; ++q)
        for (int p = 0; p < n; ++p) {
            LD s = 0.0L;
            for (int k = 0; k < terms; ++k)
                s += y(p, k) * y(q, k);
            S[p + std::size_t(q) * n] = s;
        }
    return S;
}

// Dense symmetric n x n matrix, column-major, and its eigen-decomposition.
struct Eigen {
    std::vector<LD> values;  // descending
    std::vector<LD> vectors; // column j belongs to values[j]
};

// Cyclic Jacobi on the full matrix: slow, simple and unrelated to the
// Householder + bisection path that LAPACK takes.
inline Eigen jacobi(std::vector<LD> a, int n) {
    auto A = [&](int i, int j) -> LD& { return a[i + std::size_t(j) * n]; };
    std::vector<LD> v(std::size_t(n) * n, 0.0L);
    for (int i = 0; i < n; ++i)
        v[i + std::size_t(i) * n] = 1.0L;
    for (int sweep = 0; sweep < 100; ++sweep) {
        LD off = 0.0L, all = 0.0L;
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                all += A(i, j) * A(i, j);
                if (i != j) off += A(i, j) * A(i, j);
            }
        if (off <= all * 1e-40L) break;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) {
                if (A(p, q) == 0.0L) continue;
                const LD tau = (A(q, q) - A(p, p)) / (2.0L * A(p, q));
                const LD t =
                    (tau >= 0 ? 1.0L : -1.0L) / (std::fabs(tau) + std::sqrt(1.0L + tau * tau));
                const LD c = 1.0L / std::sqrt(1.0L + t * t), s = t * c;
                for (int k = 0; k < n; ++k) {
                    const LD kp = A(k, p), kq = A(k, q);
                    A(k, p) = c * kp - s * kq;
                    A(k, q) = s * kp + c * kq;
                }
                for (int k = 0; k < n; ++k) {
                    const LD pk = A(p, k), qk = A(q, k);
                    A(p, k) = c * pk - s * qk;
                    A(q, k) = s * pk + c * qk;
                    LD& vp = v[k + std::size_t(p) * n];
                    LD& vq = v[k + std::size_t(q) * n];
                    const LD kp = vp, kq = vq;
                    vp = c * kp - s * kq;
                    vq = s * kp + c * kq;
                }
            }
    }
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int x, int y) { return A(x, x) > A(y, y); });
    Eigen e;
    for (int j : order) {
        e.values.push_back(A(j, j));
        e.vectors.insert(e.vectors.end(), v.begin() + std::size_t(j) * n,
                         v.begin() + std::size_t(j + 1) * n);
    }
    return e;
}

} // namespace geomodes::testing

#endif
