// The R package's block scheduler: a pass over numbered blocks of work,
// computed by worker threads and folded in block order on the calling thread.
//
// Only the package's native glue uses this; the twenty routines stay
// thread-free.  Worker threads run compute() and touch plain memory only.
// The calling thread runs fold() for block 0, 1, 2, ... in that order, so a
// result folded there has the same bits for any thread count, and runs
// checkpoint() between folds at intervals, which is where the glue may call
// R (the workers meanwhile go on with blocks: nothing they touch is R's or
// the checkpoint's).  A checkpoint that says stop ends the pass once the
// blocks being computed are done.
//
// No exception leaves run_pass: a thread that cannot be started leaves fewer
// workers (none: the calling thread computes every block itself), and
// everything the pass took is released before it returns.
#ifndef TARNWICK_BLOCK_SCHEDULER_H
#define TARNWICK_BLOCK_SCHEDULER_H

#include <stdint.h>

namespace tarnwick {
namespace glue {

class BlockPass {
public:
    // Blocks 0 .. block_count - 1.
    int64_t block_count = 0;
    // Buffers the pass holds for computed blocks that are not folded yet:
    // block b is computed into slot b % slot_count, and no block is started
    // before the one slot_count earlier has been folded.
    int slot_count = 1;
    // Worker `worker` (0 .. threads - 1, each with its own working memory)
    // computes block `block` into slot `slot`; false when memory ran out.
    virtual bool compute(int worker, int64_t block, int slot) = 0;
    // On the calling thread, in block order.
    virtual void fold(int64_t block, int slot) = 0;
    // On the calling thread, between folds; `done` blocks folded.  False
    // stops the pass (an interrupt).
    virtual bool checkpoint(int64_t done) = 0;

protected:
    ~BlockPass() = default;
};

enum class PassStatus { finished, stopped, out_of_memory };

// At most `threads` workers (never more than there are blocks); checkpoints
// about every `interval_seconds` and once after the last fold.
PassStatus run_pass(BlockPass &pass, int threads, double interval_seconds);

// The blocks of a pair pass over rows [row_from, row_to): row ranges
// [row_begin[b], row_begin[b + 1]) of pairs (i, j), j <= i - min_gap, each
// block of about `target_pairs` pairs, made of whole multiples of
// `row_quantum` rows (the kernels' own row blocking) up to `max_rows` rows,
// rows without pairs left out.  pair_offset counts from the first pair of
// row_from.  Plain malloc'd storage, released with release_row_blocks.
//
// Rows hold more pairs the later they come, so the last blocks would be the
// largest, and the threads would finish one large block apart.  With
// tail_parts > 0 no block holds more than 1/tail_parts of the pairs from its
// first row on unless it is one quantum: where a quantum would, the quantum
// is halved, down to min_quantum rows (aligned to its own multiples), so the
// blocks shrink towards the end and the threads finish close together.
struct RowBlocks {
    int64_t count;
    int *row_begin;        // count + 1 entries
    int64_t *pair_offset;  // count + 1 entries: pairs before block b, in pair order
    int max_rows;          // the largest block's row count
};
bool make_row_blocks(int row_from, int row_to, int min_gap, int64_t target_pairs, int row_quantum,
                     int max_rows, RowBlocks *out, int64_t tail_parts = 0, int min_quantum = 1);
void release_row_blocks(RowBlocks *blocks);

// Number of pairs (i, j) with 0 <= j <= i - min_gap < p, as the count of the
// rows' pairs; exact up to 2^63.
int64_t scanned_pair_count(int p, int min_gap);

}  // namespace glue
}  // namespace tarnwick

#endif
