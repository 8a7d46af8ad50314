// The pair-statistic engine against the straightforward per-pair forms, bit
// for bit: every statistic, blocks of rows of any shape and separation, the
// distance-covariance cell sums over any range of cells, and the folds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"
#include "pair_blocks.h"
#include "pair_statistics.h"
#include "test_support.h"

using namespace testing_support;
using tarnwick::PairBlock;
using tarnwick::Statistic;

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

const char *statistic_name(Statistic s) {
    switch (s) {
        case Statistic::pearson: return "pearson";
        case Statistic::spearman: return "spearman";
        case Statistic::kendall: return "kendall";
        case Statistic::dcov: return "dcov";
        case Statistic::tau_b: return "tau_b";
    }
    return "?";
}

// An observation-major block whose variable v holds values of kinds[v % size].
struct Sample {
    // The same values are kept in two layouts: block, indexed t * p + v, is what the engine reads,
    // and rows, indexed [v][t], is what the oracle reads. Both must describe the same sample or
    // every comparison is meaningless.
    int n, p;
    std::vector<double> block;
    oracle::Matrix rows;
};

// Draws the columns in variable order from the caller's generator, so the sample depends on
// everything drawn before it. kinds must not be empty, since its size is the divisor that cycles
// through it. With n = 0 the block is empty and p rows are still asked of the oracle.
Sample make_sample(int n, int p, const std::vector<Kind> &kinds, std::mt19937_64 &rng) {
    Sample s{n, p, std::vector<double>(static_cast<size_t>(n * p)), {}};
    for (int v = 0; v < p; ++v) {
        const auto column = generate(kinds[static_cast<size_t>(v) % kinds.size()], n, rng);
        for (int t = 0; t < n; ++t)
            s.block[static_cast<size_t>(t * p + v)] = column[static_cast<size_t>(t)];
    }
    s.rows = oracle::variable_rows(s.block.data(), n, p);
    return s;
}

// variance_product carries a result for dcov alone; per_pair sets it to 0 for the other
// statistics, and check_blocks does not compare it there.
struct Expected {
    double value, variance_product;
};

// Row i is passed as x and row j as y. The callers use i > j, the order in which the engine's
// pairs are scanned, and keep it for every statistic because results are compared by their bits.
Expected per_pair(Statistic statistic, const Sample &s, int i, int j) {
    const double *x = s.rows[static_cast<size_t>(i)].data();
    const double *y = s.rows[static_cast<size_t>(j)].data();
    switch (statistic) {
        case Statistic::pearson: return {oracle::pearson(x, y, s.n), 0};
        case Statistic::spearman: return {oracle::spearman(x, y, s.n), 0};
        case Statistic::kendall: return {oracle::kendall(x, y, s.n), 0};
        case Statistic::tau_b: return {oracle::tau_b(x, y, s.n), 0};
        case Statistic::dcov: {
            const oracle::Dcov d = oracle::dcov_new(x, y, s.n);
            return {d.dcov, d.variance_product};
        }
    }
    return {0, 0};
}

