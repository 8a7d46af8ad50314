#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dcov_centred_sums.h"
#include "joint_scan.h"
#include "pair_statistics.h"
#include "skewed_scan.h"
#include "oracle.h"
#include "recording_host.h"
#include "tarnwick.h"
#include "test_support.h"

using namespace testing_support;

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

oracle::Scan call_library(const std::vector<double> &x, int m, const std::vector<double> &y,
                          int n, int p, oracle::Scan s) {
    mutual_m(x.data(), &m, y.data(), &n, &p, &s.dcov_sum, &s.variance_term, &s.pearson_sum,
             &s.kendall_sum, &s.spearman_sum, &s.pearson_max, &s.kendall_max,
             &s.spearman_max, &s.pairs_scanned);
    return s;
}

void expect_same(const oracle::Scan &got, const oracle::Scan &want, const std::string &label) {
    EXPECT_SAME_BITS(got.dcov_sum, want.dcov_sum) << label;
    EXPECT_SAME_BITS(got.variance_term, want.variance_term) << label;
    EXPECT_SAME_BITS(got.pearson_sum, want.pearson_sum) << label;
    EXPECT_SAME_BITS(got.kendall_sum, want.kendall_sum) << label;
    EXPECT_SAME_BITS(got.spearman_sum, want.spearman_sum) << label;
    EXPECT_SAME_BITS(got.pearson_max, want.pearson_max) << label;
    EXPECT_SAME_BITS(got.kendall_max, want.kendall_max) << label;
    EXPECT_SAME_BITS(got.spearman_max, want.spearman_max) << label;
    EXPECT_EQ(got.pairs_scanned, want.pairs_scanned) << label;
}

oracle::Scan oracle_scan(const std::vector<double> &x, int m, const std::vector<double> &y,
                         int n, int p, oracle::Scan s) {
    oracle::mutual_m(x.data(), m, y.data(), n, p, s);
    return s;
}

// Ranks 1..n of each variable of an observation-major block (ties broken by
// position), so that the second block holds what the Spearman formula expects.
std::vector<double> column_ranks(const std::vector<double> &block, int n, int p) {
    std::vector<double> ranks(block.size());
    for (int v = 0; v < p; ++v) {
        std::vector<int> order(static_cast<size_t>(n));
        for (int t = 0; t < n; ++t) order[static_cast<size_t>(t)] = t;
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return block[static_cast<size_t>(a * p + v)] < block[static_cast<size_t>(b * p + v)];
        });
        for (int r = 0; r < n; ++r)
            ranks[static_cast<size_t>(order[static_cast<size_t>(r)] * p + v)] = r + 1;
    }
    return ranks;
}

const oracle::Scan zeros{0, 0, 0, 0, 0, 0, 0, 0, -77};

}  // namespace

TEST(MutualM, ScansThePairsAtLeastMApart) {
    std::mt19937_64 rng(3);
    const int n = 6, p = 4;
    auto x = generate(Kind::normal, n * p, rng);
    auto y = column_ranks(x, n, p);
    struct Case { int m, count; };
    for (Case c : {Case{-5, 6}, Case{0, 6}, Case{1, 6}, Case{2, 3}, Case{3, 1}, Case{4, 0},
                   Case{100, 0}, Case{std::numeric_limits<int>::min(), 6}}) {
        oracle::Scan got = call_library(x, c.m, y, n, p, zeros);
        EXPECT_EQ(got.pairs_scanned, c.count) << "m=" << c.m;
        expect_same(got, oracle_scan(x, c.m, y, n, p, zeros), "m=" + std::to_string(c.m));
    }
    // m = 2 scans (2,0), (3,0), (3,1): the sums equal those three pairs alone.
    double pearson_sum = 0;
    for (auto pair : {std::pair<int, int>{2, 0}, {3, 0}, {3, 1}}) {
        std::vector<double> xi(n), xj(n);
        for (int t = 0; t < n; ++t) {
            xi[static_cast<size_t>(t)] = x[static_cast<size_t>(t * p + pair.first)];
            xj[static_cast<size_t>(t)] = x[static_cast<size_t>(t * p + pair.second)];
        }
        const double r = oracle::pearson(xi.data(), xj.data(), n);
        pearson_sum = pearson_sum + r * r;
    }
    EXPECT_SAME_BITS(call_library(x, 2, y, n, p, zeros).pearson_sum, pearson_sum);
}

