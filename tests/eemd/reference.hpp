// A straightforward EEMD written independently of the library: 64-bit
// arithmetic with direct modulo in the generator, knot lists instead of
// marked arrays, vectors and a full trial matrix. Each formula keeps the
// library's written order, so results must agree bit for bit.
#ifndef GEOMODES_TESTS_EEMD_REFERENCE_HPP
#define GEOMODES_TESTS_EEMD_REFERENCE_HPP

#include <math.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace reference {

// Computes a whole ensemble decomposition for the tests to compare with. eemd() scales the normal
// deviates of this generator by spread(), adds them to the series, and sifts each trial: extrema()
// picks the knots, envelope() runs a natural spline through them with second_derivatives(), and
// the mean of both envelopes is taken off. The generator's table and second state live in the
// object while the first state travels in the caller's seed, so both must be carried on together.
// Regrouping a float expression or reordering a sum can change the last bit and break the
// comparisons.
class Ran2 {
  public:
    float next(int& seed) {
        if (seed <= 0) {
            // Widened before the negation, because -INT_MIN does not fit an int; 0 and 2147483648
            // both become 1.
            const std::int64_t neg = -static_cast<std::int64_t>(seed);
            s_ = (neg > 0 && neg <= INT32_MAX) ? neg : 1;
            idum2_ = s_;
            // The first eight values, j = 40 to 33, are thrown away; the other 32 fill the table
            // from the last slot down to slot 0.
            for (int j = 40; j >= 1; --j) {
                s_ = ia1 * s_ % m1;
                if (j <= 32) table_[j - 1] = s_;
            }
            y_ = table_[0];
        } else {
            // A positive seed replaces the first state only; the table, y_ and idum2_ carry on.
            s_ = seed;
        }
        s_ = ia1 * s_ % m1;
        idum2_ = ia2 * idum2_ % m2;
        // y_ is at most 2147483562, and 67108862 * 32 = 2147483584, so the slot stays within 0 to
        // 31.
        const std::size_t slot = static_cast<std::size_t>(y_ / 67108862);
        // The old entry must be read before s_ overwrites it.
        y_ = table_[slot] - idum2_;
        table_[slot] = s_;
        if (y_ < 1) y_ += m1 - 1;
        seed = static_cast<int>(s_);
        const float scale = 1.0f / static_cast<float>(m1);
        // For y_ = 2147483562 the float product rounds to 1.0, so the cap keeps the result below
        // 1.
        return std::min(scale * static_cast<float>(y_), 1.0f - 1.2e-7f);
    }
    float normal(int& seed) {
        // Two statements fix the order of the draws; inside one expression the compiler could
        // choose it. u1 is above 0, so the logarithm is finite.
        const float u1 = next(seed);
        const float u2 = next(seed);
        return sqrtf(-2.0f * logf(u1)) * cosf(6.2831855f * u2);
    }

  private:
    static constexpr std::int64_t m1 = 2147483563, m2 = 2147483399, ia1 = 40014, ia2 = 40692;
    std::array<std::int64_t, 32> table_{};
    std::int64_t y_ = 0, idum2_ = 123456789, s_ = 0;
};

// Root mean square distance from the least-squares line, divided by n. It needs two samples: with
// one, stt is 0 and the slope is 0 / 0.
inline float spread(const std::vector<float>& x) {
    const float n = static_cast<float>(x.size());
    float st = 0, sx = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        st += static_cast<float>(i + 1);
    for (float v : x)
        sx += v;
    const float tm = st / n, xm = sx / n;
    float stt = 0, stx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float d = static_cast<float>(i + 1) - tm;
        stt += d * d;
        stx += (x[i] - xm) * d;
    }
    const float b = stx / stt;
    const float a = xm - b * tm;
    float ss = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float r = x[i] - (static_cast<float>(i + 1) * b + a);
        ss += r * r;
    }
    return sqrtf(ss / n);
}

struct Knot {
    int pos; // 1-based
    float val;
};

// Knots of the maxima (sign +1) or minima (sign -1) with extrapolated ends.
inline std::vector<Knot> extrema(const std::vector<float>& x, int sign) {
    const int n = static_cast<int>(x.size());
    std::vector<Knot> k{{1, x[0]}};
    for (int i = 2; i <= n - 1; ++i) {
        const float l = x[i - 2], c = x[i - 1], r = x[i];
        // Strict on the left and loose on the right, so a flat top counts once, at its first
        // sample: 0, 1, 1, 1, 0 gives one maximum at position 2.
        const bool hit = sign > 0 ? (c > l && c >= r) : (c < l && c <= r);
        if (hit) k.push_back({i, c});
    }
    k.push_back({n, x[n - 1]});
    const std::size_t K = k.size();
    // More than three knots means at least two inner ones, enough for a line to each end. An end
    // moves only outwards, up for maxima and down for minima.
    if (K > 3) {
        auto line = [](Knot a, Knot b, Knot at) {
            const float slope = (a.val - b.val) / static_cast<float>(a.pos - b.pos);
            return static_cast<float>(at.pos - a.pos) * slope + a.val;
        };
        const float left = line(k[1], k[2], k[0]);
        const float right = line(k[K - 2], k[K - 3], k[K - 1]);
        if (sign * left > sign * k[0].val) k[0].val = left;
        if (sign * right > sign * k[K - 1].val) k[K - 1].val = right;
    }
    return k;
}

