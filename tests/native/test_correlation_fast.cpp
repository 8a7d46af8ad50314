// The fast correlation paths against the straightforward form, bit for bit,
// at the places where they switch: the bound under which the sorted Kendall
// count applies, the two Kendall methods of the aggregates, the sizes around
// the panel width and the row blocks of the lane-interleaved kernels, and
// every vector target.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "aggregate_members.h"
#include "correlation_kernels.h"
#include "statistic_preparation.h"
#include "oracle.h"
#include "tarnwick.h"
#include "test_support.h"

using namespace testing_support;
using tarnwick::KendallMethod;

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Score of direct enumeration, from the oracle's coefficient (exact: the
// coefficient is 2S/(n(n-1)) rounded, and S is recovered for small n).
int64_t oracle_score(const std::vector<double> &x, const std::vector<double> &y) {
    // Counts by enumeration: each pair j < i adds 1 when the product of differences is >= 0 and
    // subtracts 1 otherwise. Ties and products that underflow to -0 therefore add 1, and a NaN
    // product subtracts 1 because the comparison is false.
    const int n = static_cast<int>(x.size());
    int64_t s = 0;
    for (int i = 1; i < n; ++i)
        for (int j = 0; j < i; ++j)
            s += ((x[i] - x[j]) * (y[i] - y[j]) >= 0.0) ? 1 : -1;
    return s;
}

// A short pair of vectors near the edge of what sorting can count. Sorting sees only the order of
// values, so it matches enumeration only while no product underflows to zero or becomes NaN.
struct BoundCase {
    const char *name;
    std::vector<double> x, y;
    // The value kendall_score_sorted must return: true when it has counted the pairs, false when
    // it declines the data.
    bool sort_applies;
};

const std::vector<BoundCase> &bound_cases() {
    // The bound is tighter than overflow. 2^1022 minus its negative is 2^1023; the next double
    // above gives a difference that is still finite, yet that case must be declined.
    const double big = std::ldexp(1.0, 1022), above = std::nextafter(big, inf);
    // Sets up the rounding cases: g times 0.75 * g is three quarters of the least subnormal and
    // rounds up to it, while g times 0.5 * g is exactly half and rounds to even, to zero. A
    // discordant pair would then count as +1, which an ordering count cannot see.
    const double g = std::ldexp(1.0, -537);  // g * g = 2^-1074, the least subnormal
    // Static, so the returned reference stays valid and the table is built once. The concordant
    // underflow is declined although its score would come out the same: the test is on the size of
    // the gaps, not on their signs.
    static const std::vector<BoundCase> cases = {
        {"ties in x, in y and in both", {1, 1, 2, 3, 3}, {2, 1, 1, 3, 3}, true},
        {"-0 and +0 are one value", {-0.0, 0.0, 1, -0.0}, {1, 2, 0, 0.0}, true},
        {"constant x", {5, 5, 5, 5}, {1, 3, 2, 4e-320}, true},
        {"gap product is the least subnormal", {0, g}, {0, -g}, true},
        {"gap product 1.5 half-subnormals rounds up", {0, g}, {0, -0.75 * g}, true},
        {"gap product half a subnormal rounds to 0", {0, g}, {0, -0.5 * g}, false},
        {"discordant product underflows to -0", {0, 1e-200, 2}, {0, -1e-200, 1}, false},
        {"concordant product underflows to +0", {0, 1e-200}, {0, 1e-200}, false},
        {"subnormal values with a wide partner", {4.9e-324, 1e-323, 1.5e-323}, {1, -1, 3}, true},
        {"values at 2^1022, difference 2^1023", {big, -big, 0}, {0, 0, 1}, true},
        {"a value just above 2^1022", {above, -above, 0}, {0, 0, 1}, false},
        {"difference overflows against a tie", {DBL_MAX, -DBL_MAX}, {0, 0}, false},
        {"difference overflows, no tie", {1e308, -1e308, 0}, {1, 2, 3}, false},
        {"NaN", {1, nan_, 3}, {1, 2, 3}, false},
        {"zero difference times infinity", {0, 0}, {0, inf}, false},
        {"infinities", {-inf, 1, inf}, {1, 2, 3}, false},
    };
    return cases;
}

// Pads a short fixture with 300 normal values, keeping its hazard: the
// fixture's own pairs still have the same differences.
void extend(std::vector<double> &v, std::mt19937_64 &rng) {
    // Values are appended, never inserted, so the fixture keeps its indexes. Fixtures of 2 to 5
    // values grow to between 302 and 305, past the 256 around which kendall starts sorting.
    std::normal_distribution<double> normal;
    for (int k = 0; k < 300; ++k) v.push_back(normal(rng));
}

}  // namespace

