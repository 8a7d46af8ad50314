/*
 * Runs a pass of numbered blocks, computed on the calling thread or on several workers, and folds
 * them on the calling thread in block order, so the order of folding does not depend on the thread
 * count. Threaded blocks travel through a ring of slots that are claimed, published and released
 * under one mutex. Checkpoints run on the calling thread while no block is being computed, and can
 * stop the pass. A second part cuts the rows of a triangular pair scan into blocks holding about a
 * target number of pairs.
 */
#include "block_scheduler.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace tarnwick {
namespace glue {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The calling thread alone: compute, fold and check in turn.
PassStatus run_alone(BlockPass &pass, double interval) {
    Clock::time_point last_check = Clock::now();
    for (int64_t b = 0; b < pass.block_count; ++b) {
        if (!pass.compute(0, b, 0)) return PassStatus::out_of_memory;
        pass.fold(b, 0);
        if (seconds_since(last_check) >= interval) {
            if (!pass.checkpoint(b + 1)) return PassStatus::stopped;
            // The clock restarts after the checkpoint, so time spent inside it does not count
            // towards the next interval.
            last_check = Clock::now();
        }
    }
    return pass.checkpoint(pass.block_count) ? PassStatus::finished : PassStatus::stopped;
}

// Shared between the workers and the calling thread; every member is read
// and written under `lock`.
struct Shared {
    std::mutex lock;
    std::condition_variable work_ready;   // workers wait here
    std::condition_variable block_done;   // the calling thread waits here
    BlockPass *pass = nullptr;
    int64_t next_block = 0;   // the next block a worker may claim
    int64_t folded = 0;       // blocks folded so far
    int64_t *slot_block = nullptr;  // per slot: the block computed into it, or -1
    int computing = 0;        // workers inside compute()
    bool paused = false;
    bool stopping = false;
    bool failed = false;
};

// Claims blocks in increasing order and computes them with the lock released. A block may be
// claimed only within slot_count of the fold position: with 4 slots and 5 blocks folded, blocks 5
// to 8 are open, but block 9 would land in slot 1, still held by block 5.
void worker_loop(Shared *shared, int worker) {
    BlockPass &pass = *shared->pass;
    std::unique_lock<std::mutex> guard(shared->lock);
    for (;;) {
        shared->work_ready.wait(guard, [shared, &pass] {
            return shared->stopping ||
                   (!shared->paused && shared->next_block < pass.block_count &&
                    shared->next_block < shared->folded + pass.slot_count);
        });
        if (shared->stopping) return;
        const int64_t block = shared->next_block++;
        const int slot = static_cast<int>(block % pass.slot_count);
        ++shared->computing;
        guard.unlock();
        const bool ok = pass.compute(worker, block, slot);
        guard.lock();
        // Lowered on failure as well, because a pause waits for this count to reach zero.
        --shared->computing;
        if (ok)
            shared->slot_block[slot] = block;
        else
            shared->failed = true;
        shared->block_done.notify_one();
    }
}

// The calling thread folds and checkpoints while the workers compute. A block finished early waits
// in its slot until all blocks before it are folded.
PassStatus run_threaded(BlockPass &pass, int threads, double interval, int64_t *slot_block) {
    Shared shared;
    shared.pass = &pass;
    shared.slot_block = slot_block;
    for (int s = 0; s < pass.slot_count; ++s) slot_block[s] = -1;

    // Raw storage from malloc, so a failed request falls back to the calling thread instead of
    // throwing.
    std::thread *workers = static_cast<std::thread *>(malloc(sizeof(std::thread) * threads));
    if (!workers) return run_alone(pass, interval);
    int started = 0;
    for (; started < threads; ++started) {
        try {
            // When the system refuses another thread, the pass goes on with those already started,
            // or alone if there are none.
            new (&workers[started]) std::thread(worker_loop, &shared, started);
        } catch (...) {
            break;
        }
    }

    PassStatus status = PassStatus::finished;
    if (started == 0) {
        status = run_alone(pass, interval);
    } else {
        Clock::time_point last_check = Clock::now();
        const auto wait_step = std::chrono::duration<double>(interval / 4);
        std::unique_lock<std::mutex> guard(shared.lock);
        while (shared.folded < pass.block_count) {
            const int slot = static_cast<int>(shared.folded % pass.slot_count);
            if (shared.failed) {
                status = PassStatus::out_of_memory;
                break;
            }
            if (shared.slot_block[slot] == shared.folded) {
                // The worker that wrote this slot published it under the lock.
                guard.unlock();
                pass.fold(shared.folded, slot);
                guard.lock();
                // The slot is released and the fold position advanced only after fold returns.
                // Until then the window keeps workers from claiming the block that would overwrite
                // it.
                shared.slot_block[slot] = -1;
                ++shared.folded;
                shared.work_ready.notify_all();
            } else {
                // The wait is bounded to a quarter of the interval, so a checkpoint still comes
                // due when no block finishes for a long time.
                shared.block_done.wait_for(guard, wait_step);
            }
            if (seconds_since(last_check) >= interval && shared.folded < pass.block_count) {
                // Stops new claims, then waits for running computations to end. Finished blocks
                // not yet folded stay in their slots through the checkpoint.
                shared.paused = true;
                shared.block_done.wait(guard, [&shared] { return shared.computing == 0; });
                guard.unlock();
                const bool go_on = pass.checkpoint(shared.folded);
                guard.lock();
                shared.paused = false;
                last_check = Clock::now();
                if (!go_on) {
                    status = PassStatus::stopped;
                    break;
                }
                shared.work_ready.notify_all();
            }
        }
        shared.stopping = true;
        shared.work_ready.notify_all();
        // Must come before the joins: workers need this lock to see the stop flag and return.
        guard.unlock();
    }
    // Only the first `started` elements were constructed, and placement new leaves their
    // destruction to this loop.
    for (int w = 0; w < started; ++w) {
        workers[w].join();
        workers[w].~thread();
    }
    free(workers);
    // The closing checkpoint, made once the workers have gone. With no workers started, run_alone
    // has already made it.
    if (status == PassStatus::finished && started > 0)
        status = pass.checkpoint(pass.block_count) ? PassStatus::finished : PassStatus::stopped;
    return status;
}

}  // namespace