// Splits rows [0, p) into consecutive blocks of random sizes up to max_rows,
// computes each with the engine and compares every value with the per-pair
// form.  The pair-order index of a block's first value is scanned_pairs.
void check_blocks(Statistic statistic, const Sample &s, int min_gap, int max_rows,
                  tarnwick::Target target, std::mt19937_64 &rng, const std::string &label) {
    tarnwick::PreparedStatistic prepared;
    tarnwick::StatisticWorkspace workspace;
    ASSERT_TRUE(
        tarnwick::statistic_prepare(statistic, s.block.data(), s.n, s.p, &prepared, target))
        << label;
    // The workspace is acquired from the finished preparation and sized for max_rows, which no
    // block below exceeds.
    ASSERT_TRUE(tarnwick::workspace_acquire(&prepared, max_rows, &workspace)) << label;
    int64_t pairs_seen = 0;
    for (int i_begin = 0; i_begin < s.p;) {
        // Gives 1 to max_rows rows. The lower bound of 1 makes the loop advance, and max_rows must
        // be positive because it is the divisor. The last block is cut at p, so it may be shorter.
        const int rows = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_rows));
        const PairBlock block{i_begin, std::min(s.p, i_begin + rows), min_gap};
        // The pairs before row i_begin must be exactly those of the blocks already done. This is
        // what lets a block's values be placed in the overall pair order without looking at
        // earlier blocks.
        ASSERT_EQ(tarnwick::scanned_pairs(i_begin, min_gap), pairs_seen) << label;
        const int64_t count = tarnwick::pair_count(block);
        // The extra last element keeps its -7 unless the engine writes beyond count values. It
        // also keeps the vector non-empty when the block has no pair, as for rows below min_gap.
        std::vector<double> values(static_cast<size_t>(count) + 1, -7.0);
        std::vector<double> products(static_cast<size_t>(count) + 1, -7.0);
        tarnwick::statistic_values(&prepared, block, &workspace, values.data(),
                                   statistic == Statistic::dcov ? products.data() : nullptr);
        int64_t q = 0;
        // Pair order: rows ascending, and within row i the columns 0 to i - min_gap. A row with i
        // < min_gap adds nothing, and q runs on across rows without gaps. Rows 2 to 4 with a gap
        // of 1 give 2 + 3 + 4 = 9 values.
        for (int i = block.i_begin; i < block.i_end; ++i)
            for (int j = 0; j <= i - min_gap; ++j, ++q) {
                const Expected e = per_pair(statistic, s, i, j);
                const std::string where = label + " pair (" + std::to_string(i) + ", " +
                                          std::to_string(j) + ")";
                ASSERT_SAME_BITS_CELL(values[static_cast<size_t>(q)], e.value, where, q);
                if (statistic == Statistic::dcov)
                    ASSERT_SAME_BITS_CELL(products[static_cast<size_t>(q)], e.variance_product,
                                          where + " variance product", q);
            }
        ASSERT_EQ(q, count) << label;
        EXPECT_EQ(values[static_cast<size_t>(count)], -7.0) << label << ": wrote past the block";
        pairs_seen += count;
        i_begin = block.i_end;
    }
    tarnwick::workspace_release(&workspace);
    tarnwick::statistic_release(&prepared);
}

}  // namespace

TEST(PairStatistics, PairCounts) {
    struct Case { PairBlock block; int64_t count; };
    // Row i holds max(0, i - min_gap + 1) pairs. Rows 0 to 3 with a gap of 2 give 0 + 0 + 1 + 2 =
    // 3, and starting at row 2 changes nothing because the first two rows are empty. Ten rows with
    // a gap of 9 leave only the pair (9, 0).
    const Case cases[] = {
        {{0, 0, 1}, 0},   {{0, 1, 1}, 0},   {{0, 5, 1}, 10},  {{2, 5, 1}, 9},
        {{0, 4, 2}, 3},   {{2, 4, 2}, 3},   {{3, 4, 2}, 2},   {{0, 3, 3}, 0},
        {{0, 10, 9}, 1},  {{5, 5, 1}, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tarnwick::pair_count(c.block), c.count)
            << c.block.i_begin << ".." << c.block.i_end << " gap " << c.block.min_gap;
        // scanned_pairs is a running total over rows, so its difference between the block's ends
        // must equal the block's own count, also for the empty block 5..5.
        EXPECT_EQ(tarnwick::scanned_pairs(c.block.i_end, c.block.min_gap) -
                      tarnwick::scanned_pairs(c.block.i_begin, c.block.min_gap),
                  c.count);
    }
    // 46341 is the smallest integer whose square exceeds the largest 32-bit int, 2147483647. The
    // expected value, 1073720970, is formed in 64 bits.
    EXPECT_EQ(tarnwick::scanned_pairs(46341, 1), int64_t{46341} * 46340 / 2);
}