TEST(KendallSortedCount, AppliesExactlyWithinTheBound) {
    std::mt19937_64 rng(11);
    for (const BoundCase &c : bound_cases()) {
        // Preset to a value no fixture this short can score, so a routine that returns true
        // without writing it fails the comparison.
        int64_t score = 12345;
        const int n = static_cast<int>(c.x.size());
        std::vector<char> scratch(tarnwick::kendall_sort_scratch_bytes(n) + 16);
        const bool applied =
            tarnwick::kendall_score_sorted(c.x.data(), c.y.data(), n, scratch.data(), &score);
        EXPECT_EQ(applied, c.sort_applies) << c.name;
        if (applied) EXPECT_EQ(score, oracle_score(c.x, c.y)) << c.name;
        // Enumeration has no bound to respect, so it must match the oracle on the declined
        // fixtures too, on each available target.
        for (tarnwick::Target target : available_targets())
            EXPECT_EQ(tarnwick::kendall_score_direct(c.x.data(), c.y.data(), n, target),
                      oracle_score(c.x, c.y)) << c.name << " " << target_name(target);
        // Past the size where kendall sorts, and in both aggregate methods.
        std::vector<double> x = c.x, y = c.y;
        extend(x, rng);
        extend(y, rng);
        const int big_n = static_cast<int>(x.size());
        EXPECT_SAME_BITS(kendall(x.data(), y.data(), &big_n),
                         oracle::kendall(x.data(), y.data(), big_n)) << c.name;
        // The prepared form takes one pointer per variable: row 0 is x and row 1 is y. The arrays
        // must stay alive and unresized while they are in use.
        const double *rows[] = {x.data(), y.data()};
        for (KendallMethod method : {KendallMethod::pair_bits, KendallMethod::mergesort}) {
            tarnwick::KendallPrepared prepared;
            ASSERT_TRUE(tarnwick::kendall_prepare(rows, big_n, 2, method, &prepared,
                                                  tarnwick::best_target()));
            double tau[2];
            std::vector<uint32_t> scratch(tarnwick::kendall_scratch_words(big_n));
            // Row 1 with j_end = 1 asks for column 0 alone, so only tau[0] is compared. The row
            // variable comes first, hence the oracle is called with y before x.
            tarnwick::kendall_row(&prepared, 1, 1, tau, scratch.data());
            tarnwick::kendall_release(&prepared);
            EXPECT_SAME_BITS(tau[0], oracle::kendall(y.data(), x.data(), big_n)) << c.name;
        }
    }
}

TEST(KendallSortedCount, AgreesWithDirectEnumerationAcrossSizesAndData) {
    std::mt19937_64 rng(5);
    // 255/256/257: where kendall starts sorting; 5000: many merge levels.
    for (int n : {255, 256, 257, 1000, 5000})
        for (Kind kx : all_kinds())
            for (Kind ky : all_kinds()) {
                // At 5000 observations one coefficient means 12,497,500 pairs by enumeration, so
                // only equal kinds, or a normal x, are run. The test comes before any draw, so
                // skipped combinations leave the random sequence alone.
                if (n == 5000 && kx != ky && kx != Kind::normal) continue;
                auto x = generate(kx, n, rng), y = generate(ky, n, rng);
                EXPECT_SAME_BITS(kendall(x.data(), y.data(), &n),
                                 oracle::kendall(x.data(), y.data(), n))
                    << kind_name(kx) << "/" << kind_name(ky) << " n=" << n;
            }
}

