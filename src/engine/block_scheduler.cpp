#include "engine/block_scheduler.h"

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>

// The threads are POSIX threads (winpthreads on Windows) rather than
// std::thread: the standard library's lock templates would be instantiated in
// this library with default visibility and widen the package's export table.

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The calling thread alone: compute, fold and check in turn, and check
// inside a block between its chunks.
struct Alone {
    BlockPass *pass;
    double interval;
    Clock::time_point last_check;
    int64_t block;  // the block being computed
    bool stopped;
};

bool alone_poll(ChunkStop *self, double done) {
    Alone *a = static_cast<Alone *>(self->data);
    if (!a->stopped && seconds_since(a->last_check) >= a->interval) {
        a->pass->partial_blocks = done;
        a->stopped = !a->pass->checkpoint(a->block);
        a->last_check = Clock::now();
    }
    return a->stopped;
}

PassStatus run_alone(BlockPass &pass, double interval, ChunkStop *stop) {
    Alone alone = {&pass, interval, Clock::now(), 0, false};
    *stop = ChunkStop{alone_poll, &alone};
    PassStatus status = PassStatus::finished;
    for (int64_t b = 0; b < pass.block_count && status == PassStatus::finished; ++b) {
        alone.block = b;
        if (!pass.compute(0, b, 0)) {
            status = PassStatus::out_of_memory;
        } else if (alone.stopped) {
            status = PassStatus::stopped;  // its values are partial: no fold
        } else {
            pass.fold(b, 0);
            if (seconds_since(alone.last_check) >= interval) {
                pass.partial_blocks = 0;
                if (!pass.checkpoint(b + 1)) status = PassStatus::stopped;
                alone.last_check = Clock::now();
            }
        }
    }
    if (status == PassStatus::finished) {
        pass.partial_blocks = 0;
        if (!pass.checkpoint(pass.block_count)) status = PassStatus::stopped;
    }
    *stop = ChunkStop{nullptr, nullptr};
    return status;
}

// A worker's in-block stop: the pass's abort flag, and the share of its
// block done (millionths), both read and written atomically.
struct WorkerStop {
    const int *abort;
    int64_t millionths;
};

bool worker_poll(ChunkStop *self, double done) {
    WorkerStop *w = static_cast<WorkerStop *>(self->data);
    __atomic_store_n(&w->millionths, static_cast<int64_t>(done * 1e6), __ATOMIC_RELAXED);
    return __atomic_load_n(w->abort, __ATOMIC_RELAXED) != 0;
}

// Shared between the workers and the calling thread; every member below the
// condition variables is read and written under `lock`.
struct Shared {
    pthread_mutex_t lock;
    pthread_cond_t work_ready;  // workers wait here
    pthread_cond_t block_done;  // the calling thread waits here
    BlockPass *pass;
    int slots;            // the ring's size
    int64_t next_block;   // the next block a worker may claim
    int64_t folded;       // blocks folded so far
    int64_t *slot_block;  // per slot: the block computed into it, or -1
    bool stopping, failed;
    int abort;            // atomic, outside the lock: stop the blocks being computed
    WorkerStop *worker_stops;
};

struct WorkerStart {
    Shared *shared;
    int worker;
};

