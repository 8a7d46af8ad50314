// The threaded runner and the block shapes of its passes: a fake pass that
// records what ran where, the clamping of thread counts before anything is
// sized, and the row blocks' shapes, tail shrinking included.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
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

// Blocks that would each run for a minute, made of 1 ms chunks that ask
// their worker's chunk_stop between them: the calling thread's checkpoints
// come on time while no block completes, see the share computed so far, and
// the stop they give ends the blocks mid-way, none of them folded.
struct LongBlockPass final : BlockPass {
    std::atomic<int> chunks{0};
    std::vector<double> partial_seen;
    int folds = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double stop_at_seconds = 0.6;

    explicit LongBlockPass(int64_t blocks) { block_count = blocks; }
    bool begin(int, int) override { return true; }
    void end() override {}
    bool compute(int worker, int64_t, int) override {
        const int total = 60000;
        for (int c = 0; c < total; ++c) {
            if (tarnwick::chunk_stop(chunk_stop_of(worker), static_cast<double>(c) / total)) break;
            ++chunks;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void fold(int64_t, int) override { ++folds; }
    bool checkpoint(int64_t) override {
        partial_seen.push_back(partial_blocks);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
               stop_at_seconds;
    }
};

TEST(Runner, ChecksAndStopsInsideLongBlocks) {
    for (int threads : {1, 3}) {
        const std::string label = "threads " + std::to_string(threads);
        LongBlockPass pass(8);
        const PassStatus status = tarnwick::run_pass(pass, threads, 0.1);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - pass.start).count();
        EXPECT_EQ(status, PassStatus::stopped) << label;
        EXPECT_EQ(pass.folds, 0) << label << ": a stopped block is never folded";
        // Stopped at 0.6 s; a minute had no check run inside the blocks.
        EXPECT_LT(took, 5.0) << label;
        ASSERT_GE(pass.partial_seen.size(), 3u) << label << ": checkpoints while no block completed";
        EXPECT_GT(pass.partial_seen.back(), 0.0) << label << ": progress inside the blocks";
        EXPECT_LE(pass.partial_seen.back(), static_cast<double>(threads)) << label;
        EXPECT_EQ(pass.chunk_stop_of(0), nullptr) << label << ": no stop outside run_pass";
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
// The caches of the machine the shapes below were chosen on (1 MB per core,
// 32 MB shared), so that they hold on any machine.
const tarnwick::CacheSizes kCaches = {1024.0 * 1024, 32.0 * 1024 * 1024};

TEST(RowBlocks, ShapeTakesTheClampedThreads) {
    const bool dcov[tarnwick::kStatistics] = {false, false, false, true};
    const bool coefficients[tarnwick::kStatistics] = {true, true, true, false};
    for (const bool *wanted : {dcov, coefficients}) {
        const tarnwick::BlockShape most = tarnwick::block_shape(wanted, 500, 200000000, 20000, 1024, kCaches);
        const tarnwick::BlockShape huge = tarnwick::block_shape(wanted, 500, 200000000, 20000, INT_MAX, kCaches);
        EXPECT_EQ(huge.target_pairs, most.target_pairs);
        EXPECT_EQ(huge.row_quantum, most.row_quantum);
        EXPECT_EQ(huge.min_quantum, most.min_quantum);
        EXPECT_EQ(huge.tail_parts, most.tail_parts);
    }
    const tarnwick::BlockShape one = tarnwick::block_shape(dcov, 100, 499500, 999, 1, kCaches);
    EXPECT_EQ(one.tail_parts, 0);
    EXPECT_EQ(one.row_quantum, 512);
    EXPECT_EQ(one.min_quantum, 8);
}

// The policy's shapes over the whole pass of p variables: dcov alone in
// bands of a power of two of at least 64 rows whose sums fit the cache, on
// threads (and on one once the variables outgrow the shared cache) in bands
// as high as its L2 tiles are wide (256 rows for 1 MB),
// halved to one band per thread and to 2^23 values a band; Kendall in its
// 32-row tiles, one quantum a block; small problems still give every thread
// blocks (dcov: parts); without dcov the tail shrinks; the most values of a
// block stay within one buffer of 2^21 (dcov on threads: one part).
TEST(RowBlocks, PolicyShapesFitTheKernels) {
    const bool dcov[tarnwick::kStatistics] = {false, false, false, true};
    const bool kendall[tarnwick::kStatistics] = {false, false, true, false};
    const bool pearson[tarnwick::kStatistics] = {true, false, false, false};
    struct Case {
        const char *name;
        const bool *wanted;
        int n, p, min_gap, threads;
        int quantum;  // the shape's row_quantum
    };
    const Case cases[] = {
        {"dcov n=500 p=5000, 1 thread: tiles", dcov, 500, 5000, 1, 1, 256},
        {"dcov n=100 p=20000, 1 thread: tiles", dcov, 100, 20000, 1, 1, 256},
        {"dcov n=5000 p=2000, 15 threads", dcov, 5000, 2000, 1, 15, 128},
        {"dcov n=500 p=5000, 15 threads", dcov, 500, 5000, 1, 15, 256},
        {"dcov n=500 p=20000, 15 threads", dcov, 500, 20000, 1, 15, 256},
        {"dcov n=100 p=2000, 1 thread", dcov, 100, 2000, 1, 1, 256},
        {"dcov n=100 p=2000, 12 threads", dcov, 100, 2000, 1, 12, 128},
        {"dcov n=500 p=100000: a band within 2^23 values", dcov, 500, 100000, 1, 4, 64},
        {"dcov banded scan n=500 p=5000 gap 10", dcov, 500, 5000, 10, 12, 256},
        {"dcov small p=100, 15 threads", dcov, 200, 100, 1, 15, 2},
        {"kendall n=500 p=20000, 15 threads", kendall, 500, 20000, 1, 15, 32},
        {"kendall small p=300, 15 threads", kendall, 500, 300, 1, 15, 8},
        {"pearson n=500 p=5000, 15 threads", pearson, 500, 5000, 1, 15, 12},
    };
    for (const Case &c : cases) {
        const tarnwick::PairBlock all = {0, c.p, c.min_gap};
        const int rows = c.p - tarnwick::first_pair_row(all);
        const tarnwick::BlockShape shape =
            tarnwick::block_shape(c.wanted, c.n, tarnwick::pair_count(all), rows, c.threads, kCaches);
        EXPECT_EQ(shape.row_quantum, c.quantum) << c.name;
        tarnwick::RowBlocks blocks;
        ASSERT_TRUE(tarnwick::make_shaped_blocks(shape, 0, c.p, c.min_gap, &blocks)) << c.name;
        EXPECT_EQ(blocks.row_begin[blocks.count], c.p) << c.name;
        EXPECT_EQ(blocks.pair_offset[blocks.count], tarnwick::pair_count(all)) << c.name;
        tarnwick::ColumnParts parts = {};
        if (shape.column_threads > 0)
            ASSERT_TRUE(tarnwick::make_column_parts(blocks, c.min_gap, shape.column_threads,
                                                    shape.part_columns, &parts)) << c.name;
        if (c.threads > 1) {
            EXPECT_GE(parts.count ? parts.count : blocks.count, 2 * c.threads)
                << c.name << ": blocks for every thread";
            const int last = blocks.row_begin[blocks.count] - blocks.row_begin[blocks.count - 1];
            if (shape.row_quantum > shape.min_quantum)
                EXPECT_LT(last, blocks.max_rows) << c.name << ": the tail shrinks";
        }
        if (c.wanted != pearson) {
            EXPECT_EQ(blocks.max_rows, c.quantum) << c.name << ": one quantum a block";
            int64_t most = tarnwick::largest_block_pairs(blocks);
            if (parts.count) {
                EXPECT_LE(most, int64_t(1) << 23) << c.name;
                most = 0;
                for (int64_t k = 0; k < parts.count; ++k)
                    most = std::max(most, parts.pair_offset[k + 1] - parts.pair_offset[k]);
            }
            EXPECT_LE(most, int64_t(1) << 21) << c.name;
        }
        tarnwick::release_column_parts(&parts);
        tarnwick::release_row_blocks(&blocks);
    }
}

}  // namespace

namespace {

// dcov alone on several threads keeps its bands whole in rows and cuts the
// tail's bands by columns: the parts of each band cover its pairs (i, j) in
// whole 64-column pieces, each pair once, and no part much exceeds 1/(2
// threads) of the pairs still to come where its band has the columns to be
// cut finer; without dcov the rows shrink instead.
TEST(RowBlocks, DcovTailBandsAreCutByColumns) {
    const bool dcov[tarnwick::kStatistics] = {false, false, false, true};
    const bool dcov_pearson[tarnwick::kStatistics] = {true, false, false, true};
    const bool kendall[tarnwick::kStatistics] = {false, false, true, false};
    struct Case {
        const char *name;
        int n, p, min_gap, row_from, threads;
    };
    const Case cases[] = {
        {"n=500 p=5000, 12 threads", 500, 5000, 1, 0, 12},
        {"n=500 p=20000, 15 threads", 500, 20000, 1, 0, 15},
        {"n=500 p=5000, 1 thread", 500, 5000, 1, 0, 1},
        {"banded n=13 p=150 gap 3, 7 threads", 13, 150, 3, 0, 7},
        {"a cluster job's rows [40, 150), 2 threads", 13, 150, 1, 40, 2},
    };
    for (const Case &c : cases) {
        const tarnwick::PairBlock all = {c.row_from, c.p, c.min_gap};
        const int rows = c.p - tarnwick::first_pair_row(all);
        const tarnwick::BlockShape shape =
            tarnwick::block_shape(dcov, c.n, tarnwick::pair_count(all), rows, c.threads, kCaches);
        EXPECT_EQ(shape.column_threads, c.threads) << c.name;
        EXPECT_EQ(shape.min_quantum, shape.row_quantum) << c.name;
        tarnwick::RowBlocks blocks;
        ASSERT_TRUE(tarnwick::make_shaped_blocks(shape, c.row_from, c.p, c.min_gap, &blocks)) << c.name;
        tarnwick::ColumnParts parts;
        ASSERT_TRUE(tarnwick::make_column_parts(blocks, c.min_gap, c.threads, shape.part_columns, &parts))
            << c.name;
        EXPECT_LE(parts.max_columns, shape.part_columns) << c.name;
        const int64_t total = blocks.pair_offset[blocks.count];
        EXPECT_EQ(parts.pair_offset[parts.count], total) << c.name;
        int64_t k = 0, cut = 0;
        for (int64_t b = 0; b < blocks.count; ++b) {
            const tarnwick::PairBlock block = tarnwick::row_block(blocks, b, c.min_gap);
            const int columns = block.i_end - c.min_gap;
            int j = 0;
            for (; k < parts.count && parts.row_block[k] == b; ++k) {
                EXPECT_EQ(parts.j_begin[k], j) << c.name << ", part " << k;
                const int end = parts.j_end[k];
                EXPECT_GT(end, j) << c.name << ", part " << k;
                if (end < columns) EXPECT_EQ((end - j) % tarnwick::kPartColumns, 0) << c.name;
                EXPECT_LE(end - j, parts.max_columns) << c.name;
                const int64_t pairs = parts.pair_offset[k + 1] - parts.pair_offset[k];
                EXPECT_EQ(pairs, tarnwick::part_pair_count(block, j, end)) << c.name;
                const bool whole_band = j == 0 && end == columns;
                // Where the band has the columns for the parts the cap asks,
                // no part exceeds it by more than the rounding to 64 columns.
                const int64_t cap = (total - blocks.pair_offset[b]) / (2 * c.threads);
                const int64_t band_pairs = blocks.pair_offset[b + 1] - blocks.pair_offset[b];
                if (cap > 0 && columns / tarnwick::kPartColumns >= (band_pairs + cap - 1) / cap)
                    EXPECT_LE(pairs, cap + int64_t(2) * (block.i_end - block.i_begin) *
                                               tarnwick::kPartColumns)
                        << c.name << ", part " << k;
                cut += whole_band ? 0 : 1;
                j = end;
            }
            EXPECT_EQ(j, columns) << c.name << ", block " << b;
            EXPECT_TRUE(tarnwick::last_part_of_block(parts, k - 1)) << c.name;
        }
        EXPECT_EQ(k, parts.count) << c.name;
        EXPECT_GT(cut, 0) << c.name << ": the tail is cut";
        tarnwick::release_column_parts(&parts);
        tarnwick::release_row_blocks(&blocks);
    }
    const tarnwick::BlockShape mixed = tarnwick::block_shape(dcov_pearson, 500, 12497500, 4999, 12, kCaches);
    EXPECT_EQ(mixed.column_threads, 12);
    EXPECT_EQ(mixed.part_columns, 256);
    EXPECT_EQ(mixed.min_quantum, mixed.row_quantum);
    EXPECT_EQ(tarnwick::block_shape(kendall, 500, 12497500, 4999, 12).column_threads, 0);
    // One thread: whole bands while 16 n p bytes stay within 24 MB.
    EXPECT_EQ(tarnwick::block_shape(dcov, 500, 1999000, 1999, 1, kCaches).column_threads, 0);
    EXPECT_EQ(tarnwick::block_shape(dcov, 100, 7998000, 3999, 1, kCaches).column_threads, 0);
    const tarnwick::BlockShape solo = tarnwick::block_shape(dcov, 500, 12497500, 4999, 1, kCaches);
    EXPECT_EQ(solo.column_threads, 1);
    EXPECT_EQ(solo.part_columns, 256);
}

// The bands take the caches given, or the machine's: sane sizes wherever
// they come from, a smaller shared cache giving narrower bands, and tiles
// for the L2 once the variables outgrow it.
TEST(RowBlocks, BandsFollowTheCaches) {
    const tarnwick::CacheSizes machine = tarnwick::machine_caches();
    EXPECT_GT(machine.private_bytes, 0);
    EXPECT_GE(machine.shared_bytes, machine.private_bytes);
    const bool dcov[tarnwick::kStatistics] = {false, false, false, true};
    EXPECT_EQ(tarnwick::block_shape(dcov, 100, 1999000, 1999, 1, kCaches).row_quantum, 256);
    const tarnwick::CacheSizes small = {256.0 * 1024, 2.0 * 1024 * 1024};
    EXPECT_EQ(tarnwick::block_shape(dcov, 20, 1999000, 1999, 1, small).row_quantum, 128);
    const tarnwick::BlockShape tiles = tarnwick::block_shape(dcov, 100, 1999000, 1999, 1, small);
    EXPECT_EQ(tiles.column_threads, 1);
    EXPECT_EQ(tiles.row_quantum, 64);
    const tarnwick::BlockShape here = tarnwick::block_shape(dcov, 100, 1999000, 1999, 1);
    EXPECT_GE(here.row_quantum, 64);
    EXPECT_LE(here.row_quantum, 1024);
}

}  // namespace