// Runs both explicit methods and the automatic choice on every available target. The choice may
// affect speed only: each coefficient must have the oracle's bits.
TEST(KendallAggregateMethods, AgreeWithDirectEnumeration) {
    std::mt19937_64 rng(3);
    struct Size { int n, p; };
    // 64/65 and 129: rows of pair bits that fill or just overflow a word;
    // 2100: merge-sort counts with several merge levels and tie groups.
    for (Size s : {Size{2, 3}, Size{3, 4}, Size{64, 5}, Size{65, 5}, Size{129, 6},
                   Size{300, 4}, Size{2100, 3}})
        for (Kind kind : all_kinds()) {
            std::vector<std::vector<double>> variables;
            // Even variables have ties and odd ones the kind under test, so a tied variable meets
            // both another tied one and unlike data.
            for (int v = 0; v < s.p; ++v)
                variables.push_back(generate(v % 2 ? kind : Kind::ties, s.n, rng));
            // These pointers refer to storage owned by variables, which must not be changed while
            // rows is in use.
            std::vector<const double *> rows;
            for (auto &v : variables) rows.push_back(v.data());
            const size_t up = static_cast<size_t>(s.p);
            // The full square, diagonal and upper part included, because rows are requested below
            // with j_end = p. It is computed once and reused for all methods and targets.
            std::vector<double> expected(up * up);
            for (size_t i = 0; i < up; ++i)
                for (size_t j = 0; j < up; ++j)
                    expected[i * up + j] = oracle::kendall(rows[i], rows[j], s.n);
            for (KendallMethod method : {KendallMethod::pair_bits, KendallMethod::mergesort,
                                         KendallMethod::automatic})
                for (tarnwick::Target target : available_targets()) {
                    tarnwick::KendallPrepared prepared;
                    ASSERT_TRUE(tarnwick::kendall_prepare(rows.data(), s.n, s.p, method,
                                                          &prepared, target));
                    std::vector<double> tau(up);
                    // Sized from n alone and used again for each row, so a row must not depend on
                    // what the previous one left there.
                    std::vector<uint32_t> scratch(tarnwick::kendall_scratch_words(s.n));
                    for (int i = 0; i < s.p; ++i) {
                        // j_end past i too, as the joint scan may ask.
                        tarnwick::kendall_row(&prepared, i, s.p, tau.data(), scratch.data());
                        for (size_t j = 0; j < up; ++j)
                            ASSERT_SAME_BITS_CELL(
                                tau[j], expected[static_cast<size_t>(i) * up + j],
                                std::string(kind_name(kind)) + " n=" + std::to_string(s.n) +
                                    " method " + std::to_string(static_cast<int>(method)) +
                                    " i=" + std::to_string(i),
                                j);
                    }
                    // A new preparation is made for each method and target, so each is released
                    // before the next iteration.
                    tarnwick::kendall_release(&prepared);
                }
        }
}

// Blocks of rows counted in tiles of pair bits: groups of 32 rows (a block
// of 40 crosses one), chunks of 512 words (n = 300: three chunks), variables
// outside the bound (special, huge) enumerated directly inside a tile, and
// rows before min_gap with no column.
TEST(KendallAggregateMethods, TiledBlocksGiveThePerPairBits) {
    std::mt19937_64 rng(41);
    const int n = 300, p = 44;
    // The kinds repeat every five variables: 2, 7, 12 and so on are special and 3, 8, 13 and so on
    // are huge, which spreads them among ordinary variables in the same tile.
    const Kind kinds[] = {Kind::normal, Kind::ties, Kind::special, Kind::huge, Kind::tiny};
    std::vector<std::vector<double>> variables;
    for (int v = 0; v < p; ++v) variables.push_back(generate(kinds[v % 5], n, rng));
    std::vector<const double *> rows;
    for (auto &v : variables) rows.push_back(v.data());
    for (int min_gap : {1, 3})
        for (tarnwick::Target target : available_targets()) {
            tarnwick::KendallPrepared prepared;
            ASSERT_TRUE(tarnwick::kendall_prepare(rows.data(), n, p, KendallMethod::pair_bits,
                                                  &prepared, target));
            std::vector<uint32_t> scratch(tarnwick::kendall_scratch_words(n));
            // Starting at row 2 gives an empty row when min_gap is 3, since j would have to be at
            // most -1. Row 3 is then the first to have a pair.
            const int i_first = 2, i_end = p;
            std::vector<double> tau;
            // Makes room for exactly the pairs of the block, 945 for a gap of 1 and 861 for a gap
            // of 3. The filler -7 lies outside the range of a coefficient, so a cell that is not
            // written is recognised.
            for (int i = i_first; i < i_end; ++i)
                for (int j = 0; j <= i - min_gap; ++j) tau.push_back(-7.0);
            tarnwick::kendall_block(&prepared, i_first, i_end, min_gap, tau.data(),
                                    scratch.data());
            tarnwick::kendall_release(&prepared);
            // Results are packed row after row without padding, so one running index, advanced in
            // the same loop order as above, finds the coefficient of (i, j).
            size_t q = 0;
            for (int i = i_first; i < i_end; ++i)
                for (int j = 0; j <= i - min_gap; ++j, ++q)
                    ASSERT_SAME_BITS_CELL(tau[q], oracle::kendall(rows[i], rows[j], n),
                                          "gap=" + std::to_string(min_gap) + " i=" +
                                              std::to_string(i) + " " + target_name(target),
                                          j);
        }
}

