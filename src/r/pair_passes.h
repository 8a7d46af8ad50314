// The glue's passes over blocks of pairs and of cells, and the threaded
// preparation, for the runner (engine/block_scheduler.h): short descriptions
// of what to compute, each taking its per-worker and per-slot memory in
// begin() and releasing it in end().  No R API inside a pass; the passes'
// checkpoints call the progress and interrupt check of r_progress.h, as the
// runner's rule allows.
#ifndef TARNWICK_PAIR_PASSES_H
#define TARNWICK_PAIR_PASSES_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/block_scheduler.h"
#include "engine/pair_blocks.h"
#include "engine/pair_statistics.h"
#include "r/r_progress.h"

namespace tarnwick {
namespace glue {

constexpr double kCheckInterval = 0.2;  // seconds between interrupt checks

inline int statistic_index(Statistic s) { return static_cast<int>(s); }

enum class Output { reduce, matrix, vectors };

struct StatisticSet {
    const PreparedStatistic *prepared[kStatistics];  // null: not computed
    bool variance_products;                          // dcov: also the products of variances
};

// Each worker's workspace of each statistic of a set, for blocks of at most
// max_rows rows.
struct WorkerWorkspaces {
    StatisticWorkspace *workspace;  // threads x kStatistics
    int threads;

    bool acquire(const StatisticSet &set, int count, int max_rows, int max_columns = 0) {
        threads = count;
        workspace = static_cast<StatisticWorkspace *>(
            calloc(static_cast<size_t>(threads) * kStatistics, sizeof(StatisticWorkspace)));
        bool ok = workspace != nullptr;
        for (int w = 0; ok && w < threads; ++w)
            for (int k = 0; ok && k < kStatistics; ++k)
                if (set.prepared[k])
                    ok = tarnwick::workspace_acquire(set.prepared[k], max_rows, of(w, k), max_columns);
        return ok;
    }
    // Harmless after a failed or no acquire (workspace_release is harmless
    // on a zero-filled workspace).
    void release() {
        if (workspace)
            for (int w = 0; w < threads * kStatistics; ++w) tarnwick::workspace_release(&workspace[w]);
        free(workspace);
        workspace = nullptr;
    }
    StatisticWorkspace *of(int worker, int k) { return &workspace[worker * kStatistics + k]; }
};

// Each worker's own doubles, taken in a pass's begin() and released in its
// end().
struct WorkerBuffers {
    double *data = nullptr;
    size_t per_worker = 0;
    bool take(int threads, size_t doubles) {
        per_worker = doubles > 0 ? doubles : 1;
        data = static_cast<double *>(malloc(sizeof(double) * per_worker * static_cast<size_t>(threads)));
        return data != nullptr;
    }
    void release() {
        free(data);
        data = nullptr;
    }
    double *of(int worker) const { return data + static_cast<size_t>(worker) * per_worker; }
};

// A pass over the columns of an n x p matrix X, `per_block` columns a
// block: column(j, worker) writes column j's results to their own places, so
// nothing depends on the thread count and nothing is folded.  run() raises
// the pass's outcome once every thread is joined.
struct ColumnPass : tarnwick::BlockPass {
    const double *X = nullptr;
    int n = 0, p = 0, per_block = 1;
    Progress progress;

