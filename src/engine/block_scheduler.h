// The threaded runner: a pass over numbered blocks of work, computed by
// worker threads and folded in block order on the calling thread.  It owns
// the thread count (clamped before anything is sized), the ring of slots
// that computed blocks wait in, and the calls that give each worker its
// working memory.  It includes nothing of R; the twenty routines never use
// it (they stay thread-free), the R glue and the native tests do.
//
// What runs where:
//   - Worker threads run compute() and touch plain memory only: no R API,
//     no R global (not even NA_REAL; a local quiet NaN stands in), nothing
//     the calling thread's checkpoint reads or writes.
//   - The calling thread runs begin() before any worker starts and end()
//     after every worker is joined, fold() for block 0, 1, 2, ... in that
//     order (so whatever is folded there has the same bits for any thread
//     count), and checkpoint() between folds, about every interval_seconds
//     and once after the last fold.
//   - While workers run, a checkpoint may do two things and nothing else:
//     the interrupt check, inside R_ToplevelExec so that R's longjmp never
//     crosses these frames, and progress output (also inside
//     R_ToplevelExec).  Anything else that can raise an R error waits until
//     run_pass has returned, every thread joined and its memory released.
//   - A checkpoint that says stop ends the pass: the blocks being computed
//     stop at their next chunk (chunk_stop_of) and are never folded.
//   - The calling thread also checks while a block runs: with workers it
//     waits on a short timed wait, and with none (one thread) the block's
//     chunk_stop_of(0) runs the checkpoint itself between chunks, so that a
//     long block neither delays an interrupt nor freezes the progress.
//
// No exception leaves run_pass: a thread that cannot be started leaves fewer
// workers (none: the calling thread computes every block itself).
#ifndef TARNWICK_BLOCK_SCHEDULER_H
#define TARNWICK_BLOCK_SCHEDULER_H

#include <stdint.h>

#include "kernels/chunk_stop.h"

namespace tarnwick {

// The most worker threads a pass starts, whatever it is asked for.
constexpr int kMaxThreads = 1024;

// The workers a pass of `blocks` blocks starts when asked for `threads`:
// at least 1, at most kMaxThreads and never more than there are blocks.
inline int runner_threads(int threads, int64_t blocks) {
    int64_t t = threads < 1 ? 1 : threads;
    if (t > kMaxThreads) t = kMaxThreads;
    if (t > blocks) t = blocks < 1 ? 1 : blocks;
    return static_cast<int>(t);
}

// The slots of the ring for `threads` workers (as runner_threads gives):
// one for the calling thread alone; otherwise two blocks per worker and two
// more, so that a worker rarely waits for the fold, or when the pass folds
// nothing in order (ordered_folds false) one per block, up to 2^20.
inline int runner_slots(int threads, int64_t blocks, bool ordered_folds) {
    if (threads <= 1) return 1;
    if (ordered_folds) return 2 * threads + 2;
    const int64_t most = int64_t(1) << 20;
    return static_cast<int>(blocks < 1 ? 1 : blocks < most ? blocks : most);
}

class BlockPass {
public:
    // Blocks 0 .. block_count - 1.
    int64_t block_count = 0;
    // False when fold() has nothing to do: no block then waits for the fold
    // of an earlier one (a slot per block).
    bool ordered_folds = true;
    // On the calling thread before any compute(): `threads` workers (0 ..
    // threads - 1) will compute into slots 0 .. slots - 1; take each
    // worker's and each slot's memory here.  False: out of memory.
    virtual bool begin(int threads, int slots) = 0;
    // On the calling thread after the last compute(), also after a begin()
    // that failed part way: release what begin() took.
    virtual void end() = 0;
    // Worker `worker` computes block `block` into slot `slot` (block % slots);
    // false when memory ran out.  No block is started before the one `slots`
    // earlier has been folded.
    virtual bool compute(int worker, int64_t block, int slot) = 0;
    // On the calling thread, in block order.
    virtual void fold(int64_t block, int slot) = 0;
    // On the calling thread, between folds; `done` blocks folded, and
    // partial_blocks more computed in whole or part (a sum of shares of
    // blocks, for progress).  False stops the pass (an interrupt).
    virtual bool checkpoint(int64_t done) = 0;
    double partial_blocks = 0;

    // What worker `worker`'s compute() hands to the kernels of its block to
    // be asked between chunks (null outside run_pass).
    ChunkStop *chunk_stop_of(int worker) const {
        return chunk_stops ? &chunk_stops[worker] : nullptr;
    }
    ChunkStop *chunk_stops = nullptr;  // set by run_pass

protected:
    ~BlockPass() = default;
};

enum class PassStatus { finished, stopped, out_of_memory };

// Runs the pass on runner_threads(threads, pass.block_count) workers.
PassStatus run_pass(BlockPass &pass, int threads, double interval_seconds);

}  // namespace tarnwick

#endif