bool may_claim(const Shared *shared) {
    return shared->next_block < shared->pass->block_count &&
           shared->next_block < shared->folded + shared->slots;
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
        const int slot = static_cast<int>(block % shared->slots);
        WorkerStop *in_block = &shared->worker_stops[start->worker];
        pthread_mutex_unlock(&shared->lock);
        const bool ok = pass.compute(start->worker, block, slot);
        pthread_mutex_lock(&shared->lock);
        __atomic_store_n(&in_block->millionths, int64_t(0), __ATOMIC_RELAXED);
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

// The share of blocks beyond the folded ones computed so far: the blocks
// waiting in the ring and the workers' shares of theirs.  Under the lock.
double partial_blocks(const Shared &shared, int threads) {
    double partial = 0;
    for (int s = 0; s < shared.slots; ++s)
        if (shared.slot_block[s] >= shared.folded) partial += 1;
    for (int w = 0; w < threads; ++w)
        partial += 1e-6 * static_cast<double>(
                              __atomic_load_n(&shared.worker_stops[w].millionths, __ATOMIC_RELAXED));
    return partial;
}

PassStatus run_threaded(BlockPass &pass, int threads, int slots, double interval, int64_t *slot_block,
                        pthread_t *workers, WorkerStart *starts, WorkerStop *worker_stops) {
    Shared shared;
    if (pthread_mutex_init(&shared.lock, nullptr) != 0) return run_alone(pass, interval, &pass.chunk_stops[0]);
    pthread_cond_init(&shared.work_ready, nullptr);
    pthread_cond_init(&shared.block_done, nullptr);
    shared.pass = &pass;
    shared.slots = slots;
    shared.next_block = 0;
    shared.folded = 0;
    shared.slot_block = slot_block;
    shared.stopping = shared.failed = false;
    shared.abort = 0;
    shared.worker_stops = worker_stops;
    for (int s = 0; s < slots; ++s) slot_block[s] = -1;
    for (int w = 0; w < threads; ++w) {
        worker_stops[w] = WorkerStop{&shared.abort, 0};
        pass.chunk_stops[w] = ChunkStop{worker_poll, &worker_stops[w]};
    }

    int started = 0;
    for (; started < threads; ++started) {
        starts[started].shared = &shared;
        starts[started].worker = started;
        if (pthread_create(&workers[started], nullptr, worker_loop, &starts[started]) != 0) break;
    }

    PassStatus status = PassStatus::finished;
    if (started == 0) {
        status = run_alone(pass, interval, &pass.chunk_stops[0]);
    } else {
        Clock::time_point last_check = Clock::now();
        pthread_mutex_lock(&shared.lock);
        while (shared.folded < pass.block_count) {
            const int slot = static_cast<int>(shared.folded % slots);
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
                // The workers go on (see the header for what a checkpoint may
                // do meanwhile).  Pausing them instead would leave each idle for
                // part of a block at every check.
                const int64_t folded = shared.folded;
                pass.partial_blocks = partial_blocks(shared, started);
                pthread_mutex_unlock(&shared.lock);
                const bool go_on = pass.checkpoint(folded);
                pthread_mutex_lock(&shared.lock);
                last_check = Clock::now();
                if (!go_on) {
                    // The blocks being computed stop at their next chunk.
                    __atomic_store_n(&shared.abort, 1, __ATOMIC_RELAXED);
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
    if (status == PassStatus::finished && started > 0) {
        pass.partial_blocks = 0;
        status = pass.checkpoint(pass.block_count) ? PassStatus::finished : PassStatus::stopped;
    }
    return status;
}

}  // namespace

PassStatus run_pass(BlockPass &pass, int threads, double interval_seconds) {
    if (pass.block_count <= 0) return PassStatus::finished;
    threads = runner_threads(threads, pass.block_count);
    const int slots = runner_slots(threads, pass.block_count, pass.ordered_folds);
    PassStatus status = PassStatus::out_of_memory;
    // Every worker's in-block stop, none until the pass runs.
    ChunkStop *stops = static_cast<ChunkStop *>(calloc(static_cast<size_t>(threads), sizeof(ChunkStop)));
    if (!stops) {
        pass.end();
        return status;
    }
    pass.chunk_stops = stops;
    pass.partial_blocks = 0;
    if (pass.begin(threads, slots)) {
        if (threads <= 1) {
            status = run_alone(pass, interval_seconds, &stops[0]);
        } else {
            int64_t *slot_block = static_cast<int64_t *>(malloc(sizeof(int64_t) * static_cast<size_t>(slots)));
            pthread_t *workers = static_cast<pthread_t *>(malloc(sizeof(pthread_t) * static_cast<size_t>(threads)));
            WorkerStart *starts = static_cast<WorkerStart *>(malloc(sizeof(WorkerStart) * static_cast<size_t>(threads)));
            WorkerStop *worker_stops = static_cast<WorkerStop *>(malloc(sizeof(WorkerStop) * static_cast<size_t>(threads)));
            status = slot_block && workers && starts && worker_stops
                         ? run_threaded(pass, threads, slots, interval_seconds, slot_block, workers, starts,
                                        worker_stops)
                         : run_alone(pass, interval_seconds, &stops[0]);
            free(worker_stops);
            free(starts);
            free(workers);
            free(slot_block);
        }
    }
    pass.end();
    pass.chunk_stops = nullptr;
    free(stops);
    return status;
}

}  // namespace tarnwick