TEST(MutualM, NoPairScanned) {
    struct Case { int n, p, m; double caller_variance, expected_variance; };
    const std::vector<Case> cases = {
        {5, 0, 1, 1.0, 0.1},        // p = 0: caller's value / 10
        {5, 1, 1, 0.0, 0.0},
        {5, 3, 3, 2.0, 0.2},        // m >= p
        {0, 2, 5, nan_, nan_},      // n = 0: D = -0
        {0, 2, 5, 1.0, -INFINITY},
        {0, 2, 5, -1.0, INFINITY},
        {1, 2, 5, 0.0, nan_},       // n = 1: D = +0
        {1, 2, 5, 1.0, INFINITY},
        {5, 3, 3, -0.0, 0.0},       // every +0 cell square turns a -0 into +0
        {5, 0, 1, -0.0, 0.0},
        {1, 3, 5, -0.0, nan_},      // no cells: -0 / +0
    };
    for (const Case &c : cases) {
        std::vector<double> x(static_cast<size_t>(c.n * c.p), 1.0);
        oracle::Scan start{2, c.caller_variance, 3, 4, 5, nan_, 0.5, 2, 99};
        oracle::Scan got = call_library(x, c.m, x, c.n, c.p, start);
        EXPECT_EQ(got.pairs_scanned, 0);
        EXPECT_SAME_BITS(got.variance_term, c.expected_variance) << "n=" << c.n << " p=" << c.p;
        EXPECT_SAME_BITS(got.dcov_sum, 2.0);
        EXPECT_SAME_BITS(got.pearson_max, nan_);
        EXPECT_SAME_BITS(got.spearman_max, 2.0);
    }
}

TEST(MutualM, SmallSamples) {
    // n = 0..3 with every pair scanned, from a zero and a busy caller state.
    std::mt19937_64 rng(11);
    const oracle::Scan busy{1, 1, 1, 1, 1, nan_, 2, 0.25, 12345};
    for (int n = 0; n <= 3; ++n)
        for (const oracle::Scan &start : {zeros, busy}) {
            const int p = 3;
            auto x = generate(Kind::ties, n * p, rng);
            auto y = column_ranks(x, n, p);
            oracle::Scan got = call_library(x, 1, y, n, p, start);
            expect_same(got, oracle_scan(x, 1, y, n, p, start), "n=" + std::to_string(n));
        }
    // n = 2 with ranks: Kendall and Spearman squares are exactly 1.
    const std::vector<double> x = {1, 2, 2, 1}, y = {1, 2, 2, 1};
    oracle::Scan got = call_library(x, 1, y, 2, 2, zeros);
    EXPECT_SAME_BITS(got.kendall_sum, 1.0);
    EXPECT_SAME_BITS(got.spearman_max, 1.0);
    EXPECT_TRUE(std::isnan(got.dcov_sum) && std::isnan(got.variance_term));
}

