// The threaded runner and the block shapes of its passes: a fake pass that
// records what ran where, the clamping of thread counts before anything is
// sized, and the row blocks' shapes, tail shrinking included.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "block_scheduler.h"
#include "pair_blocks.h"

namespace {

using tarnwick::BlockPass;
using tarnwick::PassStatus;

// Records begin/end, which worker computed each block, the fold order and
// the checkpoints; stops at the checkpoint after `stop_after` folds and fails
// the compute of block `fail_block` when asked.
struct RecordingPass final : BlockPass {
    int begun = 0, ended = 0, threads = 0, slots = 0;
    std::vector<std::atomic<int>> computed;  // per block: times computed
    std::vector<int> worker_of, slot_of;
    std::vector<int64_t> folds, checkpoints;
    int64_t stop_after = -1, fail_block = -1;
    bool begin_fails = false, slot_mismatch = false;
    std::atomic<int> in_flight{0}, most_in_flight{0};

    explicit RecordingPass(int64_t blocks) : computed(static_cast<size_t>(blocks)) {
        block_count = blocks;
        worker_of.assign(static_cast<size_t>(blocks), -1);
        slot_of.assign(static_cast<size_t>(blocks), -1);
    }
    bool begin(int t, int s) override {
        ++begun;
        threads = t;
        slots = s;
        return !begin_fails;
    }
    void end() override { ++ended; }
    bool compute(int worker, int64_t b, int slot) override {
        const int now = ++in_flight;
        int most = most_in_flight.load();
        while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {
        }
        ++computed[static_cast<size_t>(b)];
        worker_of[static_cast<size_t>(b)] = worker;
        slot_of[static_cast<size_t>(b)] = slot;
        --in_flight;
        return b != fail_block;
    }
    void fold(int64_t b, int slot) override {
        if (slot != slot_of[static_cast<size_t>(b)] || slot != b % slots) slot_mismatch = true;
        folds.push_back(b);
    }
    bool checkpoint(int64_t done) override {
        checkpoints.push_back(done);
        return stop_after < 0 || done < stop_after;
    }
};

TEST(Runner, FoldsInBlockOrderOnAnyThreadCount) {
    for (int threads : {1, 2, 3, 8, 64}) {
        const std::string label = "threads " + std::to_string(threads);
        RecordingPass pass(200);
        // Interval 0: a checkpoint after every fold the calling thread sees.
        ASSERT_EQ(tarnwick::run_pass(pass, threads, 0.0), PassStatus::finished) << label;
        EXPECT_EQ(pass.begun, 1) << label;
        EXPECT_EQ(pass.ended, 1) << label;
        EXPECT_EQ(pass.threads, threads) << label;
        ASSERT_EQ(pass.folds.size(), 200u) << label;
        for (int64_t b = 0; b < 200; ++b) {
            EXPECT_EQ(pass.folds[static_cast<size_t>(b)], b) << label;
            EXPECT_EQ(pass.computed[static_cast<size_t>(b)].load(), 1) << label << ", block " << b;
            EXPECT_GE(pass.worker_of[static_cast<size_t>(b)], 0) << label;
            EXPECT_LT(pass.worker_of[static_cast<size_t>(b)], threads) << label;
        }
        EXPECT_FALSE(pass.slot_mismatch) << label;
        EXPECT_LE(pass.most_in_flight.load(), threads) << label;
        ASSERT_FALSE(pass.checkpoints.empty()) << label;
        for (size_t c = 1; c < pass.checkpoints.size(); ++c)
            EXPECT_LE(pass.checkpoints[c - 1], pass.checkpoints[c]) << label;
        EXPECT_EQ(pass.checkpoints.back(), 200) << label << ": the last checkpoint follows the last fold";
    }
}

TEST(Runner, StopsAtACheckpointAndReleasesOnEveryOutcome) {
    struct Case {
        const char *name;
        int threads;
        int64_t stop_after, fail_block;
        bool begin_fails;
        PassStatus status;
    };
    const Case cases[] = {
        {"stopped, alone", 1, 5, -1, false, PassStatus::stopped},
        {"stopped, threaded", 4, 5, -1, false, PassStatus::stopped},
        {"a block out of memory, alone", 1, -1, 7, false, PassStatus::out_of_memory},
        {"a block out of memory, threaded", 4, -1, 7, false, PassStatus::out_of_memory},
        {"begin out of memory", 4, -1, -1, true, PassStatus::out_of_memory},
    };
    for (const Case &c : cases) {
        RecordingPass pass(100);
        pass.stop_after = c.stop_after;
        pass.fail_block = c.fail_block;
        pass.begin_fails = c.begin_fails;
        EXPECT_EQ(tarnwick::run_pass(pass, c.threads, 0.0), c.status) << c.name;
        EXPECT_EQ(pass.begun, 1) << c.name;
        EXPECT_EQ(pass.ended, 1) << c.name;
        EXPECT_LT(pass.folds.size(), 100u) << c.name;
        for (size_t f = 0; f < pass.folds.size(); ++f)
            EXPECT_EQ(pass.folds[f], static_cast<int64_t>(f)) << c.name;
        if (c.begin_fails) {
            for (int64_t b = 0; b < 100; ++b)
                EXPECT_EQ(pass.computed[static_cast<size_t>(b)].load(), 0) << c.name;
        }
    }
}

// Thread counts are clamped before the slot ring is sized: 2 * threads + 2
// would overflow for threads near INT_MAX (and a zero-sized ring divide by
// zero).
TEST(Runner, ClampsThreadsBeforeSizingTheRing) {
    struct Case {
        int asked;
        int64_t blocks;
        int threads;
    };
    const Case cases[] = {{0, 10, 1},        {-5, 10, 1},         {4, 10, 4},
                          {4, 2, 2},         {8, 0, 1},           {INT_MAX, 1000000, 1024},
                          {INT_MAX, 3, 3},   {1024, 5000, 1024}};
    for (const Case &c : cases)
        EXPECT_EQ(tarnwick::runner_threads(c.asked, c.blocks), c.threads)
            << "asked " << c.asked << " for " << c.blocks << " blocks";
    EXPECT_EQ(tarnwick::runner_slots(1, 100, true), 1);
    EXPECT_EQ(tarnwick::runner_slots(4, 100, true), 10);
    EXPECT_EQ(tarnwick::runner_slots(1024, int64_t(1) << 40, true), 2050);
    EXPECT_EQ(tarnwick::runner_slots(4, 3, false), 3);
    EXPECT_EQ(tarnwick::runner_slots(4, int64_t(1) << 30, false), 1 << 20);

    for (int asked : {INT_MAX, 1 << 30, 2000}) {
        RecordingPass pass(5);
        ASSERT_EQ(tarnwick::run_pass(pass, asked, 0.0), PassStatus::finished) << asked;
        EXPECT_EQ(pass.threads, 5) << asked;
        EXPECT_EQ(pass.slots, 12) << asked;
    }
}

// Every block shape covers the rows with pairs once, in order, its offsets
// the pairs before each block, no block over max_rows rows, interior edges
// on multiples of the smallest quantum; with tail_parts, no block of more
// than one quantum holds more than 1/tail_parts of the pairs still to come,
// and the last blocks are smaller than the largest.
TEST(RowBlocks, ShapesCoverThePairsInOrder) {
    struct Case {
        const char *name;
        int row_from, row_to, min_gap;
        int64_t target_pairs;
        int row_quantum, max_rows;
        int64_t tail_parts;
        int min_quantum;
        std::vector<int> row_begin;  // when the exact blocks are fixed
    };
    const Case cases[] = {
        {"quanta of 4 up to 8 rows", 0, 20, 1, 1000, 4, 8, 0, 1, {1, 8, 16, 20}},
        {"one pair per block", 0, 6, 1, 1, 1, 96, 0, 1, {1, 2, 3, 4, 5, 6}},
        {"min_gap 3 from row 2", 2, 10, 3, 5, 1, 96, 0, 1, {3, 6, 8, 9, 10}},
        {"no pairs", 0, 3, 3, 10, 1, 96, 0, 1, {3}},
        {"a range of rows", 40, 90, 1, 300, 12, 96, 0, 1, {}},
        {"dcov quanta, shrinking tail", 0, 1000, 1, 1 << 17, 128, 96, 8, 8, {}},
        {"dcov quanta, shrinking tail, min_gap 5", 0, 700, 5, 20000, 64, 96, 4, 8, {}},
        {"coefficient quanta, shrinking tail", 0, 2000, 1, 60000, 12, 96, 16, 1, {}},
    };
    for (const Case &c : cases) {
        tarnwick::RowBlocks blocks;
        ASSERT_TRUE(tarnwick::make_row_blocks(c.row_from, c.row_to, c.min_gap, c.target_pairs,
                                              c.row_quantum, c.max_rows, &blocks, c.tail_parts,
                                              c.min_quantum))
            << c.name;
        const int first = tarnwick::first_pair_row({c.row_from, c.row_to, c.min_gap});
        ASSERT_EQ(blocks.row_begin[0], first < c.row_to ? first : c.row_to) << c.name;
        ASSERT_EQ(blocks.row_begin[blocks.count], c.row_to > first ? c.row_to : first) << c.name;
        if (!c.row_begin.empty()) {
            ASSERT_EQ(static_cast<size_t>(blocks.count + 1), c.row_begin.size()) << c.name;
            for (size_t b = 0; b < c.row_begin.size(); ++b)
                EXPECT_EQ(blocks.row_begin[b], c.row_begin[b]) << c.name << ", edge " << b;
        }
        const int64_t total = tarnwick::pair_count({c.row_from, c.row_to, c.min_gap});
        EXPECT_EQ(blocks.pair_offset[blocks.count], total) << c.name;
        int most_rows = 0;
        for (int64_t b = 0; b < blocks.count; ++b) {
            const tarnwick::PairBlock block = tarnwick::row_block(blocks, b, c.min_gap);
            const int rows = block.i_end - block.i_begin;
            const int64_t pairs = blocks.pair_offset[b + 1] - blocks.pair_offset[b];
            EXPECT_GT(rows, 0) << c.name << ", block " << b;
            EXPECT_LE(rows, c.max_rows < c.row_quantum ? c.row_quantum : c.max_rows) << c.name;
            EXPECT_EQ(pairs, tarnwick::pair_count(block)) << c.name << ", block " << b;
            EXPECT_EQ(blocks.pair_offset[b], tarnwick::pair_count({first, block.i_begin, c.min_gap}))
                << c.name << ", block " << b;
            if (b > 0) {
                EXPECT_EQ(block.i_begin % c.min_quantum, 0) << c.name << ", block " << b;
            }
            // A block of one quantum (it may have halved down to one that
            // divides row_quantum, or been cut short by row_to) may hold more.
            const bool one_quantum = rows <= c.min_quantum || c.row_quantum % rows == 0 ||
                                     block.i_end == c.row_to;
            if (c.tail_parts > 0 && !one_quantum) {
                EXPECT_LE(pairs, (total - blocks.pair_offset[b]) / c.tail_parts)
                    << c.name << ", block " << b;
            }
            if (rows > most_rows) most_rows = rows;
        }
        EXPECT_EQ(blocks.max_rows, most_rows) << c.name;
        if (c.tail_parts > 0 && blocks.count > 2) {
            const int last_rows =
                blocks.row_begin[blocks.count] - blocks.row_begin[blocks.count - 1];
            EXPECT_LT(last_rows, most_rows) << c.name << ": the tail shrinks";
        }
        tarnwick::release_row_blocks(&blocks);
    }
}

// The shape asked for with more threads than the runner starts is that of
// the most it starts.
TEST(RowBlocks, ShapeTakesTheClampedThreads) {
    const bool dcov[tarnwick::kStatistics] = {false, false, false, true};
    const bool coefficients[tarnwick::kStatistics] = {true, true, true, false};
    for (const bool *wanted : {dcov, coefficients}) {
        const tarnwick::BlockShape most = tarnwick::block_shape(wanted, 500, 200000000, 20000, 1024);
        const tarnwick::BlockShape huge = tarnwick::block_shape(wanted, 500, 200000000, 20000, INT_MAX);
        EXPECT_EQ(huge.target_pairs, most.target_pairs);
        EXPECT_EQ(huge.row_quantum, most.row_quantum);
        EXPECT_EQ(huge.min_quantum, most.min_quantum);
        EXPECT_EQ(huge.tail_parts, most.tail_parts);
    }
    const tarnwick::BlockShape one = tarnwick::block_shape(dcov, 100, 499500, 999, 1);
    EXPECT_EQ(one.tail_parts, 0);
    EXPECT_EQ(one.row_quantum, 128);
    EXPECT_EQ(one.min_quantum, 8);
}

}  // namespace