namespace {

// Takes n from the caller, so an empty list needs no special case; each variable must hold at
// least n values. Variable v of observation t goes to t * p + v.
std::vector<double> block_of(const std::vector<std::vector<double>> &variables, int n) {
    const size_t p = variables.size();
    std::vector<double> block(static_cast<size_t>(n) * p);
    for (size_t t = 0; t < static_cast<size_t>(n); ++t)
        for (size_t v = 0; v < p; ++v) block[t * p + v] = variables[v][t];
    return block;
}

}  // namespace

// Sizes around the panel width (8 variables), the row blocks (3 rows in
// baseline vectors, 6 in AVX2, 12 per aggregate call) and short and odd n.
TEST(PanelKernels, RowsAgreeWithPairByPairForm) {
    // Asks for windows of 1, 4 and 7 rows from the middle of the variables, on each target, and
    // checks entire rows of the result against coefficients computed pair by pair.
    std::mt19937_64 rng(17);
    struct Size { int n, p; };
    for (Size s : {Size{1, 2}, Size{2, 9}, Size{3, 7}, Size{5, 8}, Size{17, 13}, Size{40, 14},
                   Size{33, 25}})
        for (Kind kind : all_kinds()) {
            std::vector<std::vector<double>> variables;
            for (int v = 0; v < s.p; ++v)
                variables.push_back(generate(v % 3 ? kind : Kind::normal, s.n, rng));
            const auto block = block_of(variables, s.n);
            // Both preparations are made from the same block and shared by all targets and windows
            // below, so they are released only after the last of them.
            tarnwick::PearsonPrepared deviations;
            tarnwick::VariablePanels values;
            ASSERT_TRUE(tarnwick::pearson_prepare(block.data(), s.n, s.p, &deviations));
            ASSERT_TRUE(tarnwick::spearman_prepare(block.data(), s.n, s.p, &values));
            const std::string label =
                std::string(kind_name(kind)) + " n=" + std::to_string(s.n) + " p=" +
                std::to_string(s.p);
            for (tarnwick::Target target : available_targets())
                for (int i_count : {1, 4, 7}) {
                    // Centres the window: p = 25 with 7 rows starts at 9 and covers 9 to 15. When
                    // p is no larger than the window it starts at 0, and the next line cuts the
                    // row count, so p = 2 with 4 rows asked gives 2.
                    const int i_first = (s.p - i_count) > 0 ? (s.p - i_count) / 2 : 0;
                    const int rows_here = std::min(i_count, s.p - i_first);
                    // One line of p coefficients per row of the window, so p is also passed as the
                    // distance between rows.
                    std::vector<double> r(static_cast<size_t>(rows_here * s.p));
                    // 0 stands for Pearson and 1 for Spearman, here and in the labels.
                    for (int statistic = 0; statistic < 2; ++statistic) {
                        if (statistic == 0)
                            tarnwick::pearson_rows(&deviations, i_first, rows_here, s.p,
                                                   r.data(), s.p, target);
                        else
                            tarnwick::spearman_rows(&values, i_first, rows_here, s.p, r.data(),
                                                    s.p, target);
                        for (int k = 0; k < rows_here; ++k)
                            for (int j = 0; j < s.p; ++j) {
                                // The row variable is the first argument and the column variable
                                // the second. Exchanging them could change the last bit of a
                                // Pearson coefficient.
                                const double *x = variables[static_cast<size_t>(i_first + k)].data();
                                const double *y = variables[static_cast<size_t>(j)].data();
                                const double expected = statistic == 0
                                                            ? oracle::pearson(x, y, s.n)
                                                            : oracle::spearman(x, y, s.n);
                                ASSERT_SAME_BITS_CELL(
                                    r[static_cast<size_t>(k * s.p + j)], expected,
                                    label + (statistic ? " spearman" : " pearson") + " i=" +
                                        std::to_string(i_first + k),
                                    j);
                            }
                    }
                }
            tarnwick::pearson_release(&deviations);
            tarnwick::spearman_release(&values);
        }
}