TEST(MutualM, AgreesWithStraightforwardFormBitForBit) {
    std::mt19937_64 rng(2026);
    struct Size { int n, p; };
    const oracle::Scan starts[] = {
        zeros,
        {0.5, 0.25, 1, 2, 3, 0, 0, 0, 7},
        {0, 0, 0, 0, 0, nan_, 2.0, 0.5, -1},
    };
    for (Size s : {Size{4, 2}, Size{5, 5}, Size{9, 6}, Size{17, 8}, Size{40, 7}, Size{101, 5}})
        for (Kind kind : all_kinds())
            for (int m : {-1, 1, 2, 3, s.p - 1, s.p + 2}) {
                auto x = generate(kind, s.n * s.p, rng);
                const bool ranked = rng() % 2;
                auto y = ranked ? column_ranks(x, s.n, s.p) : generate(kind, s.n * s.p, rng);
                const oracle::Scan &start = starts[rng() % 3];
                const std::string label = std::string(kind_name(kind)) + (ranked ? " ranked" : "") +
                                          " n=" + std::to_string(s.n) +
                                          " p=" + std::to_string(s.p) + " m=" + std::to_string(m);
                host::start_recording();
                oracle::Scan got = call_library(x, m, y, s.n, s.p, start);
                EXPECT_TRUE(host::releases_match_requests(host::recorded_events())) << label;
                expect_same(got, oracle_scan(x, m, y, s.n, s.p, start), label);
            }
}

// The scan works through chunks of 240 observation pairs, tiles of 8 x 4
// variable pairs (skipped where no pair is m apart) and blocks of 24 cells:
// sizes and separations on both sides of each, with plain and non-plain
// variables (NaN, infinities, tiny and huge values) in one panel.
TEST(MutualM, ChunkTileAndSeparationEdges) {
    std::mt19937_64 rng(24);
    const Kind kinds[] = {Kind::normal, Kind::special, Kind::ties, Kind::normal, Kind::tiny,
                          Kind::huge,   Kind::normal,  Kind::constant};
    const oracle::Scan start{0.5, -0.0, 1, 2, 3, nan_, 0, 0.5, 99};
    for (int n : {22, 23, 25, 33, 70})
        for (int p : {2, 5, 8, 9, 13, 17})
            for (int m : {1, 2, 4, 5, 8, 9, p - 1}) {
                const bool mixed = rng() % 2;
                std::vector<double> x(static_cast<size_t>(n * p));
                for (int v = 0; v < p; ++v) {
                    const auto column = generate(mixed ? kinds[v % 8] : Kind::normal, n, rng);
                    for (int t = 0; t < n; ++t)
                        x[static_cast<size_t>(t * p + v)] = column[static_cast<size_t>(t)];
                }
                const auto y = column_ranks(x, n, p);
                const std::string label = "n=" + std::to_string(n) + " p=" + std::to_string(p) +
                                          " m=" + std::to_string(m) + (mixed ? " mixed" : "");
                host::start_recording();
                oracle::Scan got = call_library(x, m, y, n, p, start);
                EXPECT_TRUE(host::releases_match_requests(host::recorded_events())) << label;
                expect_same(got, oracle_scan(x, m, y, n, p, start), label);
            }
}

namespace {

oracle::Scan call_planned(const std::vector<double> &x, int m, const std::vector<double> &y,
                          int n, int p, tarnwick::ScanPlan plan, oracle::Scan s) {
    tarnwick::mutual_m_planned(x.data(), m, y.data(), n, p, plan, &s.dcov_sum,
                               &s.variance_term, &s.pearson_sum, &s.kendall_sum,
                               &s.spearman_sum, &s.pearson_max, &s.kendall_max, &s.spearman_max,
                               &s.pairs_scanned);
    return s;
}

}  // namespace