    virtual void column(int j, int worker) = 0;
    void fold(int64_t, int) override {}
    bool checkpoint(int64_t) override { return progress_checkpoint(&progress, 0); }
    bool compute(int worker, int64_t b, int) override {
        const int64_t end = (b + 1) * per_block < p ? (b + 1) * per_block : p;
        for (int64_t j = b * per_block; j < end; ++j) column(static_cast<int>(j), worker);
        return true;
    }
    void run(const double *X_, int n_, int p_, int per_block_, int threads) {
        X = X_;
        n = n_;
        p = p_;
        per_block = per_block_;
        progress_init(&progress, false, 0);
        block_count = (p + per_block - 1) / per_block;
        ordered_folds = false;
        raise_outcome(outcome_of(tarnwick::run_pass(*this, threads, kCheckInterval)));
    }
};

// Each block's value arrays are taken when a worker starts the block and
// released when it is folded, so the memory of the values is that of the
// blocks in flight, each its own size, whatever the ring's length.
//
// With column parts (a set with dcov on several threads) the pass's blocks
// are the parts: dcov's values of a part's columns, and the other
// statistics' values of whole rows of the band, shared among its parts
// (Piece).  A cut band's dcov values wait in pair order until its last
// part, then fold.
struct PairPass final : BlockPass {
    StatisticSet set;
    RowBlocks blocks;
    ColumnParts parts;               // count > 0: the pass's blocks are these parts
    int min_gap, p;
    Output output;
    WorkerWorkspaces workspaces;
    int arrays;                      // value arrays per block
    int array_of[kStatistics + 1];   // statistic (or kStatistics: products) -> array, -1 none
    double **slot_values;            // per slot: its block's arrays, or null
    tarnwick::BlockMaximum *slot_maxima;  // per slot and statistic: its block's maximum
    int64_t *slot_capacity;          // per slot: the doubles its arrays hold
    int slot_count;
    double *staging;                 // a cut band's dcov values and products in pair order
    int64_t staging_pairs;
    double *matrix;                  // Output::matrix: p x p, column-major
    double *vectors[kStatistics + 1];// Output::vectors: the block's values in pair order
    tarnwick::PairFolds folds[kStatistics];  // Output::reduce: each statistic's folds
    bool sum_wanted[kStatistics];            // false: the sum is not folded (stays +0)
    tarnwick::PairFolds products;            // and the dcov variance products' sum
    Progress *progress;
    double progress_offset, progress_per_pair;

    // A pass of `set` over pairs with min_gap of p variables into `output`,
    // its sums and maxima from +0; progress_per_pair units per pair from
    // progress_offset on.
    PairPass(const StatisticSet &statistics, int gap, int variables, Output into, Progress *pr,
             double offset, double per_pair)
        : set(statistics), blocks(), parts(), min_gap(gap), p(variables), output(into), workspaces(),
          arrays(0), slot_values(nullptr), slot_maxima(nullptr), slot_capacity(nullptr), slot_count(0), staging(nullptr), staging_pairs(0),
          matrix(nullptr), products(tarnwick::pair_folds_of(Statistic::dcov)),
          progress(pr), progress_offset(offset), progress_per_pair(per_pair) {
        for (int k = 0; k <= kStatistics; ++k) {
            array_of[k] = -1;
            vectors[k] = nullptr;
        }
        for (int k = 0; k < kStatistics; ++k) {
            folds[k] = tarnwick::pair_folds_of(static_cast<Statistic>(k));
            sum_wanted[k] = true;
        }
    }
    // The blocks of rows [row_from, row_to) in the shape of the set's costs.
    bool shape_blocks(int n, int row_from, int row_to, int threads) {
        bool wanted[kStatistics];
        for (int k = 0; k < kStatistics; ++k) wanted[k] = set.prepared[k] != nullptr;
        const PairBlock rows = {row_from, row_to, min_gap};
        const BlockShape shape = tarnwick::block_shape(wanted, n, tarnwick::pair_count(rows),
                                                       row_to - tarnwick::first_pair_row(rows),
                                                       threads);
        if (!tarnwick::make_shaped_blocks(shape, row_from, row_to, min_gap, &blocks)) return false;
        block_count = blocks.count;
        if (shape.column_threads > 0) {
            if (!tarnwick::make_column_parts(blocks, min_gap, shape.column_threads, shape.part_columns,
                                             &parts)) {
                tarnwick::release_row_blocks(&blocks);
                return false;
            }
            block_count = parts.count;
        }
        return true;
    }

