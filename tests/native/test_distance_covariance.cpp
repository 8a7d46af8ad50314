/*
 * Compares the distance covariance routines bit for bit with the straightforward forms in oracle,
 * on hand-worked samples, degenerate sizes and generated data. The tests climb from the distance
 * matrix and its centring, through the two-variable routines, to the sum over many variables and
 * the kernels and bands inside it. Library and oracle start from equal output values wherever a
 * routine may build on what the caller left there. The generated data comes from seeded engines
 * shared along a test, so adding, removing or reordering a draw changes the later inputs. Many
 * cases also record host events and check that releases pair up with requests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dcov_centred_sums.h"
#include "statistic_preparation.h"
#include "distance_covariance.h"
#include "oracle.h"
#include "recording_host.h"
#include "tarnwick.h"
#include "test_support.h"

using namespace testing_support;

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Owns a square matrix obtained from alloc_matrix, so that a test can use raw row pointers without
// freeing them itself. Copying is deleted because two owners would pass the same rows to
// free_matrix. The fill value lets a test tell a cell that was written from one that was left
// alone.
struct Rows {
    double **cells;
    int n;
    explicit Rows(int size, double fill = 0.0) : cells(alloc_matrix(size, size)), n(size) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) cells[i][j] = fill;
    }
    ~Rows() { free_matrix(cells, n); }
    Rows(const Rows &) = delete;
    Rows &operator=(const Rows &) = delete;
};

}  // namespace

TEST(EuclideanDistance, FillsBothTrianglesAndLeavesCornerAlone) {
    const double points[] = {0, 0, 3, 4, 6, 8};
    // The fill of -1 cannot be a distance, so it exposes unwritten cells. Cell [0][0] must keep
    // it, while the diagonal cells [1][1] and [2][2] must become 0. The points are (0,0), (3,4)
    // and (6,8), which gives 5, 10 and 5.
    Rows d(3, -1.0);
    Euclidean_distance(points, d.cells, 3, 2);
    const double expected[3][3] = {{-1, 5, 10}, {5, 0, 5}, {10, 5, 0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(d.cells[i][j], expected[i][j]) << i << j;

    Rows untouched(1, -2.0);
    Euclidean_distance(points, untouched.cells, 1, 2);
    EXPECT_EQ(untouched.cells[0][0], -2.0);

    // With no coordinates the sum of squares is empty and the distance is 0. The matrix is still
    // filled apart from the corner, unlike the case of a single point above.
    Rows zero_q(3, -1.0);
    Euclidean_distance(points, zero_q.cells, 3, 0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(zero_q.cells[i][j], (i | j) ? 0.0 : -1.0);

    // NaN, infinities, overflow of the square.
    const double special[] = {nan_, 1.0, inf, inf, 2e154};
    // The indices follow special: row 0 is the NaN, row 1 the 1.0, rows 2 and 3 the infinities and
    // row 4 the huge value. The square of about 2e154 would be 4e308, beyond the largest double
    // near 1.8e308, so the distance becomes infinite although the difference itself is finite.
    Rows s(5);
    Euclidean_distance(special, s.cells, 5, 1);
    EXPECT_TRUE(std::isnan(s.cells[1][0]));
    EXPECT_EQ(s.cells[2][1], inf);
    EXPECT_TRUE(std::isnan(s.cells[3][2]));  // inf - inf
    EXPECT_EQ(s.cells[4][1], inf);           // (2e154 - 1)^2 overflows
}

TEST(Akl, CentresAndReturnsGrandMeanTerm) {
    // Values (1, 2, 4, 7): G = 40/6, entries -4/3 and 2/3.
    const double x[] = {1, 2, 4, 7};
    Rows d(4), a(4, 9.0);
    Euclidean_distance(x, d.cells, 4, 1);
    // The row sums of d are 10, 8, 8 and 14, total 40. The total is divided by (n-1)(n-2) = 6, the
    // row sums by n-2 = 2, giving row means 5, 4, 4 and 7.
    EXPECT_SAME_BITS(Akl(d.cells, a.cells, 4), 40.0 / 6.0);
    oracle::Matrix od(4, std::vector<double>(4)), oa(4, std::vector<double>(4));
    oracle::euclidean_distance(x, od, 4, 1);
    oracle::akl(od, oa, 4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_SAME_BITS(a.cells[i][j], oa[i][j]) << i << j;
    // An entry is the distance less both row means plus the grand term: 1 - 4 - 5 + 40/6 = -4/3
    // for (1,0), and 3 - 4 - 5 + 40/6 = 2/3 for (2,0). The thirds are not exact in binary, hence
    // the tolerance here beside the exact comparison with the oracle.
    EXPECT_NEAR(a.cells[1][0], -4.0 / 3, 1e-15);
    EXPECT_NEAR(a.cells[2][0], 2.0 / 3, 1e-15);

    Rows none(0), one(1), one_a(1, 5.0), two(2), two_a(2);
    host::start_recording();  // each Akl call takes and releases its row means
    // For n = 0 the divisor (n-1)(n-2) is 2, so the empty total gives 0. For n = 1 it is 0: a zero
    // total gives NaN, and the total of 2 set below gives infinity.
    EXPECT_SAME_BITS(Akl(none.cells, none.cells, 0), 0.0);
    EXPECT_TRUE(std::isnan(Akl(one.cells, one_a.cells, 1)));
    EXPECT_EQ(one_a.cells[0][0], 0.0);
    one.cells[0][0] = 2.0;
    EXPECT_EQ(Akl(one.cells, one_a.cells, 1), inf);

    // With n = 2 the row means are 3/0, so an off-diagonal entry mixes infinities of both signs
    // and is NaN. The diagonal is set to 0 rather than computed, so it stays clean of that NaN.
    two.cells[0][1] = two.cells[1][0] = 3.0;
    EXPECT_EQ(Akl(two.cells, two_a.cells, 2), inf);
    EXPECT_TRUE(std::isnan(two_a.cells[0][1]) && std::isnan(two_a.cells[1][0]));
    EXPECT_EQ(two_a.cells[0][0], 0.0);
    two.cells[0][1] = two.cells[1][0] = 0.0;
    EXPECT_TRUE(std::isnan(Akl(two.cells, two_a.cells, 2)));
    EXPECT_TRUE(host::releases_match_requests(host::recorded_events()));
    // Five Akl calls were recorded, with one request and one release each, including the call with
    // n = 0. The matrices they use were built before recording started. A further Akl call placed
    // in this stretch changes the count.
    EXPECT_EQ(host::recorded_events().size(), 10u);

    // A non-symmetric d: row means from whole rows, a from the upper triangle.
    Rows skew(3), skew_a(3);
    const double cells[3][3] = {{0, 1, 2}, {7, 0, 3}, {9, 8, 0}};
    oracle::Matrix os(3, std::vector<double>(3)), osa(3, std::vector<double>(3));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) skew.cells[i][j] = os[i][j] = cells[i][j];
    // The row sums are 3, 10 and 17, and the grand term is 30/2 = 15. Entry (0,1) is therefore 1 -
    // 3 - 10 + 15 = 3 and is mirrored to (1,0), where the input's own 7 would have given 9.
    EXPECT_SAME_BITS(Akl(skew.cells, skew_a.cells, 3), oracle::akl(os, osa, 3));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_SAME_BITS(skew_a.cells[i][j], osa[i][j]);
            EXPECT_SAME_BITS(skew_a.cells[i][j], skew_a.cells[j][i]);
        }
}

TEST(DcovNew, WorkedExampleExchangeAndAccumulation) {
    const double x[] = {1, 2, 4, 7}, y[] = {2, 1, 5, 3};
    const int n = 4;
    // The 9s must vanish: this routine overwrites its outputs, whereas the cell array of
    // dCOV_new_m further down is added to.
    double dcov = 9, product = 9;
    dCOV_new(x, y, &n, &dcov, &product);
    // The six products of centred entries add up to 24/9 = 8/3, and D = n(n-3)/2 = 2 gives 4/3.
    // The squares sum to 16/3 for x and 4/3 for y, so the variances are 8/3 and 2/3 and their
    // product is 16/9.
    EXPECT_NEAR(dcov, 4.0 / 3, 1e-15);
    EXPECT_NEAR(product, 16.0 / 9, 1e-15);
    const oracle::Dcov expected = oracle::dcov_new(x, y, n);
    EXPECT_SAME_BITS(dcov, expected.dcov);
    EXPECT_SAME_BITS(product, expected.variance_product);

    double swapped = 0, swapped_product = 0;
    dCOV_new(y, x, &n, &swapped, &swapped_product);
    // Exchanging the samples must not change even the last bit, because each term is a product of
    // one factor from either side and multiplication commutes in floating point.
    EXPECT_SAME_BITS(swapped, dcov);
    EXPECT_SAME_BITS(swapped_product, product);

    std::vector<double> cells(6, 0.0), twice(6, 0.0);
    double m = 0;
    dCOV_new_m(x, y, &n, &m, cells.data());
    EXPECT_SAME_BITS(m, dcov);
    // These are the products for the pairs (1,0), (2,0), (2,1), (3,0), (3,1) and (3,2), the lower
    // triangle row by row. The first is (-4/3)(-2/3) = 8/9 and the second (2/3)(1/3) = 2/9.
    const double products[] = {8.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9, 8.0 / 9};
    for (int c = 0; c < 6; ++c) EXPECT_NEAR(cells[static_cast<size_t>(c)], products[c], 1e-15);
    oracle::dcov_new_m(x, y, n, twice.data());
    oracle::dcov_new_m(x, y, n, twice.data());
    // The second call adds to the same cells, matching the two oracle calls on twice, while the
    // returned value m depends on this call's samples alone and so does not double.
    dCOV_new_m(x, y, &n, &m, cells.data());
    EXPECT_SAME_BITS(m, dcov);
    for (size_t c = 0; c < 6; ++c) EXPECT_SAME_BITS(cells[c], twice[c]);
}

TEST(DcovNew, SmallSamples) {
    struct Case {
        std::vector<double> x, y;
        double dcov, product;
    };
    // The divisor is D = n(n-3)/2, which is -1 for n = 1. The empty sum then gives 0/-1 = -0 for
    // the covariance, and the two variances, both -0, multiply to +0. A bitwise comparison sees
    // that difference in sign.
    const std::vector<Case> cases = {
        {{}, {}, nan_, nan_},        // n = 0: D = 0
        {{3}, {4}, -0.0, 0.0},       // n = 1: no pairs, D = -1
        {{1, 2}, {3, 5}, nan_, nan_},  // n = 2: centring divides by 0
        {{1, 2, 4}, {2, 1, 5}, nan_, nan_},  // n = 3, integer data: 0/0
    };
    for (const Case &c : cases) {
        const int n = static_cast<int>(c.x.size());
        double dcov = 5, product = 5;
        dCOV_new(c.x.data(), c.y.data(), &n, &dcov, &product);
        EXPECT_SAME_BITS(dcov, c.dcov) << "n=" << n;
        EXPECT_SAME_BITS(product, c.product) << "n=" << n;
        // One element more than there are pairs keeps the array non-empty for n = 0 and 1. For n =
        // 0 that element must be left untouched. For n = 3 index 2 is a real pair, (2,1), whose
        // centred product is exactly 0, so adding it leaves the 1.
        std::vector<double> cells(static_cast<size_t>(n * (n - 1) / 2 + 1), 1.0);
        double m = 5;
        dCOV_new_m(c.x.data(), c.y.data(), &n, &m, cells.data());
        EXPECT_SAME_BITS(m, c.dcov) << "n=" << n;
        if (n == 0) EXPECT_EQ(cells[0], 1.0);
        if (n == 2) EXPECT_TRUE(std::isnan(cells[0]));
        if (n == 3) EXPECT_SAME_BITS(cells[2], 1.0);
    }
    // n = 3 with a rounding residue: an infinity of the residue's sign.
    const double x[] = {0.1, 0.7, 0.3}, y[] = {1.1, 0.2, 0.35};
    const int three = 3;
    double dcov = 0, product = 0;
    dCOV_new(x, y, &three, &dcov, &product);
    // Which sign the infinity takes depends on how the roundings fall, so the expected value comes
    // from the oracle instead of being written down.
    const oracle::Dcov expected = oracle::dcov_new(x, y, 3);
    EXPECT_SAME_BITS(dcov, expected.dcov);
    EXPECT_SAME_BITS(product, expected.variance_product);
}

TEST(DcovNew, AgreesWithMatrixFormBitForBit) {
    std::mt19937_64 rng(99);
    for (int n : {4, 5, 6, 9, 16, 31, 64, 150, 301})
        for (Kind kx : all_kinds())
            for (Kind ky : {Kind::normal, Kind::ties, Kind::special, Kind::huge, Kind::tiny}) {
                auto x = generate(kx, n, rng), y = generate(ky, n, rng);
                const std::string label =
                    std::string(kind_name(kx)) + "/" + kind_name(ky) + " n=" + std::to_string(n);
                double dcov, product;
                host::start_recording();
                dCOV_new(x.data(), y.data(), &n, &dcov, &product);
                EXPECT_TRUE(host::releases_match_requests(host::recorded_events())) << label;
                const oracle::Dcov expected = oracle::dcov_new(x.data(), y.data(), n);
                EXPECT_SAME_BITS(dcov, expected.dcov) << label;
                EXPECT_SAME_BITS(product, expected.variance_product) << label;

                std::vector<double> cells(static_cast<size_t>(n * (n - 1) / 2));
                // Random starting values make each addition into a cell round, which starting from
                // zero would not do. The copy below must be taken before the library call changes
                // them.
                for (double &c : cells) c = generate(Kind::normal, 1, rng)[0];
                std::vector<double> expected_cells = cells;
                double m;
                dCOV_new_m(x.data(), y.data(), &n, &m, cells.data());
                EXPECT_SAME_BITS(m, oracle::dcov_new_m(x.data(), y.data(), n,
                                                       expected_cells.data())) << label;
                for (size_t c = 0; c < cells.size(); ++c)
                    ASSERT_SAME_BITS_CELL(cells[c], expected_cells[c], label, c);
            }
}

TEST(DcovL2, WorkedCasesAndSmallSizes) {
    struct Case {
        std::vector<double> block;
        int n, p;
        // Starting values of the two outputs, handed to library and oracle alike. The empty and
        // one-variable cases show what becomes of them when there is no pair to add, down to the
        // sign of a zero.
        double start_dcov, start_product;
    };
    const std::vector<Case> cases = {
        {{1, 2, 2, 1, 4, 5, 7, 3}, 4, 2, 0, 0},
        {{1, 2, 2, 1, 4, 5, 7, 3}, 4, 2, 1, 1},
        {{1, 2, 0, 2, 1, 1, 4, 5, 1, 7, 3, 0}, 4, 3, 0, 0},
        {{}, 0, 0, 3, 4},
        {{1, 2, 3}, 3, 1, 3, 4},
        {{}, 0, 3, 3, 4},
        {{1, 2, 3}, 1, 3, 3, -0.0},
        {{1, 2, 3, 4}, 2, 2, 0, 0},
        {{1, 2, 3, 5, 8, 13}, 3, 2, 0, 0},
    };
    for (const Case &c : cases) {
        double dcov = c.start_dcov, product = c.start_product;
        double expected_dcov = dcov, expected_product = product;
        host::start_recording();
        dcov_l2(c.block.data(), &c.n, &c.p, &dcov, &product);
        EXPECT_TRUE(host::releases_match_requests(host::recorded_events()));
        oracle::dcov_l2(c.block.data(), c.n, c.p, &expected_dcov, &expected_product);
        EXPECT_SAME_BITS(dcov, expected_dcov) << "n=" << c.n << " p=" << c.p;
        EXPECT_SAME_BITS(product, expected_product) << "n=" << c.n << " p=" << c.p;
    }
    double dcov = 0, product = 0;
    const std::vector<double> three = {1, 2, 0, 2, 1, 1, 4, 5, 1, 7, 3, 0};
    const int n = 4, p = 3;
    dcov_l2(three.data(), &n, &p, &dcov, &product);
    // The variables are (1,2,4,7), (2,1,5,3) and (0,1,1,0). Their pairwise covariances are 4/3,
    // -2/3 and -1/3, which sum to 1/3. The variances 8/3, 2/3 and 2/3 give the products 16/9, 16/9
    // and 4/9, which sum to 4.
    EXPECT_NEAR(dcov, 1.0 / 3, 1e-14);
    EXPECT_NEAR(product, 4.0, 1e-14);
}

TEST(DcovL2, AgreesWithMatrixFormBitForBit) {
    std::mt19937_64 rng(5);
    struct Size { int n, p; };
    for (Size s : {Size{4, 3}, Size{5, 6}, Size{12, 7}, Size{40, 5}, Size{97, 4}})
        for (Kind kind : all_kinds()) {
            std::vector<double> block = generate(kind, s.n * s.p, rng);
            double dcov = 0.25, product = -1, expected_dcov = 0.25, expected_product = -1;
            dcov_l2(block.data(), &s.n, &s.p, &dcov, &product);
            oracle::dcov_l2(block.data(), s.n, s.p, &expected_dcov, &expected_product);
            EXPECT_SAME_BITS(dcov, expected_dcov) << kind_name(kind) << " n=" << s.n;
            EXPECT_SAME_BITS(product, expected_product) << kind_name(kind) << " n=" << s.n;
        }
}

namespace {

// An observation-major block whose variable v holds values of kinds[v % size],
// so plain and non-plain variables share panels.
std::vector<double> mixed_block(int n, int p, const std::vector<Kind> &kinds,
                                std::mt19937_64 &rng) {
    std::vector<double> block(static_cast<size_t>(n) * static_cast<size_t>(p));
    for (int v = 0; v < p; ++v) {
        const std::vector<double> column = generate(kinds[static_cast<size_t>(v) % kinds.size()], n, rng);
        for (int t = 0; t < n; ++t)
            block[static_cast<size_t>(t) * static_cast<size_t>(p) + static_cast<size_t>(v)] =
                column[static_cast<size_t>(t)];
    }
    return block;
}

// Values on both edges of the range where fabs of a difference is taken for
// the defined sqrt of its square: multiples of 2^-511 just above 2^-459 and
// values just below 2^510, with signs and zeros.
std::vector<double> edge_values(int n, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> v(static_cast<size_t>(n));
    for (double &e : v) {
        // One draw in five gives a zero, two the small edge and two the large edge. A double in
        // [2^-459, 2^-458) has a last bit worth 2^-511, so the smallest nonzero difference squares
        // to 2^-1022, still a normal number. At the other end, opposite signs differ by less than
        // 2^511, whose square stays finite.
        const unsigned pick = static_cast<unsigned>(rng() % 5);
        e = pick == 0 ? 0.0
            : pick < 3 ? std::ldexp(1.0 + unit(rng), -459)
                       : std::ldexp(0.5 + unit(rng) / 2, 510) * (1.0 - std::ldexp(1.0, -53));
        if (rng() % 2) e = -e;
    }
    return v;
}

}  // namespace

TEST(DcovNew, FabsDistanceOnlyWhereItEqualsTheDefinedOne) {
    struct Case {
        double value;
        bool plain;
    };
    // The nearest doubles just outside the two limits. The limits themselves, 2^-459 and 2^510,
    // count as plain, so the table pins both comparisons to the exact bit.
    const double below_tiny = std::nextafter(std::ldexp(1.0, -459), 0.0);
    const double above_huge = std::nextafter(std::ldexp(1.0, 510), inf);
    const Case cases[] = {
        {0.0, true},          {-0.0, true},         {std::ldexp(1.0, -459), true},
        {below_tiny, false},  {std::ldexp(1.0, 510), true},  {above_huge, false},
        {-1.5, true},         {5e-324, false},      {inf, false},
        {-inf, false},        {nan_, false},
    };
    for (const Case &c : cases) {
        // The tested value stands between two plain ones, so it alone decides the answer, and a
        // check that looked at just the first or last entry would fail.
        const double x[] = {1.0, c.value, -2.0};
        EXPECT_EQ(tarnwick::dcov::distances_are_plain(x, 3), c.plain) << describe(c.value);
    }
    // On the edges the fast distance must still give the defined bits.
    std::mt19937_64 rng(459);
    for (int n : {5, 30, 97}) {
        const auto x = edge_values(n, rng), y = edge_values(n, rng);
        // If the data were not plain, the comparison below would pass without ever exercising the
        // fabs distance, so this has to hold first.
        ASSERT_TRUE(tarnwick::dcov::distances_are_plain(x.data(), n));
        double dcov, product;
        dCOV_new(x.data(), y.data(), &n, &dcov, &product);
        const oracle::Dcov expected = oracle::dcov_new(x.data(), y.data(), n);
        EXPECT_SAME_BITS(dcov, expected.dcov) << "n=" << n;
        EXPECT_SAME_BITS(product, expected.variance_product) << "n=" << n;
    }
}

TEST(DcovNew, LargeSampleAgreesWithMatrixForm) {
    std::mt19937_64 rng(2000);
    int n = 2000;
    for (Kind ky : {Kind::normal, Kind::huge}) {
        const auto x = generate(Kind::normal, n, rng), y = generate(ky, n, rng);
        double dcov, product;
        dCOV_new(x.data(), y.data(), &n, &dcov, &product);
        const oracle::Dcov expected = oracle::dcov_new(x.data(), y.data(), n);
        EXPECT_SAME_BITS(dcov, expected.dcov) << kind_name(ky);
        EXPECT_SAME_BITS(product, expected.variance_product) << kind_name(ky);
    }
    n = 1201;
    const auto x = generate(Kind::ties, n, rng), y = generate(Kind::normal, n, rng);
    std::vector<double> cells(static_cast<size_t>(n) * (n - 1) / 2, 0.25), expected = cells;
    double m;
    dCOV_new_m(x.data(), y.data(), &n, &m, cells.data());
    EXPECT_SAME_BITS(m, oracle::dcov_new_m(x.data(), y.data(), n, expected.data()));
    for (size_t c = 0; c < cells.size(); ++c) ASSERT_SAME_BITS_CELL(cells[c], expected[c], "n=1201", c);
}

// dcov_l2 works through chunks of 240 observation pairs, panels of four
// variables, blocks of eight and row sums 24 rows at a time: sizes on both
// sides of each, with plain and non-plain variables mixed in one panel.
TEST(DcovL2, ChunkAndPanelEdges) {
    std::mt19937_64 rng(240);
    const std::vector<Kind> plain_only = {Kind::normal, Kind::ties, Kind::ranks};
    const std::vector<Kind> mixed = {Kind::normal, Kind::special, Kind::ties, Kind::tiny,
                                     Kind::normal, Kind::huge, Kind::constant};
    // 22 observations give 231 pairs, just under one chunk of 240, and 23 give 253, so a second
    // chunk holds 13. The sizes 23, 24 and 25 straddle the row-sum step, while p = 3, 4, 5 and 8,
    // 9 straddle a panel and a block.
    for (int n : {22, 23, 24, 25, 32, 33, 47, 70})
        for (int p : {2, 3, 4, 5, 8, 9, 12, 17})
            for (const auto *kinds : {&plain_only, &mixed}) {
                const auto block = mixed_block(n, p, *kinds, rng);
                const std::string label = "n=" + std::to_string(n) + " p=" + std::to_string(p) +
                                          (kinds == &mixed ? " mixed" : "");
                // Adding +0 to -0 yields +0, so starting the product at -0 reveals in its sign bit
                // whether anything was added.
                double dcov = 0.5, product = -0.0, expected_dcov = 0.5, expected_product = -0.0;
                host::start_recording();
                dcov_l2(block.data(), &n, &p, &dcov, &product);
                EXPECT_TRUE(host::releases_match_requests(host::recorded_events())) << label;
                oracle::dcov_l2(block.data(), n, p, &expected_dcov, &expected_product);
                EXPECT_SAME_BITS(dcov, expected_dcov) << label;
                EXPECT_SAME_BITS(product, expected_product) << label;
            }
}

// Every vector target's compilation of every kernel gives the baseline's
// bits (the pair kernels of dCOV_new and dCOV_new_m here; the others are
// compared with the straightforward form on every target through the
// pair-statistic engine).
TEST(DcovKernels, EveryTargetGivesTheBaselineBits) {
    std::mt19937_64 rng(4);
    const std::vector<tarnwick::Target> targets = available_targets();
    for (Kind kind : {Kind::normal, Kind::special}) {
        const int n = 53, p = 11;
        const auto block = mixed_block(n, p, {kind, Kind::ties, Kind::normal}, rng);
        std::vector<std::vector<double>> columns(p, std::vector<double>(n));
        std::vector<double *> rows(p);
        for (int v = 0; v < p; ++v) {
            for (int t = 0; t < n; ++t)
                columns[static_cast<size_t>(v)][static_cast<size_t>(t)] =
                    block[static_cast<size_t>(t * p + v)];
            // These pointers stay valid because columns already has its full size and is not
            // resized afterwards.
            rows[static_cast<size_t>(v)] = columns[static_cast<size_t>(v)].data();
        }
        const int cells = n * (n - 1) / 2, stride = tarnwick::dcov::panel_count(p) * 4;
        std::vector<std::vector<double>> results(targets.size());
        for (size_t run = 0; run < targets.size(); ++run) {
            const tarnwick::Target use = targets[run];
            std::vector<double> &out = results[run];
            std::vector<double> means(static_cast<size_t>(p) * n), grand(static_cast<size_t>(p));
            std::vector<int> plain(static_cast<size_t>(p));
            // Holds bare pointers into the three vectors, which dcov_prepare_panels fills: n row
            // means per variable starting at v * n, then one grand term and one plain flag per
            // variable. The vectors must outlive every use of it.
            tarnwick::dcov::VariableCentring each{means.data(), grand.data(), plain.data()};
            tarnwick::dcov::Panels panels = {};
            ASSERT_TRUE(tarnwick::dcov_prepare_panels(rows.data(), n, p, use, &each, &panels));
            std::vector<double> gram(static_cast<size_t>(stride * stride)),
                chunk(tarnwick::dcov::gram_chunk_size(panels)),
                row_chunk(static_cast<size_t>(p * tarnwick::dcov::kChunkCells)),
                sums(static_cast<size_t>(tarnwick::dcov::kChunkCells));
            tarnwick::dcov::gram_band_pass(panels, cells, 0, 0, tarnwick::dcov::panel_count(p) / 2,
                                           gram.size(), chunk.data(), gram.data(), use);
            // The cursor starts at the first pair below the diagonal and has to advance by exactly
            // the count just processed. With n = 53 there are 1378 pairs: five chunks of 240 and a
            // last one of 178.
            tarnwick::dcov::CellCursor cursor{1, 0};
            for (int first = 0; first < cells; first += tarnwick::dcov::kChunkCells) {
                const int count = std::min(cells - first, tarnwick::dcov::kChunkCells);
                for (int v = 0; v < p; ++v)
                    tarnwick::dcov::centre_chunk_row(rows[static_cast<size_t>(v)], &means[static_cast<size_t>(v * n)],
                                           grand[static_cast<size_t>(v)], plain[static_cast<size_t>(v)] != 0,
                                           cursor, count, &row_chunk[static_cast<size_t>(v * tarnwick::dcov::kChunkCells)], use);
                tarnwick::dcov::accumulate_cells(row_chunk.data(), tarnwick::dcov::kChunkCells, p, count, 2, sums.data(), use);
                // Just the first count sums are kept, since after a short last chunk the rest of
                // the buffer may still hold values of the chunk before.
                out.insert(out.end(), sums.begin(), sums.begin() + count);
                cursor = tarnwick::dcov::advance(cursor, count);
            }
            // The panels are last read by the band pass, so they can go here. The means, grand
            // terms and plain flags used below belong to the vectors, not to the panels.
            tarnwick::dcov_release_panels(&panels);
            // The band's defined sums: the pairs j <= i (min_gap 0).
            for (int i = 0; i < p; ++i)
                out.insert(out.end(), gram.begin() + i * stride, gram.begin() + i * stride + i + 1);
            const tarnwick::dcov::Centring a{rows[0], means.data(), grand[0]}, b{rows[1], &means[static_cast<size_t>(n)], grand[1]};
            double s[3];
            tarnwick::dcov::sums_of_two(a, b, n, plain[0] && plain[1], &s[0], &s[1], &s[2], use);
            out.insert(out.end(), s, s + 3);
            std::vector<double> accumulator(static_cast<size_t>(cells), 1.0);
            // Two results are checked: the returned value, and the per-pair products added onto
            // cells that start at 1. Values must be appended in the same order on each target, as
            // the comparison goes by position.
            out.push_back(tarnwick::dcov::accumulate_two(a, b, n, plain[0] && plain[1], accumulator.data(), use));
            out.insert(out.end(), accumulator.begin(), accumulator.end());
        }
        // The first target is the reference. If the machine offers just one, this loop does not
        // run and nothing is compared.
        for (size_t run = 1; run < targets.size(); ++run) {
            ASSERT_EQ(results[run].size(), results[0].size());
            for (size_t c = 0; c < results[0].size(); ++c)
                ASSERT_SAME_BITS_CELL(results[run][c], results[0][c],
                                      std::string(kind_name(kind)) + " " +
                                          target_name(targets[run]),
                                      c);
        }
    }
}

// The pairs are summed in bands of rows, eight variables per block; any band
// size gives the all-pairs bits.  Sizes on both sides of band edges, samples
// with no cell, with one chunk and with many.
TEST(DcovL2, BandsOfRowsGiveTheAllPairsBits) {
    std::mt19937_64 rng(64);
    // One variable with a NaN entry (NaN or infinite values, or squares that
    // overflow) makes both sums NaN: most cases hold finite entries only, of
    // plain and non-plain variables.
    const std::vector<Kind> finite = {Kind::normal, Kind::ties, Kind::tiny, Kind::constant};
    const std::vector<Kind> with_nan = {Kind::normal, Kind::special, Kind::ties, Kind::huge};
    struct Case { int n, p, rows_per_block; };
    std::vector<Case> cases;
    for (int n : {0, 1, 2, 3, 5, 23, 30})
        for (int p : {7, 8, 9, 16, 17, 24, 25, 40})
            for (int rows_per_block : {1, 5, 8, 16, 23}) cases.push_back({n, p, rows_per_block});
    const std::vector<tarnwick::Target> targets = available_targets();
    cases.push_back({300, 25, 8});
    cases.push_back({200, 41, 11});
    for (const Case &c : cases) {
        // About a quarter of the cases take the NaN mix. As p is at least 7, such a block does
        // contain a variable of kind special. The target is drawn at random too, so a case runs on
        // one target, not on all of them.
        const bool nan_case = rng() % 4 == 0;
        const auto block = mixed_block(c.n, c.p, nan_case ? with_nan : finite, rng);
        const tarnwick::Target target = targets[rng() % targets.size()];
        const std::string label = "n=" + std::to_string(c.n) + " p=" + std::to_string(c.p) +
                                  " rows=" + std::to_string(c.rows_per_block) + " " +
                                  target_name(target) +
                                  (nan_case ? " NaN" : "");
        double dcov = 0.5, product = -0.0, expected_dcov = 0.5, expected_product = -0.0;
        host::start_recording();
        tarnwick::dcov_l2_blocked(block.data(), c.n, c.p, c.rows_per_block, target, &dcov,
                                  &product);
        EXPECT_TRUE(host::releases_match_requests(host::recorded_events())) << label;
        oracle::dcov_l2(block.data(), c.n, c.p, &expected_dcov, &expected_product);
        EXPECT_SAME_BITS(dcov, expected_dcov) << label;
        EXPECT_SAME_BITS(product, expected_product) << label;
    }
}

// At p = 800 the exported routine itself takes two bands.
TEST(DcovL2, ManyVariablesTakeSeveralBands) {
    std::mt19937_64 rng(800);
    int n = 6, p = 800;
    // A band covers 8 * band_blocks(p) rows. Were that p or more, a single band would do and the
    // test would no longer reach the step from one band to the next.
    ASSERT_LT(8 * tarnwick::dcov::band_blocks(p), p);
    const auto block = mixed_block(n, p, {Kind::normal, Kind::ties, Kind::tiny}, rng);
    double dcov = 0, product = 0, expected_dcov = 0, expected_product = 0;
    dcov_l2(block.data(), &n, &p, &dcov, &product);
    oracle::dcov_l2(block.data(), n, p, &expected_dcov, &expected_product);
    EXPECT_SAME_BITS(dcov, expected_dcov);
    EXPECT_SAME_BITS(product, expected_product);
}
