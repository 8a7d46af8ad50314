// Kendall's tau-b: each of its three counts (pair bits, merge sort, direct
// comparison) against the straightforward form, bit for bit, on every vector
// target: untied, tied (both, one or neither variable of a pair), NaN, +-Inf,
// +-0, huge values outside the pair bits' bound, and constant variables;
// sizes past a word of pair bits (n = 65), a tile of words (n = 300: 702
// words) and a tile of rows (p = 40).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/pair_statistics.h"
#include "engine/tau_b_preparation.h"
#include "oracle.h"
#include "test_support.h"

using namespace testing_support;
using tarnwick::KendallMethod;

namespace {

// Row v takes kind v % kinds.size(), so the list repeats: of four kinds, rows 0, 4 and 8 share the
// first. The modulo needs a list that is not empty. The rows draw in turn from the caller's
// generator, so a changed size or list also changes the samples drawn after it.
std::vector<std::vector<double>> variables(int n, int p, const std::vector<Kind> &kinds,
                                           std::mt19937_64 &rng) {
    std::vector<std::vector<double>> rows;
    for (int v = 0; v < p; ++v) rows.push_back(generate(kinds[static_cast<size_t>(v) % kinds.size()], n, rng));
    return rows;
}

}  // namespace

TEST(TauB, EveryCountGivesTheStraightforwardBits) {
    std::mt19937_64 rng(23);
    // Five rows of this list already hold each pairing: rows 0 and 2 both tied, rows 0 and 1 tied
    // in one, rows 1 and 3 tied in neither.
    const std::vector<Kind> tied = {Kind::ties, Kind::normal, Kind::ties, Kind::ranks};
    // The smallest shape, p = 5, stops at the constant row; p = 7 is the first to reach the whole
    // list.
    const std::vector<Kind> mixed = {Kind::normal, Kind::special, Kind::ties, Kind::huge,
                                     Kind::constant, Kind::tiny, Kind::ties};
    struct Size { int n, p; };
    for (Size size : {Size{2, 5}, Size{3, 7}, Size{17, 9}, Size{65, 12}, Size{300, 40}})
        for (const auto *kinds : {&tied, &mixed}) {
            // Drawn once, ahead of the method and target loops, so that both methods and all
            // targets count the same data.
            const auto rows = variables(size.n, size.p, *kinds, rng);
            std::vector<const double *> pointers;
            // The pointers borrow the rows' buffers, so rows must stay alive and unresized while
            // they are in use.
            for (const auto &r : rows) pointers.push_back(r.data());
            for (KendallMethod method : {KendallMethod::pair_bits, KendallMethod::mergesort})
                for (tarnwick::Target target : available_targets()) {
                    const std::string label =
                        "n=" + std::to_string(size.n) + " p=" + std::to_string(size.p) +
                        (kinds == &mixed ? " mixed" : " tied") +
                        (method == KendallMethod::pair_bits ? " bits " : " mergesort ") +
                        target_name(target);
                    tarnwick::TauBPrepared prepared;
                    ASSERT_TRUE(tarnwick::tau_b_prepare_begin(pointers.data(), size.n, size.p,
                                                              method, &prepared, target))
                        << label;
                    ASSERT_TRUE(tarnwick::tau_b_prepare_variables(&prepared, 0, size.p)) << label;
                    for (int min_gap : {1, 3}) {
                        // Gap g keeps the pairs with i - j >= g. For p = 5 the loops below visit
                        // 10 pairs at gap 1 and 3 at gap 3.
                        const int64_t pairs = tarnwick::pair_count({0, size.p, min_gap});
                        // The extra last cell is a guard. Tau lies in [-1, 1], so -7 can't be a
                        // result: a cell left unwritten fails the comparison, and a write just
                        // past the end changes the guard.
                        std::vector<double> tau(static_cast<size_t>(pairs) + 1, -7.0);
                        std::vector<uint32_t> scratch(tarnwick::kendall_scratch_words(size.n));
                        tarnwick::tau_b_block(&prepared, 0, size.p, min_gap, tau.data(),
                                              scratch.data());
                        int64_t q = 0;
                        // q follows the order of the block's output: i ascending, then j
                        // ascending. At gap 3 cells 0, 1 and 2 are the pairs (3, 0), (4, 0) and
                        // (4, 1).
                        for (int i = min_gap; i < size.p; ++i)
                            for (int j = 0; j <= i - min_gap; ++j, ++q) {
                                const double expected = oracle::tau_b(pointers[static_cast<size_t>(i)], pointers[static_cast<size_t>(j)], size.n);
                                ASSERT_SAME_BITS_CELL(tau[static_cast<size_t>(q)], expected,
                                                      label + " pair (" + std::to_string(i) +
                                                          ", " + std::to_string(j) + ")",
                                                      q);
                                // The direct count takes raw values and needs no preparation, so
                                // it is checked here pair by pair, not as a third method of the
                                // loop.
                                EXPECT_SAME_BITS(tarnwick::tau_b_direct(pointers[static_cast<size_t>(i)], pointers[static_cast<size_t>(j)], size.n, target),
                                                 expected)
                                    << label << " direct (" << i << ", " << j << ")";
                            }
                        EXPECT_EQ(tau[static_cast<size_t>(pairs)], -7.0) << label;
                    }
                    tarnwick::tau_b_release(&prepared);
                }
        }
}

// Worked cases: cor(x, y, method = "kendall") in R gives these values.
TEST(TauB, WorkedCases) {
    struct Case {
        std::vector<double> x, y;
        double tau_b;
    };
    // The expected values are expressions because the comparison is of bits and their rounding
    // counts. In the third case one of six pairs is discordant, so S = 5 - 1 = 4. In the sixth, -0
    // equals 0, so the first two points tie in both variables; the other five pairs give S = 2 - 3
    // = -1.
    const Case cases[] = {
        {{1, 2, 3, 4}, {1, 2, 3, 4}, 1.0},
        {{1, 2, 3, 4}, {4, 3, 2, 1}, -1.0},
        {{1, 3, 2, 4}, {1, 2, 3, 4}, ((2 * 4.0) / 4) / 3},  // no tie: tau-a's bits
        {{1, 1, 2, 2}, {1, 2, 3, 4}, 4.0 / std::sqrt(4.0 * 6.0)},  // S = 4, n_x = 2
        {{1, 1, 2, 2}, {1, 1, 2, 2}, 1.0},                         // ties in both: S = 4
        {{-0.0, 0.0, 1, -INFINITY}, {2, 2, 3, INFINITY}, -1.0 / std::sqrt(5.0 * 5.0)},
        {{3, 3, 3}, {1, 2, 3}, std::nan("")},
        {{1, NAN, 3}, {1, 2, 3}, std::nan("")},
    };
    // These cases check the oracle itself, whose values the test above takes as the truth.
    for (const Case &c : cases)
        EXPECT_SAME_BITS(oracle::tau_b(c.x.data(), c.y.data(), static_cast<int>(c.x.size())),
                         c.tau_b)
            << c.x[0] << " " << c.x[1] << " ...";
}
