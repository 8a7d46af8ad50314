/*
 * Checks the pair coefficients and the aggregates over all pairs of variables by comparing bits,
 * so a change in the order of rounding counts as a failure. Tables of small worked cases fix the
 * edge behaviour, and generated data is then compared with the oracle's plain form. Coefficients
 * take two vectors, while aggregates take an observation-major block that block_of builds from
 * per-variable lists and run hands to the routine. One further test reads the recording host's log
 * around an aggregate call to check the order of requests and releases. Seeds are fixed, so adding
 * a draw changes the data that follows it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "aggregate_members.h"
#include "oracle.h"
#include "recording_host.h"
#include "tarnwick.h"
#include "test_support.h"

using namespace testing_support;

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using CoefficientRoutine = double (*)(const double *, const double *, const int *);
using AggregateRoutine = void (*)(const double *, const int *, const int *, double *);

// One row of the table: the routine is called on x, y and n, and its result must have the bits of
// expected. The name serves only to label a failure.
struct CoefficientCase {
    const char *name;
    CoefficientRoutine routine;
    std::vector<double> x, y;
    int n;  // may differ from the vectors' length (n <= 0)
    double expected;
};

}  // namespace

// Pearson cases pin rounding as well as value: exchanging (1,2,3) and (2,4,7) changes the last
// digit, so argument order matters. An exact constant has zero variance and gives 0/0, NaN. For
// three values of 0.1 the computed mean is not exactly 0.1, so the deviations are tiny but equal,
// the variance is not zero and the result is 0.
TEST(Coefficients, WorkedCases) {
    // Spearman follows 1 - 6 * D / (n * (n * n - 1)), D being the sum of squared differences. For
    // n = 4, D = 2 gives 1 - 12/60 = 0.8; for n = 1, D = 1 gives 1 - 6/0 = -inf and D = 0 gives
    // NaN; n = -2 gives 1 - 0/-6 = 1. Kendall adds 1 for a pair whose product is >= 0 and
    // subtracts 1 otherwise, so a constant scores 1 and a NaN pair -1: with one NaN among three
    // values the score is -1 and the result -1/3.
    const std::vector<CoefficientCase> cases = {
        {"pearson n=0", pearson, {}, {}, 0, nan_},
        {"pearson n=1", pearson, {3}, {4}, 1, nan_},
        {"pearson (1,2) self", pearson, {1, 2}, {1, 2}, 2, 0.9999999999999999},
        {"pearson (1,2) reversed", pearson, {1, 2}, {2, 1}, 2, -0.9999999999999999},
        {"pearson first divides first", pearson, {1, 2, 3}, {2, 4, 7}, 3, 0.9933992677987827},
        {"pearson exchanged", pearson, {2, 4, 7}, {1, 2, 3}, 3, 0.9933992677987828},
        {"pearson n=4", pearson, {1, 2, 3, 4}, {1, 3, 2, 4}, 4, 0.7999999999999999},
        {"pearson exact constant", pearson, {5, 5, 5}, {1, 2, 3}, 3, nan_},
        {"pearson inexact constant", pearson, {0.1, 0.1, 0.1}, {1, 2, 3}, 3, 0.0},
        {"pearson NaN", pearson, {1, nan_, 3}, {1, 2, 3}, 3, nan_},
        {"pearson Inf", pearson, {1, 2, inf}, {1, 2, 3}, 3, nan_},
        {"spearman n=0", spearman, {}, {}, 0, nan_},
        {"spearman n=1 differ", spearman, {1}, {2}, 1, -inf},
        {"spearman n=1 equal", spearman, {1}, {1}, 1, nan_},
        {"spearman n=2 same", spearman, {1, 2}, {1, 2}, 2, 1.0},
        {"spearman n=2 reversed", spearman, {1, 2}, {2, 1}, 2, -1.0},
        {"spearman reversed 3", spearman, {1, 2, 3}, {3, 2, 1}, 3, -1.0},
        {"spearman n=4", spearman, {1, 2, 3, 4}, {1, 3, 2, 4}, 4, 0.8},
        {"spearman not ranks", spearman, {1, 2, 3}, {2, 3, 4}, 3, 0.25},
        {"spearman ties", spearman, {1, 1}, {1, 2}, 2, 0.0},
        {"spearman NaN", spearman, {1, nan_}, {1, 2}, 2, nan_},
        {"spearman n=-1", spearman, {}, {}, -1, nan_},
        {"spearman n=-2", spearman, {}, {}, -2, 1.0},
        {"kendall n=0", kendall, {}, {}, 0, nan_},
        {"kendall n=1", kendall, {1}, {2}, 1, nan_},
        {"kendall n=2 +", kendall, {1, 2}, {3, 4}, 2, 1.0},
        {"kendall n=2 -", kendall, {1, 2}, {4, 3}, 2, -1.0},
        {"kendall same", kendall, {1, 2, 3}, {1, 2, 3}, 3, 1.0},
        {"kendall n=4", kendall, {1, 2, 3, 4}, {1, 3, 2, 4}, 4, 0.6666666666666666},
        {"kendall constant", kendall, {1, 1, 1}, {3, 1, 2}, 3, 1.0},
        {"kendall NaN pairs count -1", kendall, {1, nan_, 3}, {1, 2, 3}, 3, -0.3333333333333333},
        {"kendall 0*Inf", kendall, {0, 0}, {0, inf}, 2, -1.0},
        {"kendall n=-3", kendall, {}, {}, -3, 0.0},
    };
    for (const auto &c : cases) {
        const double got = c.routine(c.x.data(), c.y.data(), &c.n);
        EXPECT_SAME_BITS(got, c.expected) << c.name;
    }
    // n = 10^5: N*N - 1 is formed in double, exactly 1e10 - 1.
    std::vector<double> ranks(100000), reversed(100000);
    // Two permutations of 1 to 100000 in opposite order. At this size n * n is 1e10, too large for
    // a 32-bit int.
    for (int i = 0; i < 100000; ++i) {
        ranks[static_cast<size_t>(i)] = i + 1;
        reversed[static_cast<size_t>(i)] = 100000 - i;
    }
    const int big = 100000;
    EXPECT_SAME_BITS(spearman(ranks.data(), reversed.data(), &big),
                     oracle::spearman(ranks.data(), reversed.data(), big));
    // Identical ranks make every difference zero, so the result is exactly 1 whatever the
    // denominator rounds to.
    EXPECT_SAME_BITS(spearman(ranks.data(), ranks.data(), &big), 1.0);
}

TEST(Coefficients, AgreeWithStraightforwardFormBitForBit) {
    std::mt19937_64 rng(20261222);
    for (int n : {2, 3, 5, 8, 17, 64, 129, 500}) {
        // Ordered pairs of kinds are run, not just unordered ones, because exchanging the
        // arguments can change the last bit. x is drawn before y from the one generator.
        for (Kind kx : all_kinds())
            for (Kind ky : all_kinds())
                for (int rep = 0; rep < 2; ++rep) {
                    auto x = generate(kx, n, rng), y = generate(ky, n, rng);
                    const std::string label = std::string(kind_name(kx)) + "/" +
                                              kind_name(ky) + " n=" + std::to_string(n);
                    EXPECT_SAME_BITS(pearson(x.data(), y.data(), &n),
                                     oracle::pearson(x.data(), y.data(), n)) << label;
                    EXPECT_SAME_BITS(spearman(x.data(), y.data(), &n),
                                     oracle::spearman(x.data(), y.data(), n)) << label;
                    EXPECT_SAME_BITS(kendall(x.data(), y.data(), &n),
                                     oracle::kendall(x.data(), y.data(), n)) << label;
                }
    }
}

namespace {

double run(const AggregateMember &a, const std::vector<double> &block, int n, int p) {
    double out = 7.5;  // overwritten, never read
    a.routine(block.data(), &n, &p, &out);
    return out;
}

// Column-major list of variables to an observation-major block.
std::vector<double> block_of(const std::vector<std::vector<double>> &variables) {
    // The first variable sets n for all, so the lists must have equal length; an empty list gives
    // n = 0 without touching element 0. For example {{1,2,3},{4,5,6}} becomes {1,4,2,5,3,6}.
    const size_t p = variables.size(), n = p ? variables[0].size() : 0;
    std::vector<double> block(n * p);
    for (size_t t = 0; t < n; ++t)
        for (size_t v = 0; v < p; ++v) block[t * p + v] = variables[v][t];
    return block;
}

}  // namespace

TEST(Aggregates, HostRequestsAndReleases) {
    // Enough for the largest case, 4 observations of 3 variables; p = 1 reads only the first four
    // values.
    const std::vector<double> block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const AggregateMember &a : aggregate_members())
        for (int p : {0, 1, 3}) {
            // With no variables the block is empty too, and the request for zero row pointers is
            // still expected in the log.
            const int n = p ? 4 : 0;
            host::start_recording();
            run(a, block, n, p);
            auto events = host::recorded_events();
            // p row pointers, then p rows of n doubles, then releases only.
            ASSERT_GE(events.size(), static_cast<size_t>(p + 1)) << a.name;
            EXPECT_EQ(events[0].kind, host::Event::request);
            EXPECT_EQ(events[0].elements, static_cast<size_t>(p)) << a.name;
            EXPECT_EQ(events[0].element_size, sizeof(void *)) << a.name;
            for (int v = 1; v <= p; ++v) {
                EXPECT_EQ(events[static_cast<size_t>(v)].kind, host::Event::request) << a.name;
                EXPECT_EQ(events[static_cast<size_t>(v)].elements, static_cast<size_t>(n));
                EXPECT_EQ(events[static_cast<size_t>(v)].element_size, sizeof(double));
            }
            EXPECT_TRUE(host::releases_match_requests(events)) << a.name << " p=" << p;
            // The row pointers are needed to find the rows, so their array has to outlive them.
            // Its block was the first requested and must be the last released.
            EXPECT_EQ(events.back().block, events[0].block) << "row array released last";
        }
}

TEST(Aggregates, WorkedCases) {
    // The routine is given by name and looked up among the aggregate members; variables are
    // written one list per variable.
    struct Case {
        const char *routine;
        std::vector<std::vector<double>> variables;
        int n, p;
        double expected;
    };
    // Both forms work on squares: 0.9999999999999999 squared gives 0.9999999999999998. A NaN
    // coefficient spoils the l2 sum but is passed over by the maximum, so the constant variable
    // (5,5,5) gives NaN in one and the square of the remaining pair in the other. Three Kendall
    // coefficients of -1 add up to 3 and have maximum 1. A single variable has no pair and gives
    // 0.
    const std::vector<Case> cases = {
        {"pearson_l2", {{1, 2}, {1, 2}}, 2, 2, 0.9999999999999998},
        {"pearson_max", {{1, 2}, {1, 2}}, 2, 2, 0.9999999999999998},
        {"spearman_l2", {{1, 2, 3}, {3, 2, 1}}, 3, 2, 1.0},
        {"spearman_max", {{1, 2, 3}, {3, 2, 1}}, 3, 2, 1.0},
        {"kendall_l2", {{1, 2, 3}, {1, 1, 2}}, 3, 2, 1.0},
        {"kendall_max", {{1, 2, 3}, {1, 1, 2}}, 3, 2, 1.0},
        {"pearson_l2", {{5, 5, 5}, {1, 2, 3}, {3, 2, 1}}, 3, 3, nan_},
        {"pearson_max", {{5, 5, 5}, {1, 2, 3}, {3, 2, 1}}, 3, 3, 0.9999999999999998},
        {"pearson_l2", {{0.1, 0.1, 0.1}, {1, 2, 3}}, 3, 2, 0.0},
        {"pearson_max", {{0.1, 0.1, 0.1}, {1, 2, 3}}, 3, 2, 0.0},
        {"kendall_l2", {{1, 2}, {2, 1}, {nan_, 3}}, 2, 3, 3.0},
        {"kendall_max", {{1, 2}, {2, 1}, {nan_, 3}}, 2, 3, 1.0},
        {"spearman_l2", {{1}, {2}, {4}}, 1, 3, inf},
        {"spearman_l2", {{1}, {2}, {1}}, 1, 3, nan_},
        {"spearman_max", {{1}, {2}, {1}}, 1, 3, inf},
        {"spearman_max", {{1}, {1}}, 1, 2, 0.0},
        {"pearson_l2", {{1}, {2}}, 1, 2, nan_},
        {"pearson_max", {{1}, {2}}, 1, 2, 0.0},
        {"kendall_l2", {{1}, {2}}, 1, 2, nan_},
        {"kendall_max", {{1}, {2}}, 1, 2, 0.0},
        {"pearson_l2", {{4, 1, 2}}, 3, 1, 0.0},
        {"kendall_max", {{4, 1, 2}}, 3, 1, 0.0},
    };
    for (const Case &c : cases) {
        // Stays null when no member has the name, so a misspelt row stops the test before the
        // pointer is used.
        const AggregateMember *a = nullptr;
        for (const AggregateMember &candidate : aggregate_members())
            if (std::string(candidate.name) == c.routine) a = &candidate;
        ASSERT_NE(a, nullptr);
        EXPECT_SAME_BITS(run(*a, block_of(c.variables), c.n, c.p), c.expected)
            << c.routine << " n=" << c.n << " p=" << c.p;
    }
    // n = 0 with p >= 2: every coefficient is 0/0.
    for (const AggregateMember &a : aggregate_members())
        EXPECT_SAME_BITS(run(a, {}, 0, 3), a.is_max ? 0.0 : nan_) << a.name;
}

TEST(Aggregates, AgreeWithStraightforwardFormBitForBit) {
    std::mt19937_64 rng(7);
    struct Size { int n, p; };
    // Includes no observations, a single one, and more variables than observations as well as
    // fewer.
    for (Size s : {Size{0, 3}, Size{1, 4}, Size{2, 5}, Size{3, 2}, Size{7, 9}, Size{33, 6},
                   Size{100, 12}, Size{257, 5}})
        for (Kind kind : all_kinds()) {
            // Mix kinds across variables so pairs meet unlike data.
            std::vector<std::vector<double>> variables;
            // Variables 0, 3, 6 and so on are normal and the others have the kind under test, so a
            // block holds pairs of like and of unlike data.
            for (int v = 0; v < s.p; ++v)
                variables.push_back(generate(v % 3 == 0 ? Kind::normal : kind, s.n, rng));
            const auto block = block_of(variables);
            for (const AggregateMember &a : aggregate_members()) {
                const double expected = a.expected(block.data(), s.n, s.p);
                EXPECT_SAME_BITS(run(a, block, s.n, s.p), expected)
                    << a.name << " " << kind_name(kind) << " n=" << s.n << " p=" << s.p;
            }
        }
}