// Solves the tridiagonal system in two sweeps. Going forward, y2 holds the elimination factors and
// u the right-hand side; going back, y2 becomes the solution. Both ends stay 0. Knots (1, 0), (3,
// 1), (5, 0) give p = 2 and u = -0.75 in the middle.
inline std::vector<float> second_derivatives(const std::vector<Knot>& k) {
    const std::size_t K = k.size();
    std::vector<float> y2(K, 0.0f), u(K, 0.0f);
    auto x = [&](std::size_t i) { return static_cast<float>(k[i].pos); };
    for (std::size_t i = 1; i + 1 < K; ++i) {
        const float dl = x(i) - x(i - 1), dr = x(i + 1) - x(i), span = x(i + 1) - x(i - 1);
        const float sig = dl / span;
        const float p = y2[i - 1] * sig + 2.0f;
        y2[i] = (sig - 1.0f) / p;
        const float curv = (k[i + 1].val - k[i].val) / dr - (k[i].val - k[i - 1].val) / dl;
        u[i] = ((6.0f * curv) / span - u[i - 1] * sig) / p;
    }
    for (std::size_t i = K - 1; i-- > 0;)
        y2[i] = y2[i] * y2[i + 1] + u[i];
    return y2;
}

// The spline through the knots at every position 1..n.
inline std::vector<float> envelope(const std::vector<Knot>& k, int n) {
    const std::vector<float> y2 = second_derivatives(k);
    std::vector<float> e(static_cast<std::size_t>(n));
    std::size_t j = 0; // interval [k[j], k[j+1]]
    for (int i = 1; i <= n; ++i) {
        // The knots must begin at 1 and end at n: at i = n the last knot is hit and returned as it
        // is, so k[j + 1] below exists.
        while (j + 1 < k.size() && k[j + 1].pos <= i)
            ++j;
        if (k[j].pos == i) {
            e[i - 1] = k[j].val;
            continue;
        }
        const Knot a = k[j], b = k[j + 1];
        const float h = static_cast<float>(b.pos - a.pos);
        const float A = static_cast<float>(b.pos - i) / h;
        const float B = static_cast<float>(i - a.pos) / h;
        const float lin = a.val * A + b.val * B;
        const float ca = A * A * A - A, cb = B * B * B - B;
        const float curv = ca * y2[j] + cb * y2[j + 1];
        e[i - 1] = (h * h) * curv / 6.0f + lin;
    }
    return e;
}

// modes[c][i]: column c (0-based), sample i.
inline std::vector<std::vector<float>> eemd(const std::vector<float>& x, float ratio, int trials,
                                            int m, int& seed, Ran2& gen) {
    const std::size_t n = x.size();
    std::vector<std::vector<float>> out(m + 2, std::vector<float>(n, 0.0f));
    for (int t = 0; t < trials; ++t) {
        std::vector<std::vector<float>> trial(m + 2);
        const float amp = ratio * spread(x);
        std::vector<float> w = x;
        // A single trial runs without noise and leaves the seed and the generator untouched.
        if (trials != 1)
            for (std::size_t i = 0; i < n; ++i)
                w[i] = gen.normal(seed) * amp + x[i];
        trial[0] = w;
        for (int mode = 1; mode <= m; ++mode) {
            const std::vector<float> start = w;
            for (int step = 0; step < 10; ++step) {
                const auto up = envelope(extrema(w, +1), static_cast<int>(n));
                const auto lo = envelope(extrema(w, -1), static_cast<int>(n));
                for (std::size_t i = 0; i < n; ++i)
                    w[i] -= (up[i] + lo[i]) / 2.0f;
            }
            trial[mode] = w;
            // What the mode leaves over is the input of the next one, so columns 1 to m + 1 add up
            // to column 0 but for rounding.
            for (std::size_t i = 0; i < n; ++i)
                w[i] = start[i] - w[i];
        }
        trial[m + 1] = w;
        for (int c = 0; c < m + 2; ++c)
            for (std::size_t i = 0; i < n; ++i)
                out[c][i] += trial[c][i];
    }
    for (auto& col : out)
        for (float& v : col)
            v /= static_cast<float>(trials);
    return out;
}

} // namespace reference

#endif