    // Block b's band of rows.
    int64_t band_of(int64_t b) const { return parts.count ? parts.row_block[b] : b; }
    PairBlock rows_of(int64_t b) const { return tarnwick::row_block(blocks, band_of(b), min_gap); }
    int64_t band_pairs(int64_t band) const { return blocks.pair_offset[band + 1] - blocks.pair_offset[band]; }
    // Block b is its band whole.
    bool whole(int64_t b) const {
        return !parts.count || (parts.j_begin[b] == 0 && tarnwick::last_part_of_block(parts, b));
    }
    // What statistic k computes in block b: the columns [j_begin, j_end) of
    // `rows`, `count` pairs (0: nothing); when they are whole rows, the
    // first is pair `first` of the pass.  With parts, dcov (and its products)
    // takes the part's columns of the band's rows; the other statistics take
    // whole rows, the band's rows shared among its parts 8 at a time, so that
    // they too come in pair order and spread over the threads.
    struct Piece {
        PairBlock rows;
        int j_begin, j_end;
        int64_t count, first;
    };
    Piece piece(int64_t b, int k) const {
        const int64_t band = band_of(b);
        Piece c = {tarnwick::row_block(blocks, band, min_gap), 0, p, 0, blocks.pair_offset[band]};
        if (!parts.count) {
            c.count = band_pairs(band);
            return c;
        }
        if (k == statistic_index(Statistic::dcov) || k == kStatistics) {
            c.j_begin = parts.j_begin[b];
            c.j_end = parts.j_end[b];
            c.count = parts.pair_offset[b + 1] - parts.pair_offset[b];
            return c;
        }
        const int64_t first_part = parts.block_first[band];
        const int64_t shares = parts.block_first[band + 1] - first_part;
        const int units = (c.rows.i_end - c.rows.i_begin + 7) / 8;
        const int64_t pieces = shares < units ? shares : units;
        const int step = static_cast<int>((units + pieces - 1) / pieces) * 8;
        const int64_t from = c.rows.i_begin + (b - first_part) * step;
        if (from >= c.rows.i_end) {
            c.rows.i_begin = c.rows.i_end;
            return c;
        }
        const int to = from + step < c.rows.i_end ? static_cast<int>(from + step) : c.rows.i_end;
        c.first += tarnwick::pair_count(PairBlock{c.rows.i_begin, static_cast<int>(from), min_gap});
        c.rows = PairBlock{static_cast<int>(from), to, min_gap};
        c.count = tarnwick::pair_count(c.rows);
        return c;
    }
    // The arrays' places in block b's memory (doubles from its start).
    int64_t array_start(int64_t b, int a) const {
        int64_t at = 0;
        for (int k = 0; k <= kStatistics; ++k)
            if (array_of[k] >= 0 && array_of[k] < a) at += piece(b, k).count;
        return at;
    }

    bool begin(int threads, int slots) override {
        if (output != Output::vectors || parts.count) {
            for (int k = 0; k < kStatistics; ++k)
                if (set.prepared[k]) array_of[k] = arrays++;
            if (set.prepared[statistic_index(Statistic::dcov)] && set.variance_products)
                array_of[kStatistics] = arrays++;
        }
        slot_values = static_cast<double **>(calloc(static_cast<size_t>(slots), sizeof(double *)));
        slot_capacity = static_cast<int64_t *>(calloc(static_cast<size_t>(slots), sizeof(int64_t)));
        slot_maxima = static_cast<tarnwick::BlockMaximum *>(
            calloc(static_cast<size_t>(slots) * kStatistics, sizeof(tarnwick::BlockMaximum)));
        if (!slot_values || !slot_capacity || !slot_maxima) return false;
        slot_count = slots;
        bool cut = false;
        for (int64_t b = 0; b < parts.count; ++b) cut = cut || !whole(b);
        if (cut && output == Output::reduce) {
            staging_pairs = tarnwick::largest_block_pairs(blocks);
            staging = static_cast<double *>(malloc(sizeof(double) * 2 * static_cast<size_t>(staging_pairs)));
            if (!staging) return false;
        }
        return workspaces.acquire(set, threads, blocks.max_rows, parts.count ? parts.max_columns : 0);
    }