TEST(PairStatistics, BlocksOfAnyShapeGiveThePerPairBits) {
    // One fixed seed feeds both the samples and the block sizes drawn in check_blocks. Adding a
    // size, gap, row limit or target therefore shifts what all later cases draw.
    std::mt19937_64 rng(12);
    const std::vector<Kind> plain = {Kind::normal, Kind::ties, Kind::ranks};
    const std::vector<Kind> mixed = {Kind::normal, Kind::special, Kind::ties, Kind::tiny,
                                     Kind::huge,   Kind::constant, Kind::ranks};
    struct Size { int n, p; };
    // n = 0..3: the formulas' degenerate sizes; 23..25: row-sum and cell
    // blocks of 24; p = 9, 17: past the panels of eight; p = 45: groups of
    // four column panels and the panels after the last group; n = 300:
    // Kendall by merge sort.
    const Size sizes[] = {{0, 4}, {1, 5}, {2, 6}, {3, 5}, {4, 3}, {7, 9},
                          {23, 17}, {25, 12}, {40, 20}, {30, 45}, {300, 6}};
    for (Statistic statistic : {Statistic::pearson, Statistic::spearman, Statistic::kendall,
                                Statistic::dcov, Statistic::tau_b})
        for (Size size : sizes)
            for (const auto *kinds : {&plain, &mixed}) {
                const Sample s = make_sample(size.n, size.p, *kinds, rng);
                // A gap of p - 1 leaves the single pair (p - 1, 0), and p + 1 leaves none, so
                // every block is then empty and only the markers are checked.
                for (int min_gap : {1, 2, 3, size.p - 1, size.p + 1})
                    for (int max_rows : {1, 5, 16})
                        for (tarnwick::Target target : available_targets()) {
                            const std::string label =
                                std::string(statistic_name(statistic)) + " n=" +
                                std::to_string(size.n) + " p=" + std::to_string(size.p) +
                                " gap=" + std::to_string(min_gap) + " rows<=" +
                                std::to_string(max_rows) + (kinds == &mixed ? " mixed " : " ") +
                                target_name(target);
                            // A gap of 0 would pair a variable with itself. The smallest p listed
                            // is 3, so p - 1 is at least 2 and the clamp matters only if a size
                            // with p = 1 is added.
                            check_blocks(statistic, s, std::max(min_gap, 1), max_rows, target,
                                         rng, label);
                        }
            }
}

// Bands of up to 128 rows deep in a wide sample: the columns before a band
// come in groups of 64 variables, the band's own after them, over two chunks
// of cells (n = 26: 325 cells), with and without a separation.
TEST(PairStatistics, DcovBandsOfAWideSampleGiveThePerPairBits) {
    std::mt19937_64 rng(31);
    const std::vector<Kind> mixed = {Kind::normal, Kind::ties, Kind::special, Kind::huge,
                                     Kind::constant, Kind::ranks};
    // One sample serves both gaps and every target, so a difference between targets cannot come
    // from different data.
    const Sample s = make_sample(26, 300, mixed, rng);
    // With a gap of 70, rows 0 to 69 have no pair and row 70 has one, so early bands can be empty
    // or only partly filled.
    for (int min_gap : {1, 70})
        for (tarnwick::Target target : available_targets())
            check_blocks(Statistic::dcov, s, min_gap, 128, target, rng,
                         "dcov n=26 p=300 gap=" + std::to_string(min_gap) + " " +
                             target_name(target));
}