PassStatus run_pass(BlockPass &pass, int threads, double interval_seconds) {
    // More threads than blocks would leave some idle. A pass of zero blocks thus takes the
    // single-thread road and still gets its closing checkpoint.
    if (threads > pass.block_count) threads = static_cast<int>(pass.block_count);
    if (threads <= 1) {
        pass.slot_count = 1;
        return run_alone(pass, interval_seconds);
    }
    int64_t *slot_block = static_cast<int64_t *>(malloc(sizeof(int64_t) * pass.slot_count));
    if (!slot_block) return run_alone(pass, interval_seconds);
    PassStatus status;
    try {
        status = run_threaded(pass, threads, interval_seconds, slot_block);
    } catch (...) {  // std::system_error from a lock: not expected
        status = PassStatus::out_of_memory;
    }
    free(slot_block);
    return status;
}

// Row i pairs with 0 .. i - min_gap. For p=10 and min_gap=3, rows 3 to 9 hold 1 to 7 pairs, 7 * 8
// / 2 = 28 in all.
int64_t scanned_pair_count(int p, int min_gap) {
    if (min_gap < 1) min_gap = 1;
    const int64_t k = static_cast<int64_t>(p) - min_gap;  // rows with pairs
    return k <= 0 ? 0 : k * (k + 1) / 2;
}

// With rows 0 to 10, min_gap 1, target 10, quantum 4 and max_rows 8, the first block takes rows
// 1-3 (6 pairs), then 4-7 to reach 28; the second takes rows 8-9 (17 pairs). The offsets are {0,
// 28, 45}, counted from the start of this row range.
bool make_row_blocks(int row_from, int row_to, int min_gap, int64_t target_pairs, int row_quantum,
                     int max_rows, RowBlocks *out) {
    out->count = 0;
    out->row_begin = nullptr;
    out->pair_offset = nullptr;
    out->max_rows = 0;
    if (min_gap < 1) min_gap = 1;
    if (row_quantum < 1) row_quantum = 1;
    // A cap below one quantum would admit no rows, and the outer loop would never advance.
    if (max_rows < row_quantum) max_rows = row_quantum;
    if (target_pairs < 1) target_pairs = 1;
    // Row min_gap is the first with a pair; at most one block per row.
    const int first = row_from > min_gap ? row_from : min_gap;
    const int64_t rows = row_to > first ? static_cast<int64_t>(row_to) - first : 0;
    // The extra entry holds the closing bound, so block b spans row_begin[b] to row_begin[b + 1]
    // even for the last block.
    out->row_begin = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(rows + 1)));
    out->pair_offset = static_cast<int64_t *>(malloc(sizeof(int64_t) * static_cast<size_t>(rows + 1)));
    if (!out->row_begin || !out->pair_offset) {
        release_row_blocks(out);
        return false;
    }
    int64_t b = 0, offset = 0;
    int i = first;
    while (i < row_to) {
        out->row_begin[b] = i;
        out->pair_offset[b] = offset;
        int64_t pairs = 0;
        int r = 0;
        // Whole quanta of rows, aligned to multiples of the quantum.
        while (i < row_to && r + row_quantum <= max_rows && (r == 0 || pairs < target_pairs)) {
            do {
                pairs += static_cast<int64_t>(i) - min_gap + 1;
                ++i;
                ++r;
            } while (i < row_to && i % row_quantum != 0);
        }
        if (r > out->max_rows) out->max_rows = r;
        offset += pairs;
        ++b;
    }
    out->row_begin[b] = i;
    out->pair_offset[b] = offset;
    out->count = b;
    return true;
}

// Accepts the half-allocated state left by a failed make_row_blocks, and a repeated call, since
// free ignores null.
void release_row_blocks(RowBlocks *blocks) {
    free(blocks->row_begin);
    free(blocks->pair_offset);
    blocks->row_begin = nullptr;
    blocks->pair_offset = nullptr;
    blocks->count = 0;
}

}  // namespace glue
}  // namespace tarnwick