    void end() override {
        workspaces.release();
        if (slot_values)
            for (int s = 0; s < slot_count; ++s) free(slot_values[s]);
        free(slot_values);
        free(slot_capacity);
        free(slot_maxima);
        slot_maxima = nullptr;
        slot_values = nullptr;
        slot_capacity = nullptr;
        free(staging);
        staging = nullptr;
    }

    // The pair-order index, from the pass's first pair, of (i, 0) in band `band`.
    int64_t row_offset(int64_t band, int i) const {
        const int first = tarnwick::first_pair_row(tarnwick::row_block(blocks, band, min_gap));
        return blocks.pair_offset[band] + tarnwick::pair_count(PairBlock{first, i, min_gap});
    }
    // A piece's values of band `band` (row after row) at their pair-order
    // places in `into`, whose index 0 is pair `origin` of the pass.
    void place_rows(int64_t band, const Piece &c, const double *values, double *into,
                    int64_t origin) const {
        for (int i = tarnwick::first_pair_row(c.rows); i < c.rows.i_end; ++i) {
            const int end = i - min_gap + 1 < c.j_end ? i - min_gap + 1 : c.j_end;
            if (end <= c.j_begin) continue;
            memcpy(into + (row_offset(band, i) - origin) + c.j_begin, values,
                   sizeof(double) * static_cast<size_t>(end - c.j_begin));
            values += end - c.j_begin;
        }
    }

    bool compute(int worker, int64_t b, int slot) override {
        // A slot keeps its arrays from block to block while they are large
        // enough and at most twice what the block needs: fresh multi-MB
        // arrays for every block would come from new pages each time (the
        // kernel's faults and zeroing cost more than a small block's
        // values), and the blocks shrink towards the end of a pass, so the
        // memory still follows the blocks in flight.
        const int64_t total = array_start(b, arrays);
        double *memory = slot_values[slot];
        if (total > 0 && (slot_capacity[slot] < total || slot_capacity[slot] > 2 * total)) {
            free(memory);
            slot_values[slot] = nullptr;
            slot_capacity[slot] = 0;
            memory = static_cast<double *>(malloc(sizeof(double) * static_cast<size_t>(total)));
            if (!memory) return false;
            slot_values[slot] = memory;
            slot_capacity[slot] = total;
        }
        for (int k = 0; k < kStatistics; ++k) {
            if (!set.prepared[k]) continue;
            const Piece c = piece(b, k);
            tarnwick::BlockMaximum &maximum = slot_maxima[static_cast<size_t>(slot) * kStatistics + k];
            maximum.last = -1;
            if (c.count == 0) continue;
            double *values, *products = nullptr;
            const bool with_products = k == statistic_index(Statistic::dcov) && set.variance_products;
            if (output == Output::vectors && !parts.count) {
                values = vectors[k] + blocks.pair_offset[b];
                if (with_products) products = vectors[kStatistics] + blocks.pair_offset[b];
            } else {
                values = memory + array_start(b, array_of[k]);
                if (with_products) products = memory + array_start(b, array_of[kStatistics]);
            }
            StatisticWorkspace *workspace = workspaces.of(worker, k);
            workspace->stop = chunk_stop_of(worker);
            if (parts.count && k == statistic_index(Statistic::dcov))
                tarnwick::dcov_part_values(set.prepared[k], c.rows, c.j_begin, c.j_end, workspace, values,
                                           products);
            else
                tarnwick::statistic_values(set.prepared[k], c.rows, workspace, values, products);
            // The maximum of a reduction on the worker, so that the calling
            // thread's fold of a block is one join (and the sum, if asked).
            if (output == Output::reduce && folds[k].maximum) maximum = tarnwick::block_maximum(values, c.count);
            if (output == Output::matrix) {
                const size_t up = static_cast<size_t>(p);
                int64_t q = 0;
                for (int i = c.rows.i_begin; i < c.rows.i_end; ++i)
                    for (int j = c.j_begin; j <= i - min_gap && j < c.j_end; ++j, ++q) {
                        matrix[static_cast<size_t>(i) + static_cast<size_t>(j) * up] = values[q];
                        matrix[static_cast<size_t>(j) + static_cast<size_t>(i) * up] = values[q];
                    }
            } else if (output == Output::vectors && parts.count) {
                place_rows(band_of(b), c, values, vectors[k], 0);
                if (with_products) place_rows(band_of(b), c, products, vectors[kStatistics], 0);
            }
        }
        return true;
    }