// The scanned pairs are folded a block of rows at a time, their distance
// covariance products formed in the fused loop (every pair's sum at once, a
// group of cells at a time, rows shorter and longer than a group) or in bands
// with a cell pass of its own: every plan gives the straightforward bits, with
// separations that leave whole blocks unscanned, start at a block edge or
// just past it, and rows of fewer, exactly or more than eight pairs.
TEST(MutualM, EveryPlanGivesTheStraightforwardBits) {
    std::mt19937_64 rng(8);
    const Kind kinds[] = {Kind::normal, Kind::special, Kind::ties, Kind::normal, Kind::tiny,
                          Kind::huge,   Kind::normal,  Kind::constant};
    const oracle::Scan start{0.5, -0.0, 1, 2, 3, nan_, 0, 0.5, 99};
    struct Case { int n, p, m; tarnwick::ScanPlan plan; };
    std::vector<Case> cases;
    for (int n : {0, 2, 3, 5, 23, 40})
        for (int p : {9, 16, 17, 24, 25, 33})
            for (int m : {1, 7, 8, 9, 16, 17, p - 1})
                for (tarnwick::ScanPlan plan : {tarnwick::ScanPlan{1, true}, {5, true},
                                                {8, false}, {16, false}})
                    cases.push_back({n, p, m, plan});
    cases.push_back({300, 20, 1, {8, false}});
    cases.push_back({300, 20, 9, {3, true}});
    cases.push_back({150, 41, 16, {16, false}});
    cases.push_back({150, 41, 1, {12, true}});
    // Every case on every target.
    const std::vector<tarnwick::Target> targets = available_targets();
    const size_t base_cases = cases.size();
    for (size_t t = 1; t < targets.size(); ++t)
        for (size_t k = 0; k < base_cases; ++k) {
            cases.push_back(cases[k]);
            cases.back().plan.target = targets[t];
        }
    for (const Case &c : cases) {
        const bool mixed = rng() % 2;
        std::vector<double> x(static_cast<size_t>(c.n * c.p));
        for (int v = 0; v < c.p; ++v) {
            const auto column = generate(mixed ? kinds[v % 8] : Kind::normal, c.n, rng);
            for (int t = 0; t < c.n; ++t)
                x[static_cast<size_t>(t * c.p + v)] = column[static_cast<size_t>(t)];
        }
        const auto y = column_ranks(x, c.n, c.p);
        const std::string label = "n=" + std::to_string(c.n) + " p=" + std::to_string(c.p) +
                                  " m=" + std::to_string(c.m) +
                                  " rows=" + std::to_string(c.plan.rows_per_block) +
                                  (c.plan.fused ? " fused " : " banded ") +
                                  target_name(c.plan.target) +
                                  (mixed ? " mixed" : "");
        host::start_recording();
        oracle::Scan got = call_planned(x, c.m, y, c.n, c.p, c.plan, start);
        EXPECT_TRUE(host::releases_match_requests(host::recorded_events())) << label;
        expect_same(got, oracle_scan(x, c.m, y, c.n, c.p, start), label);
    }
}

// Many variables: long rows of the fused loop, and a band plan of several
// bands as past its memory cap.
TEST(MutualM, ManyVariables) {
    std::mt19937_64 rng(800);
    const int n = 6, p = 800;
    ASSERT_LT(8 * tarnwick::dcov::band_blocks(p), p);
    std::vector<double> x = generate(Kind::normal, n * p, rng);
    const auto y = column_ranks(x, n, p);
    for (int m : {1, 700}) {
        const oracle::Scan want = oracle_scan(x, m, y, n, p, zeros);
        expect_same(call_library(x, m, y, n, p, zeros), want, "m=" + std::to_string(m));
        for (tarnwick::Target target : available_targets())
            expect_same(call_planned(x, m, y, n, p, {8 * tarnwick::dcov::band_blocks(p), false, target},
                                     zeros),
                        want, "banded m=" + std::to_string(m) + " " + target_name(target));
    }
}

// The fused loop over many groups of cells (every cell's sum carried from
// row to row, every pair's from group to group) and rows far longer than a
// group, with special values among the variables (every group then holds
// them) or none (long rows then turn into the next without draining).
TEST(MutualM, FusedLoopOverManyGroups) {
    const int n = 30, p = 160;
    const Kind kinds[] = {Kind::normal, Kind::special, Kind::normal, Kind::ties,
                          Kind::huge,   Kind::normal,  Kind::tiny,   Kind::constant};
    for (bool special : {true, false}) {
        std::mt19937_64 rng(31);
        std::vector<double> x(static_cast<size_t>(n * p));
        for (int v = 0; v < p; ++v) {
            const auto column =
                generate(special && v % 37 == 5 ? kinds[v % 8] : Kind::normal, n, rng);
            for (int t = 0; t < n; ++t)
                x[static_cast<size_t>(t * p + v)] = column[static_cast<size_t>(t)];
        }
        const auto y = column_ranks(x, n, p);
        for (int m : {1, 37}) {
            const oracle::Scan want = oracle_scan(x, m, y, n, p, zeros);
            for (tarnwick::Target target : available_targets())
                expect_same(call_planned(x, m, y, n, p, {12, true, target}, zeros), want,
                            "m=" + std::to_string(m) + " " + target_name(target) +
                                (special ? " special" : ""));
        }
    }
}

