// Bit-level comparison of doubles and generators of test samples.
#ifndef TARNWICK_TEST_SUPPORT_H
#define TARNWICK_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vector_target.h"

namespace testing_support {

// Every vector target this processor runs, in the list's order (baseline
// first): differential tests run each kernel on each.
inline std::vector<tarnwick::Target> available_targets() {
    std::vector<tarnwick::Target> targets;
    for (int t = 0; t < tarnwick::kTargetCount; ++t)
        if (tarnwick::target_supported(static_cast<tarnwick::Target>(t)))
            targets.push_back(static_cast<tarnwick::Target>(t));
    return targets;
}

inline std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Same bits, except that any NaN equals any NaN (the payload is not fixed).
inline bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return bits_of(a) == bits_of(b);
}

inline std::string describe(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g (0x%016llx)", v,
                  static_cast<unsigned long long>(bits_of(v)));
    return text;
}

#define EXPECT_SAME_BITS(actual, expected)                                   \
    EXPECT_PRED_FORMAT2(::testing_support::assert_same_bits, actual, expected)

inline ::testing::AssertionResult assert_same_bits(const char *actual_text,
                                                   const char *expected_text,
                                                   double actual, double expected) {
    if (same_bits(actual, expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual_text << " = " << describe(actual) << "\n"
           << expected_text << " = " << describe(expected);
}

// Stops at the first differing cell of an array, naming it.
#define ASSERT_SAME_BITS_CELL(actual, expected, label, index) \
    ASSERT_PRED_FORMAT2(::testing_support::assert_same_bits, actual, expected) \
        << (label) << " cell " << (index)

// The kinds of values a generated vector holds.
enum class Kind {
    normal,         // continuous, no ties
    ranks,          // a permutation of 1..n
    ties,           // few distinct small integers
    special,        // normal values with NaN, +-Inf, +-0, subnormals, huge, tiny
    huge,           // magnitudes near 1e154..1e308: squares and products overflow
    tiny,           // magnitudes near 1e-160..1e-320: squares underflow
    constant,       // one repeated value
};

inline const char *kind_name(Kind kind) {
    switch (kind) {
        case Kind::normal: return "normal";
        case Kind::ranks: return "ranks";
        case Kind::ties: return "ties";
        case Kind::special: return "special";
        case Kind::huge: return "huge";
        case Kind::tiny: return "tiny";
        case Kind::constant: return "constant";
    }
    return "?";
}

inline const std::vector<Kind> &all_kinds() {
    static const std::vector<Kind> kinds = {Kind::normal,  Kind::ranks, Kind::ties,
                                            Kind::special, Kind::huge,  Kind::tiny,
                                            Kind::constant};
    return kinds;
}

inline double special_value(std::mt19937_64 &rng) {
    static const double values[] = {NAN,
                                    INFINITY,
                                    -INFINITY,
                                    0.0,
                                    -0.0,
                                    4.9406564584124654e-324,
                                    -2.2250738585072009e-308,
                                    1e300,
                                    -1.5e154,
                                    1e-300,
                                    1.0,
                                    -1.0};
    return values[rng() % (sizeof values / sizeof values[0])];
}

inline std::vector<double> generate(Kind kind, int count, std::mt19937_64 &rng) {
    std::vector<double> v(count > 0 ? count : 0);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    switch (kind) {
        case Kind::normal:
            for (double &e : v) e = normal(rng);
            break;
        case Kind::ranks:
            for (int i = 0; i < count; ++i) v[i] = i + 1;
            std::shuffle(v.begin(), v.end(), rng);
            break;
        case Kind::ties:
            for (double &e : v) e = static_cast<double>(rng() % 4);
            break;
        case Kind::special:
            for (double &e : v) e = (rng() % 5 == 0) ? special_value(rng) : normal(rng);
            break;
        case Kind::huge:
            for (double &e : v)
                e = std::ldexp(unit(rng) + 0.5, 500 + static_cast<int>(rng() % 520)) *
                    (rng() % 2 ? 1 : -1);
            break;
        case Kind::tiny:
            for (double &e : v)
                e = std::ldexp(unit(rng) + 0.5, -520 - static_cast<int>(rng() % 550)) *
                    (rng() % 2 ? 1 : -1);
            break;
        case Kind::constant: {
            const double c = (rng() % 2) ? 5.0 : 0.1;
            for (double &e : v) e = c;
            break;
        }
    }
    return v;
}

}  // namespace testing_support

#endif