    void fold(int64_t b, int slot) override {
        double *memory = slot_values[slot];
        const int dcov = statistic_index(Statistic::dcov);
        const int64_t band = band_of(b);
        for (int k = 0; output == Output::reduce && k < kStatistics; ++k) {
            if (!set.prepared[k]) continue;
            const Piece c = piece(b, k);
            if (c.count == 0) continue;
            const double *values = memory + array_start(b, array_of[k]);
            const double *more = array_of[kStatistics] >= 0 && k == dcov
                                     ? memory + array_start(b, array_of[kStatistics])
                                     : nullptr;
            int64_t count = c.count;
            if (k == dcov && !whole(b)) {
                // A cut band's parts wait in pair order for its last.
                const int64_t origin = blocks.pair_offset[band];
                place_rows(band, c, values, staging, origin);
                if (more) place_rows(band, c, more, staging + staging_pairs, origin);
                if (!tarnwick::last_part_of_block(parts, b)) continue;
                values = staging;
                if (more) more = staging + staging_pairs;
                count = band_pairs(band);
            }
            if (k == dcov) {
                tarnwick::fold_block_values(values, count, c.first, &folds[k]);
            } else {
                if (folds[k].sum && sum_wanted[k])
                    tarnwick::fold_sum(values, count, folds[k].square, &folds[k].sum_value);
                tarnwick::join_block_maximum(slot_maxima[static_cast<size_t>(slot) * kStatistics + k],
                                             c.first, &folds[k]);
            }
            if (more) tarnwick::fold_block_values(more, count, c.first, &products);
        }
    }

    // Progress counts the pairs of the folded blocks and the runner's share
    // of those beyond, never going back.
    bool checkpoint(int64_t done) override {
        const int64_t *before = parts.count ? parts.pair_offset : blocks.pair_offset;
        const double at = static_cast<double>(done) + partial_blocks;
        const int64_t whole_blocks = static_cast<int64_t>(at);
        double pairs = static_cast<double>(before[block_count]);
        if (whole_blocks < block_count)
            pairs = static_cast<double>(before[whole_blocks]) +
                    (at - static_cast<double>(whole_blocks)) *
                        static_cast<double>(before[whole_blocks + 1] - before[whole_blocks]);
        if (pairs < pairs_shown) pairs = pairs_shown;
        pairs_shown = pairs;
        return progress_checkpoint(progress, progress_offset + progress_per_pair * pairs);
    }
    double pairs_shown = 0;

    // Runs the pass on `threads` workers (none when there is no block), then
    // releases the blocks.
    Outcome run(int threads) {
        const Outcome outcome = outcome_of(tarnwick::run_pass(*this, threads, kCheckInterval));
        tarnwick::release_column_parts(&parts);
        tarnwick::release_row_blocks(&blocks);
        return outcome;
    }
};

// The pass over blocks of observation-pair cells for the banded scan's
// variance term: each cell's sum over the scanned pairs is computed wholly by
// one worker, in pair order; the squares are folded in cell order here.
struct CellPass final : BlockPass {
    const PreparedStatistic *dcov;
    int min_gap;
    int64_t cells, cells_per_block;
    WorkerWorkspaces workspaces;
    double *slot_memory;
    double *vector;                  // non-null: the cell sums themselves
    double square_sum;
    int64_t first_cell;              // cell of index 0 of this pass
    Progress *progress;
    double progress_offset, progress_per_cell;