// Tiles of bands as the passes take them at large p, here 256 rows high:
// parts of at most 256 columns (and a 64-column part inside one), each
// part's sums alone in a workspace of 256 columns, over two chunks of cells
// (n = 26), with and without a separation.  Columns [8, 96) start off a
// group of 64 and end six panels into the next: the wide tiles' last one
// there leaves two panels to the narrow tile.
TEST(PairStatistics, DcovPartsOfWideBandsGiveThePerPairBits) {
    std::mt19937_64 rng(37);
    const std::vector<Kind> mixed = {Kind::normal, Kind::ties, Kind::special, Kind::huge,
                                     Kind::constant, Kind::ranks};
    const Sample s = make_sample(26, 530, mixed, rng);
    struct Part { int i_begin, i_end, j_begin, j_end; };
    // Rows 256 to 511 against columns 256 to 511 form a triangle: with a gap of 1, row 256 has no
    // pair there and row 511 has 255, in all 32640. The next three parts together cover every
    // column before the last 18 rows, and the final part overlaps them with uneven ends.
    const Part parts[] = {{256, 512, 0, 256}, {256, 512, 256, 512}, {512, 530, 0, 256},
                          {512, 530, 256, 320}, {512, 530, 320, 530}, {512, 530, 8, 96}};
    for (int min_gap : {1, 70}) {
        // The oracle's values of every part, for every target.
        std::vector<std::vector<Expected>> expected;
        // Computed once per gap, outside the target loop, since the per-pair forms do not depend
        // on the target. Values are stored by row, then by column, so that the running index q of
        // the comparison below finds its pair.
        for (const Part &part : parts) {
            expected.emplace_back();
            for (int i = part.i_begin; i < part.i_end; ++i)
                for (int j = part.j_begin; j < std::min(part.j_end, i - min_gap + 1); ++j)
                    expected.back().push_back(per_pair(Statistic::dcov, s, i, j));
        }
        for (tarnwick::Target target : available_targets()) {
            tarnwick::PreparedStatistic prepared;
            tarnwick::StatisticWorkspace workspace;
            ASSERT_TRUE(tarnwick::statistic_prepare(Statistic::dcov, s.block.data(), s.n, s.p,
                                                    &prepared, target));
            // The workspace is bounded by the tallest part, 256 rows, and the widest, 256 columns.
            // A new part beyond either size needs these arguments raised.
            ASSERT_TRUE(tarnwick::workspace_acquire(&prepared, 256, &workspace, 256));
            for (size_t k = 0; k < sizeof parts / sizeof parts[0]; ++k) {
                const Part &part = parts[k];
                const PairBlock block{part.i_begin, part.i_end, min_gap};
                // No row of the part has a pair at or beyond column i_end - min_gap, so the range
                // is cut there: columns 320 to 530 with a gap of 70 end at 530 - 70 = 460. The cut
                // removes no pair, because the last row's own limit is the same, and the stored
                // expected values still line up.
                const int j_end = std::min(part.j_end, part.i_end - min_gap);
                const std::string label = "dcov n=26 p=530 gap=" + std::to_string(min_gap) + " " +
                                          target_name(target) + " rows [" +
                                          std::to_string(part.i_begin) + ", " +
                                          std::to_string(part.i_end) + ") columns [" +
                                          std::to_string(part.j_begin) + ", " +
                                          std::to_string(j_end) + ")";
                // Counts only the pairs inside the column range. Rows 256 to 511 against columns 0
                // to 255 with a gap of 1 are a full rectangle of 256 * 256 = 65536.
                const int64_t count = tarnwick::part_pair_count(block, part.j_begin, j_end);
                std::vector<double> values(static_cast<size_t>(count) + 1, -7.0), products(values);
                tarnwick::dcov_part_values(&prepared, block, part.j_begin, j_end, &workspace,
                                           values.data(), products.data());
                int64_t q = 0;
                for (int i = part.i_begin; i < part.i_end; ++i)
                    for (int j = part.j_begin; j < std::min(j_end, i - min_gap + 1); ++j, ++q) {
                        const Expected &e = expected[k][static_cast<size_t>(q)];
                        const std::string where = label + " pair (" + std::to_string(i) + ", " +
                                                  std::to_string(j) + ")";
                        ASSERT_SAME_BITS_CELL(values[static_cast<size_t>(q)], e.value, where, q);
                        ASSERT_SAME_BITS_CELL(products[static_cast<size_t>(q)], e.variance_product,
                                              where + " variance product", q);
                    }
                ASSERT_EQ(q, count) << label;
                EXPECT_EQ(values[static_cast<size_t>(count)], -7.0) << label << ": wrote past the part";
            }
            tarnwick::workspace_release(&workspace);
            tarnwick::statistic_release(&prepared);
        }
    }
}

