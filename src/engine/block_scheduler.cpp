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
    int slots;            // the ring's size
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

PassStatus run_threaded(BlockPass &pass, int threads, int slots, double interval, int64_t *slot_block,
                        pthread_t *workers, WorkerStart *starts) {
    Shared shared;
    if (pthread_mutex_init(&shared.lock, nullptr) != 0) return run_alone(pass, interval);
    pthread_cond_init(&shared.work_ready, nullptr);
    pthread_cond_init(&shared.block_done, nullptr);
    shared.pass = &pass;
    shared.slots = slots;
    shared.next_block = 0;
    shared.folded = 0;
    shared.slot_block = slot_block;
    shared.stopping = shared.failed = false;
    for (int s = 0; s < slots; ++s) slot_block[s] = -1;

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
    if (pass.block_count <= 0) return PassStatus::finished;
    threads = runner_threads(threads, pass.block_count);
    const int slots = runner_slots(threads, pass.block_count, pass.ordered_folds);
    PassStatus status = PassStatus::out_of_memory;
    if (pass.begin(threads, slots)) {
        if (threads <= 1) {
            status = run_alone(pass, interval_seconds);
        } else {
            int64_t *slot_block = static_cast<int64_t *>(malloc(sizeof(int64_t) * static_cast<size_t>(slots)));
            pthread_t *workers = static_cast<pthread_t *>(malloc(sizeof(pthread_t) * static_cast<size_t>(threads)));
            WorkerStart *starts = static_cast<WorkerStart *>(malloc(sizeof(WorkerStart) * static_cast<size_t>(threads)));
            status = slot_block && workers && starts
                         ? run_threaded(pass, threads, slots, interval_seconds, slot_block, workers, starts)
                         : run_alone(pass, interval_seconds);
            free(starts);
            free(workers);
            free(slot_block);
        }
    }
    pass.end();
    return status;
}

}  // namespace tarnwick
