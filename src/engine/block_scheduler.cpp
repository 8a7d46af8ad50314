#include "engine/block_scheduler.h"

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>

// The threads are POSIX threads (winpthreads on Windows) rather than
// std::thread: the standard library's lock templates would be instantiated in
// this library with default visibility and widen the package's export table.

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
            last_check = Clock::now();
        }
    }
    return pass.checkpoint(pass.block_count) ? PassStatus::finished : PassStatus::stopped;
}

// Shared between the workers and the calling thread; every member below the
// condition variables is read and written under `lock`.
struct Shared {
    pthread_mutex_t lock;
    pthread_cond_t work_ready;  // workers wait here
    pthread_cond_t block_done;  // the calling thread waits here
    BlockPass *pass;
    int64_t next_block;   // the next block a worker may claim
    int64_t folded;       // blocks folded so far
    int64_t *slot_block;  // per slot: the block computed into it, or -1
    bool stopping, failed;
};

struct WorkerStart {
    Shared *shared;
    int worker;
};

bool may_claim(const Shared *shared) {
    return shared->next_block < shared->pass->block_count &&
           shared->next_block < shared->folded + shared->pass->slot_count;
}

void *worker_loop(void *data) {
    const WorkerStart *start = static_cast<const WorkerStart *>(data);
    Shared *shared = start->shared;
    BlockPass &pass = *shared->pass;
    pthread_mutex_lock(&shared->lock);
    for (;;) {
        while (!shared->stopping && !may_claim(shared))
            pthread_cond_wait(&shared->work_ready, &shared->lock);
        if (shared->stopping) break;
        const int64_t block = shared->next_block++;
        const int slot = static_cast<int>(block % pass.slot_count);
        pthread_mutex_unlock(&shared->lock);
        const bool ok = pass.compute(start->worker, block, slot);
        pthread_mutex_lock(&shared->lock);
        if (ok)
            shared->slot_block[slot] = block;
        else
            shared->failed = true;
        pthread_cond_signal(&shared->block_done);
    }
    pthread_mutex_unlock(&shared->lock);
    return nullptr;
}

// Waits on block_done for at most `seconds`.
void wait_a_little(Shared *shared, double seconds) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    const long nanoseconds = until.tv_nsec + static_cast<long>(seconds * 1e9);
    until.tv_sec += nanoseconds / 1000000000L;
    until.tv_nsec = nanoseconds % 1000000000L;
    pthread_cond_timedwait(&shared->block_done, &shared->lock, &until);
}

PassStatus run_threaded(BlockPass &pass, int threads, double interval, int64_t *slot_block,
                        pthread_t *workers, WorkerStart *starts) {
    Shared shared;
    if (pthread_mutex_init(&shared.lock, nullptr) != 0) return run_alone(pass, interval);
    pthread_cond_init(&shared.work_ready, nullptr);
    pthread_cond_init(&shared.block_done, nullptr);
    shared.pass = &pass;
    shared.next_block = 0;
    shared.folded = 0;
    shared.slot_block = slot_block;
    shared.stopping = shared.failed = false;
    for (int s = 0; s < pass.slot_count; ++s) slot_block[s] = -1;

    int started = 0;
    for (; started < threads; ++started) {
        starts[started].shared = &shared;
        starts[started].worker = started;
        if (pthread_create(&workers[started], nullptr, worker_loop, &starts[started]) != 0) break;
    }

    PassStatus status = PassStatus::finished;
    if (started == 0) {
        status = run_alone(pass, interval);
    } else {
        Clock::time_point last_check = Clock::now();
        pthread_mutex_lock(&shared.lock);
        while (shared.folded < pass.block_count) {
            const int slot = static_cast<int>(shared.folded % pass.slot_count);
            if (shared.failed) {
                status = PassStatus::out_of_memory;
                break;
            }
            if (shared.slot_block[slot] == shared.folded) {
                // The worker that wrote this slot published it under the lock.
                pthread_mutex_unlock(&shared.lock);
                pass.fold(shared.folded, slot);
                pthread_mutex_lock(&shared.lock);
                shared.slot_block[slot] = -1;
                ++shared.folded;
                pthread_cond_broadcast(&shared.work_ready);
            } else {
                wait_a_little(&shared, interval / 4);
            }
            if (seconds_since(last_check) >= interval && shared.folded < pass.block_count) {
                // The workers go on: they touch nothing the checkpoint reads or
                // writes.  Pausing them instead would leave each idle for part of
                // a block at every check.
                const int64_t folded = shared.folded;
                pthread_mutex_unlock(&shared.lock);
                const bool go_on = pass.checkpoint(folded);
                pthread_mutex_lock(&shared.lock);
                last_check = Clock::now();
                if (!go_on) {
                    status = PassStatus::stopped;
                    break;
                }
            }
        }
        shared.stopping = true;
        pthread_cond_broadcast(&shared.work_ready);
        pthread_mutex_unlock(&shared.lock);
    }
    for (int w = 0; w < started; ++w) pthread_join(workers[w], nullptr);
    pthread_cond_destroy(&shared.work_ready);
    pthread_cond_destroy(&shared.block_done);
    pthread_mutex_destroy(&shared.lock);
    if (status == PassStatus::finished && started > 0)
        status = pass.checkpoint(pass.block_count) ? PassStatus::finished : PassStatus::stopped;
    return status;
}

}  // namespace