// A preparation done in pieces in reverse order (as threads may finish
// them) gives the values of the whole preparation, bit for bit; with and
// without the variance products, past a piece boundary (p = 17: three
// pieces), Kendall by pair bits and by merge sort (n = 300), dcov over
// several chunks of cells.
TEST(PairStatistics, PreparationInPiecesInAnyOrderGivesTheSameBits) {
    std::mt19937_64 rng(41);
    const std::vector<Kind> mixed = {Kind::normal, Kind::special, Kind::ties, Kind::tiny,
                                     Kind::huge,   Kind::constant, Kind::ranks};
    struct Size { int n, p; };
    // The values of p do not divide evenly by eight, so the last piece is always a partial one: 9,
    // 17 and 10 variables leave 1, 1 and 2 for it.
    for (Size size : {Size{3, 9}, Size{26, 17}, Size{300, 10}})
        for (Statistic statistic :
             {Statistic::pearson, Statistic::kendall, Statistic::dcov, Statistic::tau_b})
            for (bool products : {false, true}) {
                const Sample s = make_sample(size.n, size.p, mixed, rng);
                const std::string label = std::string(statistic_name(statistic)) +
                                          " n=" + std::to_string(size.n) +
                                          (products ? " with products" : "");
                tarnwick::PreparedStatistic whole, pieces;
                // The reference preparation must match the products flag handed to
                // statistic_prepare_begin below: the full form with the variance products, the
                // values-only form without.
                ASSERT_TRUE(products ? tarnwick::statistic_prepare(statistic, s.block.data(), s.n,
                                                                   s.p, &whole)
                                     : tarnwick::statistic_prepare_values(
                                           statistic, s.block.data(), s.n, s.p, &whole))
                    << label;
                ASSERT_TRUE(tarnwick::statistic_prepare_begin(statistic, s.block.data(), s.n, s.p,
                                                              products, &pieces))
                    << label;
                const int64_t count = tarnwick::statistic_prepare_pieces(&pieces);
                // One piece for each eight variables, rounded up: (9 + 7) / 8 = 2 and (17 + 7) / 8
                // = 3. Pearson's count is left unconstrained here, but its pieces are run all the
                // same.
                if (statistic != Statistic::pearson && s.n >= 3)
                    EXPECT_EQ(count, (s.p + 7) / 8) << label;
                // Every piece must be done before a workspace is acquired and values are computed;
                // only the order among the pieces is free.
                for (int64_t piece = count - 1; piece >= 0; --piece)
                    ASSERT_TRUE(tarnwick::statistic_prepare_piece(&pieces, piece)) << label;
                const PairBlock all{0, s.p, 1};
                const int64_t pairs = tarnwick::pair_count(all);
                // All four start as zeros of the same length: a and pa receive the whole
                // preparation's results, b and pb those of the pieces. When no products are asked
                // for, pa and pb both stay zero and the comparison below passes without testing
                // anything.
                std::vector<double> a(static_cast<size_t>(pairs)), b(a), pa(a), pb(a);
                for (auto *prepared : {&whole, &pieces}) {
                    tarnwick::StatisticWorkspace w;
                    // A single block covers all the rows, so the workspace has to hold p of them.
                    ASSERT_TRUE(tarnwick::workspace_acquire(prepared, s.p, &w)) << label;
                    const bool first = prepared == &whole;
                    tarnwick::statistic_values(
                        prepared, all, &w, (first ? a : b).data(),
                        products && statistic == Statistic::dcov ? (first ? pa : pb).data()
                                                                 : nullptr);
                    tarnwick::workspace_release(&w);
                }
                for (int64_t q = 0; q < pairs; ++q) {
                    ASSERT_SAME_BITS_CELL(b[static_cast<size_t>(q)], a[static_cast<size_t>(q)],
                                          label, q);
                    ASSERT_SAME_BITS_CELL(pb[static_cast<size_t>(q)], pa[static_cast<size_t>(q)],
                                          label + " variance product", q);
                }
                tarnwick::statistic_release(&whole);
                tarnwick::statistic_release(&pieces);
            }
}

// p below 2 prepares and computes nothing; a block of rows with no pair
// writes nothing.
TEST(PairStatistics, NoPair) {
    // The three calls must succeed in their usual order even with nothing to do. For p = 0 the
    // data vector is empty and the row range is 0..0; for p = 1 the only row has no earlier
    // variable to pair with.
    for (Statistic statistic : {Statistic::pearson, Statistic::kendall, Statistic::dcov})
        for (int p : {0, 1}) {
            const std::vector<double> block(static_cast<size_t>(5 * p), 1.0);
            tarnwick::PreparedStatistic prepared;
            tarnwick::StatisticWorkspace workspace;
            ASSERT_TRUE(tarnwick::statistic_prepare(statistic, block.data(), 5, p, &prepared));
            ASSERT_TRUE(tarnwick::workspace_acquire(&prepared, 4, &workspace));
            // A marker in place of a result: it must still be 3 after the call, as no pair exists
            // to write.
            double value = 3.0;
            tarnwick::statistic_values(&prepared, PairBlock{0, p, 1}, &workspace, &value, nullptr);
            EXPECT_EQ(value, 3.0);
            tarnwick::workspace_release(&workspace);
            tarnwick::statistic_release(&prepared);
            tarnwick::statistic_release(&prepared);  // harmless twice
        }
}

