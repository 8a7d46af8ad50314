// A stop request seen between chunks of work inside one block of pairs or
// cells.  The kernels' long loops (the dcov band's cell chunks, Kendall's
// tiles and word chunks, the correlation panels' row calls, the cell sums'
// chunks) call chunk_stop between chunks with the share of their block done
// so far; a true answer ends the block at once, its partial values left for
// the caller to discard.  Without a ChunkStop (null) nothing is checked and
// every block runs to its end.
#ifndef TARNWICK_CHUNK_STOP_H
#define TARNWICK_CHUNK_STOP_H

namespace tarnwick {

struct ChunkStop {
    // True: stop this block now.  `done` in [0, 1] is the share of the block
    // computed so far (for progress).  On a worker thread it reads plain
    // memory only.
    bool (*poll)(ChunkStop *self, double done);
    void *data;
};

inline bool chunk_stop(ChunkStop *stop, double done) { return stop && stop->poll(stop, done); }

}  // namespace tarnwick

#endif
