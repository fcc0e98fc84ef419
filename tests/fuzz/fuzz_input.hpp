// Turns fuzzer bytes into bounded integers and arbitrary floating-point bit
// patterns; reads past the end give zeros.
#ifndef GEOMODES_FUZZ_INPUT_HPP
#define GEOMODES_FUZZ_INPUT_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace geomodes::fuzz {

class Input {
  public:
    Input(const std::uint8_t* bytes, std::size_t size) : p_(bytes), left_(size) {}

    std::size_t left() const { return left_; }

    // An integer in [lo, hi].
    int small_int(int lo, int hi) {
        const unsigned span = unsigned(hi - lo) + 1u;
        return lo + int(byte() % span);
    }
    std::int32_t int32() {
        std::uint32_t u = 0;
        take(&u, sizeof u);
        std::int32_t v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
    // A float from raw bits: NaN, infinities and huge values included.
    float real32() {
        float v = 0.0f;
        take(&v, sizeof v);
        return v;
    }
    // A double that is mostly a plain small value, sometimes raw bits.
    double real() {
        const std::uint8_t tag = byte();
        if (tag < 200) return (double(tag) - 100.0) / 8.0;
        double v = 0.0;
        take(&v, sizeof v);
        return v;
    }
    std::uint8_t byte() {
        std::uint8_t b = 0;
        take(&b, 1);
        return b;
    }

  private:
    void take(void* out, std::size_t n) {
        const std::size_t k = n < left_ ? n : left_;
        std::memset(out, 0, n);
        std::memcpy(out, p_, k);
        p_ += k;
        left_ -= k;
    }
    const std::uint8_t* p_;
    std::size_t left_;
};

} // namespace geomodes::fuzz

#endif