// The aggregates through their public entry points at the benchmark-like
// sizes where every fast path runs on many blocks.
TEST(AggregatesFast, AgreeWithStraightforwardFormAtLargerSizes) {
    // Unlike the kernel tests, this goes through the routines callers use, so preparation, the
    // division into blocks and the final reduction are checked together.
    std::mt19937_64 rng(29);
    struct Size { int n, p; };
    for (Size s : {Size{60, 40}, Size{120, 27}})
        for (Kind kind : {Kind::normal, Kind::ranks, Kind::ties, Kind::special}) {
            std::vector<std::vector<double>> variables;
            // All variables of a block have the same kind here; mixed kinds are left to the
            // smaller tests.
            for (int v = 0; v < s.p; ++v) variables.push_back(generate(kind, s.n, rng));
            const auto block = block_of(variables, s.n);
            for (const AggregateMember &m : aggregate_members()) {
                double out = 7.5;
                m.routine(block.data(), &s.n, &s.p, &out);
                EXPECT_SAME_BITS(out, m.expected(block.data(), s.n, s.p))
                    << m.name << " " << kind_name(kind) << " n=" << s.n << " p=" << s.p;
            }
        }
}

// Panels past the cache (8000 observations of 136 variables, 8.7 MB): the
// kernels' wide calls of 96 rows and more, over columns in chunks of a few
// panels (five chunks, the last short), and the aggregates' blocks of them,
// on every target.
TEST(PanelKernels, WideCallsOverColumnChunks) {
    std::mt19937_64 rng(41);
    const int n = 8000, p = 136;
    // Guards the purpose of the test: if the rule for choosing wide calls changes so that this
    // size no longer qualifies, the test stops here instead of passing on the narrow path.
    ASSERT_EQ(tarnwick::correlation_rows_per_call(n, p), tarnwick::kWideRowsPerCall);
    std::vector<std::vector<double>> variables;
    // Makes 8 of the 136 variables tied, numbers 3, 20, 37 and so on up to 122. The step of 17 is
    // not a multiple of the panel width of 8, so they fall in different lanes.
    for (int v = 0; v < p; ++v)
        variables.push_back(generate(v % 17 == 3 ? Kind::ties : Kind::normal, n, rng));
    const auto block = block_of(variables, n);
    tarnwick::PearsonPrepared deviations;
    tarnwick::VariablePanels values;
    ASSERT_TRUE(tarnwick::pearson_prepare(block.data(), n, p, &deviations));
    ASSERT_TRUE(tarnwick::spearman_prepare(block.data(), n, p, &values));
    // Rows 30 to 129. The count passes the 96 needed for a wide call and is no multiple of 3, 6 or
    // 12, so a remainder is left over after whole row blocks, and the first row lies inside a
    // panel, not at its start.
    const int i_first = 30, i_count = 100;
    // Computed once per statistic, 13,600 coefficients each, and reused for all targets, as the
    // oracle does not depend on the target.
    std::vector<double> expected[2];
    for (int statistic = 0; statistic < 2; ++statistic)
        for (int k = 0; k < i_count; ++k)
            for (int j = 0; j < p; ++j) {
                const double *x = variables[static_cast<size_t>(i_first + k)].data();
                const double *y = variables[static_cast<size_t>(j)].data();
                expected[statistic].push_back(statistic == 0 ? oracle::pearson(x, y, n)
                                                             : oracle::spearman(x, y, n));
            }
    std::vector<double> r(static_cast<size_t>(i_count * p));
    for (tarnwick::Target target : available_targets())
        for (int statistic = 0; statistic < 2; ++statistic) {
            if (statistic == 0)
                tarnwick::pearson_rows(&deviations, i_first, i_count, p, r.data(), p, target);
            else
                tarnwick::spearman_rows(&values, i_first, i_count, p, r.data(), p, target);
            // The flat index c runs over rows of p cells: c = 137 is row 31, column 1. The same
            // order was used to fill expected.
            for (size_t c = 0; c < r.size(); ++c)
                ASSERT_SAME_BITS_CELL(r[c], expected[statistic][c],
                                      std::string(target_name(target)) +
                                          (statistic ? " spearman" : " pearson"),
                                      c);
        }
    // The aggregates below start from the raw block, so the prepared panels are no longer needed.
    tarnwick::pearson_release(&deviations);
    tarnwick::spearman_release(&values);
    for (const AggregateMember &m : aggregate_members()) {
        // The wide panels serve Pearson and Spearman only. For Kendall the oracle would have to go
        // through 31,996,000 pairs of observations for each of 9,180 pairs of variables.
        if (m.statistic == oracle::Statistic::kendall) continue;
        double out = 7.5;
        m.routine(block.data(), &n, &p, &out);
        EXPECT_SAME_BITS(out, m.expected(block.data(), n, p)) << m.name;
    }
}