// The skewed group alone, against its definition: a row holding an
// infinity, whose lanes outside the row's pairs meet the skewed copy's +0
// (infinity times zero is a NaN) and, past the row's last pair, later rows'
// values: only the row's own pairs may reach the cell sums.  The infinity in
// a short row, in a long one (whose value the last steps of earlier long
// rows meet in the skewed copy), or nowhere (those steps then clear the
// finished lanes instead of masking).  Positive entries, so that the
// infinite cell's sum is +inf, not a NaN.
TEST(SkewedScan, OnlyTheRowsPairsReachTheCells) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> positive(0.5, 1.5);
    for (tarnwick::Target target : available_targets())
        for (int min_gap : {1, 3})
            for (int infinite_at : {-1, 0, 1}) {
                const int K = tarnwick::dcov::skewed_group_cells(target);
                const int p = 2 * K + 5, rows = p - min_gap;
                std::vector<double> a(static_cast<size_t>(p * K));
                for (double &e : a) e = positive(rng);
                const int infinite_row = infinite_at == 0 ? min_gap + 1 : p - 3,
                          infinite_lane = K / 2;
                if (infinite_at >= 0)
                    a[static_cast<size_t>(infinite_row * K + infinite_lane)] =
                        std::numeric_limits<double>::infinity();
                std::vector<double> skew(static_cast<size_t>((rows + K - 1) * K), 0.0),
                    a_slots(a.size());
                for (int j = 0; j < p; ++j)
                    for (int l = 0; l < K; ++l) {
                        const int slot = tarnwick::dcov::skewed_slot(l, target);
                        a_slots[static_cast<size_t>(j * K + slot)] = a[static_cast<size_t>(j * K + l)];
                        if (j < rows)
                            skew[static_cast<size_t>((j + l) * K + slot)] =
                                a[static_cast<size_t>(j * K + l)];
                    }
                const int64_t pairs = tarnwick::scanned_pairs(p, min_gap);
                std::vector<double> sums(static_cast<size_t>(pairs), 0.25), want_sums = sums;
                std::vector<double> cells(static_cast<size_t>(K)), want_cells(static_cast<size_t>(K), 0.0);
                int64_t q = 0;
                for (int i = min_gap; i < p; ++i)
                    for (int j = 0; j <= i - min_gap; ++j, ++q)
                        for (int l = 0; l < K; ++l) {
                            const double product =
                                a[static_cast<size_t>(i * K + l)] * a[static_cast<size_t>(j * K + l)];
                            want_sums[static_cast<size_t>(q)] += product;
                            want_cells[static_cast<size_t>(l)] += product;
                        }
                tarnwick::dcov::skewed_group(a_slots.data(), skew.data(), p, min_gap, sums.data(),
                                             cells.data(), target);
                const std::string label = std::string(target_name(target)) +
                                          " min_gap=" + std::to_string(min_gap) +
                                          " infinity " + std::to_string(infinite_at);
                EXPECT_EQ(want_cells[static_cast<size_t>(infinite_lane)] ==
                              std::numeric_limits<double>::infinity(),
                          infinite_at >= 0)
                    << label;
                for (int l = 0; l < K; ++l)
                    EXPECT_SAME_BITS(cells[static_cast<size_t>(l)], want_cells[static_cast<size_t>(l)])
                        << label << " cell " << l;
                for (int64_t r = 0; r < pairs; ++r)
                    EXPECT_SAME_BITS(sums[static_cast<size_t>(r)], want_sums[static_cast<size_t>(r)])
                        << label << " pair " << r;
            }
}