    // Cells [first, first + count) of dcov with min_gap (into `into` when
    // given, else their squares summed from +0), in blocks shaped for
    // `threads`.
    CellPass(const PreparedStatistic *prepared, int gap, int64_t first, int64_t count, double *into,
             int threads, Progress *pr, double offset, double per_cell)
        : dcov(prepared), min_gap(gap), cells(count),
          cells_per_block(tarnwick::cells_per_block(tarnwick::scanned_pairs(prepared->p, gap), count,
                                                    threads)),
          workspaces(), slot_memory(nullptr), vector(into), square_sum(0.0), first_cell(first),
          progress(pr), progress_offset(offset), progress_per_cell(per_cell) {
        block_count = cells > 0 ? (cells + cells_per_block - 1) / cells_per_block : 0;
    }

    int64_t cells_of(int64_t b) const {
        const int64_t begin = b * cells_per_block;
        return cells - begin < cells_per_block ? cells - begin : cells_per_block;
    }

    bool begin(int threads, int slots) override {
        if (!vector) {
            slot_memory = static_cast<double *>(
                malloc(sizeof(double) * static_cast<size_t>(slots) * static_cast<size_t>(cells_per_block)));
            if (!slot_memory) return false;
        }
        StatisticSet set = {{nullptr, nullptr, nullptr, nullptr}, false};
        set.prepared[statistic_index(Statistic::dcov)] = dcov;
        return workspaces.acquire(set, threads, 1);
    }

    void end() override {
        workspaces.release();
        free(slot_memory);
        slot_memory = nullptr;
    }

    bool compute(int worker, int64_t b, int slot) override {
        const int64_t begin = b * cells_per_block;
        double *out = vector ? vector + begin : slot_memory + static_cast<size_t>(slot) * cells_per_block;
        StatisticWorkspace *workspace = workspaces.of(worker, statistic_index(Statistic::dcov));
        workspace->stop = chunk_stop_of(worker);
        tarnwick::dcov_cell_sums(dcov, min_gap, first_cell + begin, cells_of(b), workspace, out);
        return true;
    }

    void fold(int64_t b, int slot) override {
        if (vector) return;
        tarnwick::fold_sum(slot_memory + static_cast<size_t>(slot) * cells_per_block, cells_of(b), true,
                           &square_sum);
    }

    bool checkpoint(int64_t done) override {
        double c = (static_cast<double>(done) + partial_blocks) * static_cast<double>(cells_per_block);
        if (c > static_cast<double>(cells)) c = static_cast<double>(cells);
        return progress_checkpoint(progress, progress_offset + progress_per_cell * c);
    }

    Outcome run(int threads) {
        return outcome_of(tarnwick::run_pass(*this, threads, kCheckInterval));
    }
};

// The observation-major n x p block of an entry point's argument x.
const double *block_arg(SEXP x, int n, int p, const char *what);

// Prepares each statistic of `list` on `threads` threads, interruptibly; on
// any outcome but done every one of them is released.
Outcome prepare_threaded(PreparedStatistic *const *list, const Statistic *statistics,
                         const double *const *blocks, int count, int n, int p,
                         bool variance_products, int threads, Progress *progress);

// Each column's unbiased squared distance variance, dCOV_new(x_v, x_v), from
// dcov prepared with its variance products (S_vv / D, the same bits), and
// that preparation for the caller's pairs when `keep` is given (otherwise
// released).
Outcome distance_variances(const double *x, int n, int p, int threads, Progress *progress,
                           double *variances, PreparedStatistic *keep);

}  // namespace glue
}  // namespace tarnwick

#endif