// The cell sums equal the accumulator that dCOV_new_m fills over the scanned
// pairs in pair order, over any range of cells: ranges that start inside a
// row of cells, cross chunk ends (240) and cell blocks (24), and the last cell.
TEST(PairStatistics, CellSumsOverAnyRangeGiveTheAccumulatorBits) {
    std::mt19937_64 rng(240);
    const std::vector<Kind> mixed = {Kind::normal, Kind::special, Kind::ties, Kind::tiny,
                                     Kind::normal, Kind::huge,    Kind::constant};
    struct Size { int n, p; };
    for (Size size : {Size{2, 3}, Size{3, 4}, Size{5, 9}, Size{26, 6}, Size{40, 11}})
        for (bool with_special : {false, true})
            for (int min_gap : {1, 2, 5, size.p - 1, size.p})
                for (tarnwick::Target target : available_targets()) {
                const Sample s = make_sample(
                    size.n, size.p,
                    with_special ? mixed : std::vector<Kind>{Kind::normal, Kind::ties}, rng);
                // A cell is one pair of different observations: n = 26 gives 325 and n = 40 gives
                // 780, so the larger samples pass the chunk end at 240, while n = 2 has a single
                // cell.
                const int cells = size.n * (size.n - 1) / 2;
                std::vector<double> expected(static_cast<size_t>(cells), 0.0);
                // The additions are made in pair order, because floating-point sums change with
                // the order and the comparison is by bits. With a gap equal to p the inner loop
                // never runs, and the engine must then return zeros.
                for (int i = 1; i < size.p; ++i)
                    for (int j = 0; j <= i - min_gap; ++j)
                        oracle::dcov_new_m(s.rows[static_cast<size_t>(i)].data(),
                                           s.rows[static_cast<size_t>(j)].data(), size.n,
                                           expected.data());
                tarnwick::PreparedStatistic prepared;
                tarnwick::StatisticWorkspace workspace;
                ASSERT_TRUE(tarnwick::statistic_prepare(Statistic::dcov, s.block.data(), size.n,
                                                        size.p, &prepared, target));
                // A row limit of 0 is enough here: this workspace is used for cell sums alone and
                // never for a block of pair values.
                ASSERT_TRUE(tarnwick::workspace_acquire(&prepared, 0, &workspace));
                const std::string label = "n=" + std::to_string(size.n) + " p=" +
                                          std::to_string(size.p) + " gap=" +
                                          std::to_string(min_gap) +
                                          (with_special ? " special " : " ") +
                                          target_name(target);
                for (int begin = 0; begin < cells;) {
                    // Takes 1 to 300 cells, cut to what is left. Since 300 is more than a chunk of
                    // 240, one range can span a chunk end wherever it begins, and consecutive
                    // ranges cover each cell once.
                    const int count = std::min(cells - begin,
                                               1 + static_cast<int>(rng() % 300));
                    // The last element is a marker again, to show a write past the requested
                    // range.
                    std::vector<double> got(static_cast<size_t>(count) + 1, -7.0);
                    tarnwick::dcov_cell_sums(&prepared, min_gap, begin, count, &workspace,
                                             got.data());
                    for (int c = 0; c < count; ++c)
                        ASSERT_SAME_BITS_CELL(got[static_cast<size_t>(c)],
                                              expected[static_cast<size_t>(begin + c)],
                                              label + " from " + std::to_string(begin),
                                              begin + c);
                    EXPECT_EQ(got[static_cast<size_t>(count)], -7.0) << label;
                    begin += count;
                }
                tarnwick::workspace_release(&workspace);
                tarnwick::statistic_release(&prepared);
            }
}