PassStatus run_pass(BlockPass &pass, int threads, double interval_seconds) {
    if (threads > pass.block_count) threads = static_cast<int>(pass.block_count);
    if (threads <= 1) {
        pass.slot_count = 1;
        return run_alone(pass, interval_seconds);
    }
    int64_t *slot_block = static_cast<int64_t *>(malloc(sizeof(int64_t) * pass.slot_count));
    pthread_t *workers = static_cast<pthread_t *>(malloc(sizeof(pthread_t) * threads));
    WorkerStart *starts = static_cast<WorkerStart *>(malloc(sizeof(WorkerStart) * threads));
    const PassStatus status =
        slot_block && workers && starts
            ? run_threaded(pass, threads, interval_seconds, slot_block, workers, starts)
            : run_alone(pass, interval_seconds);
    free(starts);
    free(workers);
    free(slot_block);
    return status;
}

int64_t scanned_pair_count(int p, int min_gap) {
    if (min_gap < 1) min_gap = 1;
    const int64_t k = static_cast<int64_t>(p) - min_gap;  // rows with pairs
    return k <= 0 ? 0 : k * (k + 1) / 2;
}

namespace {

// Pairs of rows [i, end) of a pass with min_gap.
int64_t pairs_of_rows(int i, int end, int min_gap) {
    return scanned_pair_count(end, min_gap) - scanned_pair_count(i, min_gap);
}

// The end of the quantum of rows starting at i: the next multiple of
// `quantum` after i, or row_to.
int quantum_end(int i, int quantum, int row_to) {
    const int64_t end = (static_cast<int64_t>(i) / quantum + 1) * quantum;
    return end < row_to ? static_cast<int>(end) : row_to;
}

}  // namespace

bool make_row_blocks(int row_from, int row_to, int min_gap, int64_t target_pairs, int row_quantum,
                     int max_rows, RowBlocks *out, int64_t tail_parts, int min_quantum) {
    out->count = 0;
    out->row_begin = nullptr;
    out->pair_offset = nullptr;
    out->max_rows = 0;
    if (min_gap < 1) min_gap = 1;
    if (row_quantum < 1) row_quantum = 1;
    if (min_quantum < 1 || min_quantum > row_quantum) min_quantum = row_quantum;
    if (max_rows < row_quantum) max_rows = row_quantum;
    if (target_pairs < 1) target_pairs = 1;
    // Row min_gap is the first with a pair; at most one block per row.
    const int first = row_from > min_gap ? row_from : min_gap;
    const int64_t rows = row_to > first ? static_cast<int64_t>(row_to) - first : 0;
    out->row_begin = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(rows + 1)));
    out->pair_offset = static_cast<int64_t *>(malloc(sizeof(int64_t) * static_cast<size_t>(rows + 1)));
    if (!out->row_begin || !out->pair_offset) {
        release_row_blocks(out);
        return false;
    }
    const int64_t total = rows > 0 ? pairs_of_rows(first, row_to, min_gap) : 0;
    int64_t b = 0, offset = 0;
    int i = first;
    while (i < row_to) {
        out->row_begin[b] = i;
        out->pair_offset[b] = offset;
        const int64_t cap = tail_parts > 0 ? (total - offset) / tail_parts : total;
        int quantum = row_quantum;
        while (quantum / 2 >= min_quantum && quantum % 2 == 0 &&
               pairs_of_rows(i, quantum_end(i, quantum, row_to), min_gap) > cap)
            quantum /= 2;
        int64_t pairs = 0;
        int r = 0;
        // Whole quanta of rows, aligned to multiples of the quantum.
        while (i < row_to && r + quantum <= max_rows) {
            const int end = quantum_end(i, quantum, row_to);
            const int64_t more = pairs_of_rows(i, end, min_gap);
            if (r > 0 && (pairs >= target_pairs || pairs + more > cap)) break;
            pairs += more;
            r += end - i;
            i = end;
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

void release_row_blocks(RowBlocks *blocks) {
    free(blocks->row_begin);
    free(blocks->pair_offset);
    blocks->row_begin = nullptr;
    blocks->pair_offset = nullptr;
    blocks->count = 0;
}

}  // namespace glue
}  // namespace tarnwick
