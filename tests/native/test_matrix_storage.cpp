/*
 * Watches the matrix helpers through the requests and releases that the host records, and checks
 * transform by the values it leaves. Recording starts just before the calls being examined, and
 * the events are then compared by position, so order counts as well as number. The transform test
 * needs no recording: it fills the target with a marker value and looks at what changed.
 */
#include <gtest/gtest.h>

#include "recording_host.h"
#include "tarnwick.h"

using host::Event;

namespace {

std::vector<Event> of_kind(const std::vector<Event> &events, Event::Kind kind) {
    std::vector<Event> chosen;
    for (const Event &e : events)
        if (e.kind == kind) chosen.push_back(e);
    return chosen;
}

}  // namespace

TEST(MatrixStorage, AllocationRequestsOuterArrayThenRowsInOrder) {
    struct Case { int r, c; };
    for (Case k : {Case{0, 5}, Case{3, 0}, Case{4, 7}, Case{1, 1}}) {
        host::start_recording();
        double **m = alloc_matrix(k.r, k.c);
        int **mi = alloc_int_matrix(k.r, k.c);
        auto requests = of_kind(host::recorded_events(), Event::request);
        // One outer array and r rows for each of two matrices: 4 by 7 needs 2 * 5 = 10 requests.
        // The indexing below relies on this count, so a mismatch ends the test here.
        ASSERT_EQ(requests.size(), static_cast<size_t>(2 * (k.r + 1))) << k.r << "x" << k.c;
        for (int pass = 0; pass < 2; ++pass) {
            // The double matrix was allocated first: for r = 4 its requests start at 0 and the int
            // matrix's at 5.
            const size_t base = static_cast<size_t>(pass * (k.r + 1));
            EXPECT_EQ(requests[base].elements, static_cast<size_t>(k.r));
            EXPECT_EQ(requests[base].element_size, sizeof(void *));
            for (int row = 0; row < k.r; ++row) {
                const Event &e = requests[base + 1 + static_cast<size_t>(row)];
                EXPECT_EQ(e.elements, static_cast<size_t>(k.c));
                EXPECT_EQ(e.element_size, pass == 0 ? sizeof(double) : sizeof(int));
                EXPECT_EQ(e.block, pass == 0 ? static_cast<const void *>(m[row])
                                             : static_cast<const void *>(mi[row]));
            }
        }
        for (int row = 0; row < k.r; ++row)
            for (int col = 0; col < k.c; ++col) {
                EXPECT_EQ(m[row][col], 0.0);
                EXPECT_EQ(mi[row][col], 0);
            }
        free_matrix(m, k.r);
        free_int_matrix(mi, k.r);
        EXPECT_TRUE(host::releases_match_requests(host::recorded_events()));
    }
}

TEST(MatrixStorage, ReleaseFreesRowsInOrderAndNullsThemBeforeTheOuterArray) {
    for (int r : {0, 1, 5}) {
        double **m = alloc_matrix(r, 3);
        // The row addresses are copied now, because the outer array that holds them is gone after
        // free_matrix.
        std::vector<const void *> rows(m, m + r);
        host::start_recording();
        free_matrix(m, r);
        auto releases = host::recorded_events();
        ASSERT_EQ(releases.size(), static_cast<size_t>(r + 1));
        for (int k = 0; k < r; ++k) EXPECT_EQ(releases[static_cast<size_t>(k)].block, rows[static_cast<size_t>(k)]);
        const Event &outer = releases.back();
        EXPECT_EQ(outer.block, static_cast<const void *>(m));
        // The words recorded with the outer array's release must be r null pointers, one for each
        // row.
        ASSERT_EQ(outer.words.size(), static_cast<size_t>(r));
        for (const void *w : outer.words) EXPECT_EQ(w, nullptr);
    }
}

TEST(MatrixStorage, TransformCopiesBlockIntoVariableRows) {
    // n = 2, p = 3: a0 b0 c0 a1 b1 c1.
    const double block[] = {1, 2, 3, 4, 5, 6};
    // One row more than p and one column more than n, so a write outside the p by n area would
    // replace a -9.
    double **rows = alloc_matrix(4, 3);
    for (int v = 0; v < 4; ++v)
        for (int t = 0; t < 3; ++t) rows[v][t] = -9;
    transform(block, rows, 2, 3);
    const double expected[4][3] = {{1, 4, -9}, {2, 5, -9}, {3, 6, -9}, {-9, -9, -9}};
    for (int v = 0; v < 4; ++v)
        for (int t = 0; t < 3; ++t) EXPECT_EQ(rows[v][t], expected[v][t]) << v << "," << t;

    transform(block, rows, 0, 3);  // nothing read or written
    transform(block, rows, 2, 0);
    EXPECT_EQ(rows[0][0], 1);
    free_matrix(rows, 4);

    double **single = alloc_matrix(1, 6);  // p = 1 reproduces the block
    transform(block, single, 6, 1);
    for (int t = 0; t < 6; ++t) EXPECT_EQ(single[0][t], block[t]);
    free_matrix(single, 1);
}
