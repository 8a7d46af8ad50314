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

    bool acquire(const StatisticSet &set, int count, int max_rows) {
        threads = count;
        workspace = static_cast<StatisticWorkspace *>(
            calloc(static_cast<size_t>(threads) * kStatistics, sizeof(StatisticWorkspace)));
        bool ok = workspace != nullptr;
        for (int w = 0; ok && w < threads; ++w)
            for (int k = 0; ok && k < kStatistics; ++k)
                if (set.prepared[k])
                    ok = tarnwick::workspace_acquire(set.prepared[k], max_rows, of(w, k));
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

struct PairPass final : BlockPass {
    StatisticSet set;
    RowBlocks blocks;
    int min_gap, p;
    Output output;
    WorkerWorkspaces workspaces;
    int arrays;                      // value arrays per slot
    int array_of[kStatistics + 1];   // statistic (or kStatistics: products) -> array, -1 none
    int64_t slot_pairs;
    double *slot_memory;
    double *matrix;                  // Output::matrix: p x p, column-major
    double *vectors[kStatistics + 1];// Output::vectors: the block's values in pair order
    tarnwick::PairFolds folds[kStatistics];  // Output::reduce: each statistic's folds
    tarnwick::PairFolds products;            // and the dcov variance products' sum
    Progress *progress;
    double progress_offset, progress_per_pair;

    // A pass of `set` over pairs with min_gap of p variables into `output`,
    // its sums and maxima from +0; progress_per_pair units per pair from
    // progress_offset on.
    PairPass(const StatisticSet &statistics, int gap, int variables, Output into, Progress *pr,
             double offset, double per_pair)
        : set(statistics), blocks(), min_gap(gap), p(variables), output(into), workspaces(),
          arrays(0), slot_pairs(0), slot_memory(nullptr), matrix(nullptr),
          products(tarnwick::pair_folds_of(Statistic::dcov)),
          progress(pr), progress_offset(offset), progress_per_pair(per_pair) {
        for (int k = 0; k <= kStatistics; ++k) {
            array_of[k] = -1;
            vectors[k] = nullptr;
        }
        for (int k = 0; k < kStatistics; ++k) folds[k] = tarnwick::pair_folds_of(static_cast<Statistic>(k));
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
        return true;
    }

    double *array(int slot, int a) {
        return slot_memory + (static_cast<size_t>(slot) * arrays + a) * static_cast<size_t>(slot_pairs);
    }

    bool begin(int threads, int slots) override {
        slot_pairs = tarnwick::largest_block_pairs(blocks);
        if (output != Output::vectors) {
            for (int k = 0; k < kStatistics; ++k)
                if (set.prepared[k]) array_of[k] = arrays++;
            if (set.prepared[statistic_index(Statistic::dcov)] && set.variance_products)
                array_of[kStatistics] = arrays++;
        }
        if (arrays > 0) {
            slot_memory = static_cast<double *>(malloc(sizeof(double) * static_cast<size_t>(slots) *
                                                       arrays * static_cast<size_t>(slot_pairs)));
            if (!slot_memory) return false;
        }
        return workspaces.acquire(set, threads, blocks.max_rows);
    }

    void end() override {
        workspaces.release();
        free(slot_memory);
        slot_memory = nullptr;
    }

    bool compute(int worker, int64_t b, int slot) override {
        const PairBlock block = tarnwick::row_block(blocks, b, min_gap);
        const int64_t offset = blocks.pair_offset[b];
        for (int k = 0; k < kStatistics; ++k) {
            if (!set.prepared[k]) continue;
            double *values, *products = nullptr;
            const bool with_products = k == statistic_index(Statistic::dcov) && set.variance_products;
            if (output == Output::vectors) {
                values = vectors[k] + offset;
                if (with_products) products = vectors[kStatistics] + offset;
            } else {
                values = array(slot, array_of[k]);
                if (with_products) products = array(slot, array_of[kStatistics]);
            }
            StatisticWorkspace *workspace = workspaces.of(worker, k);
            workspace->stop = chunk_stop_of(worker);
            tarnwick::statistic_values(set.prepared[k], block, workspace, values, products);
            if (output == Output::matrix) {
                const size_t up = static_cast<size_t>(p);
                int64_t q = 0;
                for (int i = block.i_begin; i < block.i_end; ++i)
                    for (int j = 0; j <= i - min_gap; ++j, ++q) {
                        matrix[static_cast<size_t>(i) + static_cast<size_t>(j) * up] = values[q];
                        matrix[static_cast<size_t>(j) + static_cast<size_t>(i) * up] = values[q];
                    }
            }
        }
        return true;
    }

    void fold(int64_t b, int slot) override {
        if (output != Output::reduce) return;
        const int64_t count = blocks.pair_offset[b + 1] - blocks.pair_offset[b];
        for (int k = 0; k < kStatistics; ++k) {
            if (!set.prepared[k]) continue;
            tarnwick::fold_block_values(array(slot, array_of[k]), count, blocks.pair_offset[b], &folds[k]);
            if (array_of[kStatistics] >= 0 && k == statistic_index(Statistic::dcov))
                tarnwick::fold_block_values(array(slot, array_of[kStatistics]), count,
                                            blocks.pair_offset[b], &products);
        }
    }

    // Progress counts the pairs of the folded blocks and the runner's share
    // of those beyond, never going back.
    bool checkpoint(int64_t done) override {
        const double at = static_cast<double>(done) + partial_blocks;
        const int64_t whole = static_cast<int64_t>(at);
        double pairs = static_cast<double>(blocks.pair_offset[blocks.count]);
        if (whole < blocks.count)
            pairs = static_cast<double>(blocks.pair_offset[whole]) +
                    (at - static_cast<double>(whole)) *
                        static_cast<double>(blocks.pair_offset[whole + 1] - blocks.pair_offset[whole]);
        if (pairs < pairs_shown) pairs = pairs_shown;
        pairs_shown = pairs;
        return progress_checkpoint(progress, progress_offset + progress_per_pair * pairs);
    }
    double pairs_shown = 0;

    // Runs the pass on `threads` workers (none when there is no block), then
    // releases the blocks.
    Outcome run(int threads) {
        const Outcome outcome = outcome_of(tarnwick::run_pass(*this, threads, kCheckInterval));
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