TEST(PairStatistics, Folds) {
    struct SumCase {
        std::vector<double> values;
        bool square;
        double start, sum;
    };
    // The start value takes part in the sum: 0.5 + 1 + 4 + 9 = 14.5. Near 1e16 neighbouring
    // doubles are 2 apart, so adding 1 twice is lost, while 1 + 1 added first survives. An empty
    // fold must keep the sign of -0.0, but adding the square of 0.0 turns it into +0.0.
    const SumCase sums[] = {
        {{}, true, -0.0, -0.0},
        {{1, 2, 3}, true, 0.5, 14.5},
        {{1e16, 1, 1}, false, 0, 1e16},  // in order: each 1 is lost
        {{1, 1, 1e16}, false, 0, 1e16 + 2},
        {{-0.0}, false, -0.0, -0.0},
        {{0.0}, true, -0.0, 0.0},
        {{nan_, 1}, true, 0, nan_},
        {{inf, -inf}, false, 0, nan_},
    };
    for (const SumCase &c : sums) {
        double sum = c.start;
        tarnwick::fold_sum(c.values.data(), static_cast<int64_t>(c.values.size()), c.square, &sum);
        EXPECT_SAME_BITS(sum, c.sum) << c.values.size() << " values from " << c.start;
    }
    struct MaxCase {
        std::vector<double> values;
        double start, maximum;
        int64_t last;
    };
    // The fold compares squares, so -2 and 2 tie at 4. The field last is the position of the last
    // value whose square is at least the running maximum, or -1 if none is. Nine squared equals a
    // start of 81 and is taken at index 8, while a start of 82 is never reached.
    const MaxCase maxima[] = {
        {{}, 0, 0, -1},
        {{0.5, -2, 2, 1}, 0, 4, 2},      // an equal square is taken again
        {{nan_, 0.5}, 0, 0.25, 1},       // a NaN square never enters
        {{3, 4}, nan_, nan_, -1},        // a NaN maximum stays
        {{-0.0}, 0.0, 0.0, 0},
        {{1, 1}, 2, 2, -1},
        {{inf}, 0, inf, 0},
        {{nan_, nan_, nan_}, 0, 0, -1},
        {{1, 3, 2, 3, 1, 1, 1, 1, 1, -3, 2}, 0, 9, 9},  // the last tie past eight lanes
        {{3, 1, 1, 1, 1, 1, 1, 1, 1, 2}, 0, 9, 0},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 81, 81, 8},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 82, 82, -1},
    };
    // fold_maximum, and the same fold taken as a block's own maximum joined
    // to the running folds: the same value and index.
    for (const MaxCase &c : maxima) {
        const std::string label =
            std::to_string(c.values.size()) + " values from " + std::to_string(c.start);
        double maximum = c.start;
        const int64_t count = static_cast<int64_t>(c.values.size());
        EXPECT_EQ(tarnwick::fold_maximum(c.values.data(), count, &maximum), c.last) << label;
        EXPECT_SAME_BITS(maximum, c.maximum) << label;
        // The running folds get the same start value and an index of 7 that no block position
        // produces, so an untouched index can be told from a replaced one.
        tarnwick::PairFolds folds = tarnwick::pair_folds_of(Statistic::pearson);
        folds.max_value = c.start;
        folds.max_index = 7;
        // The block begins at pair 100, so its local index is shifted: index 2 becomes 102. If no
        // square reaches the start value, or the block is empty or all NaN, both fields must stay
        // as they were.
        tarnwick::join_block_maximum(tarnwick::block_maximum(c.values.data(), count), 100, &folds);
        EXPECT_SAME_BITS(folds.max_value, c.maximum) << label;
        EXPECT_EQ(folds.max_index, c.last >= 0 ? 100 + c.last : 7) << label;
    }
}

// Blocks' own maxima joined in pair order against one fold over all values:
// random blocks of 0 to 40 values with ties, NaNs and infinities.
TEST(PairStatistics, JoinedBlockMaximaAreTheFold) {
    std::mt19937_64 rng(12);
    // Eleven entries, matching the inclusive range 0 to 10 of pick. Opposite signs give equal
    // squares, so ties within a block and between blocks are frequent.
    const double pool[] = {0.5, -0.5, 1, -1, 2, 0, -0.0, nan_, inf, -inf, 0.25};
    std::uniform_int_distribution<int> pick(0, 10), length(0, 40);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<double> values;
        // Holds seven offsets for six blocks; block b runs from starts[b] to starts[b + 1]. Two
        // equal neighbours mark an empty block, which must leave the folds unchanged.
        std::vector<int64_t> starts = {0};
        for (int b = 0; b < 6; ++b) {
            const int count = length(rng);
            for (int q = 0; q < count; ++q) values.push_back(pool[pick(rng)]);
            starts.push_back(static_cast<int64_t>(values.size()));
        }
        tarnwick::PairFolds whole = tarnwick::pair_folds_of(Statistic::pearson);
        // Copied before anything is folded, so both sides begin from the same state.
        tarnwick::PairFolds joined = whole;
        tarnwick::fold_block_values(values.data(), static_cast<int64_t>(values.size()), 0, &whole);
        // Blocks are joined in ascending order because a later equal square replaces the index.
        // Adding starts[b] turns a position within the block into one over all values, which makes
        // it comparable with the single fold that began at 0.
        for (size_t b = 0; b + 1 < starts.size(); ++b)
            tarnwick::join_block_maximum(
                tarnwick::block_maximum(values.data() + starts[b], starts[b + 1] - starts[b]),
                starts[b], &joined);
        EXPECT_SAME_BITS(joined.max_value, whole.max_value) << "trial " << trial;
        EXPECT_EQ(joined.max_index, whole.max_index) << "trial " << trial;
    }
}
