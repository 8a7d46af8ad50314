// .Call entry points of the R package: matrices, sums, maxima and the banded
// scan over blocks of pairs on several threads, and the pieces a cluster
// worker computes.
//
// Each entry point reads its arguments and allocates its result while no C++
// object is alive, hands plain pointers to a pass that returns a status (every
// thread joined, everything it took released), and only then may raise an R
// error or re-raise an interrupt.  The values of every block are those of the
// per-pair routines, and sums and maxima are folded in pair order on the
// calling thread, so the results have the same bits for any thread count.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/block_scheduler.h"
#include "engine/pair_statistics.h"
#include "r/r_progress.h"

namespace {

using tarnwick::PairBlock;
using tarnwick::PreparedStatistic;
using tarnwick::Statistic;
using tarnwick::StatisticWorkspace;
using tarnwick::glue::BlockPass;
using tarnwick::glue::PassStatus;
using tarnwick::glue::RowBlocks;
using tarnwick::glue::Outcome;
using tarnwick::glue::Progress;
using tarnwick::glue::end_progress;
using tarnwick::glue::int_arg;
using tarnwick::glue::outcome_of;
using tarnwick::glue::progress_checkpoint;
using tarnwick::glue::progress_init;
using tarnwick::glue::raise_outcome;
using tarnwick::pair_cost;

constexpr int kStatistics = 4;  // indexed by Statistic: pearson, spearman, kendall, dcov
constexpr double kCheckInterval = 0.2;  // seconds between interrupt checks
constexpr int kMaxRowsPerBlock = 96;
constexpr int64_t kMaxPairsPerBlock = int64_t(1) << 17;

int statistic_index(Statistic s) { return static_cast<int>(s); }

// The shape of the blocks of a pass: about kBlockUnits of work per block,
// several blocks per thread, at most kMaxPairsPerBlock values per buffer,
// and whole multiples of the kernels' own row blocking (12 rows of Pearson
// and Spearman values, 8-row tiles of dcov, which re-centres its cells once
// per block and so wants 64 rows or more) unless a block would then exceed
// kMaxBlockUnits, the most an interrupt waits for.
//
// With several threads the blocks shrink towards the end of the pass (no
// block holds more than 1/threads of the pairs still to come, unless it is
// one quantum, and the quanta halve down to the kernels' own tile): rows grow
// longer towards the end, and equal quanta would leave the threads finishing
// one of the largest blocks apart.
struct BlockShape {
    int64_t target_pairs;
    int row_quantum;
    int min_quantum;
    int64_t tail_parts;
};

constexpr double kBlockUnits = 6e6;
constexpr double kMaxBlockUnits = 4e8;

BlockShape block_shape(const bool wanted[kStatistics], int n, int64_t total_pairs, int rows,
                       int threads) {
    double cost = 0;
    for (int k = 0; k < kStatistics; ++k)
        if (wanted[k]) cost += pair_cost(static_cast<Statistic>(k), n);
    if (cost < 1) cost = 1;
    double target = kBlockUnits / cost;
    const double share = static_cast<double>(total_pairs) / (8.0 * threads);
    if (target > share) target = share;
    if (target > static_cast<double>(kMaxPairsPerBlock)) target = static_cast<double>(kMaxPairsPerBlock);
    BlockShape shape;
    shape.target_pairs = target < 1 ? 1 : static_cast<int64_t>(target);
    int quantum = wanted[statistic_index(Statistic::dcov)] ? 128
                : wanted[statistic_index(Statistic::pearson)] ||
                          wanted[statistic_index(Statistic::spearman)] ? 12 : 1;
    const double row_pairs = rows > 0 ? static_cast<double>(total_pairs) / rows + 1 : 1;
    while (quantum > 1 && (quantum * row_pairs * cost > kMaxBlockUnits ||
                           quantum * row_pairs > static_cast<double>(4 * kMaxPairsPerBlock)))
        quantum /= 2;
    shape.row_quantum = quantum;
    // dcov's tiles are 8 rows high; the other kernels take any row count.
    shape.min_quantum = wanted[statistic_index(Statistic::dcov)] && quantum >= 8 ? 8 : 1;
    shape.tail_parts = threads > 1 ? threads : 0;
    return shape;
}

bool make_blocks(const BlockShape &shape, int row_from, int row_to, int min_gap, RowBlocks *out) {
    return tarnwick::glue::make_row_blocks(row_from, row_to, min_gap, shape.target_pairs,
                                           shape.row_quantum, kMaxRowsPerBlock, out,
                                           shape.tail_parts, shape.min_quantum);
}

// ---- the pass over blocks of pairs ----

enum class Output { reduce, matrix, vectors };

struct StatisticSet {
    const PreparedStatistic *prepared[kStatistics];  // null: not computed
    bool variance_products;                          // dcov: also the products of variances
};

struct PairPass final : BlockPass {
    StatisticSet set;
    RowBlocks blocks;
    int min_gap, p;
    Output output;
    StatisticWorkspace *workspaces;  // threads x kStatistics
    int arrays;                      // value arrays per slot
    int array_of[kStatistics + 1];   // statistic (or kStatistics: products) -> array, -1 none
    int64_t slot_pairs;
    double *slot_memory;
    double *matrix;                  // Output::matrix: p x p, column-major
    double *vectors[kStatistics + 1];// Output::vectors: the block's values in pair order
    double sum[kStatistics], maximum[kStatistics], product_sum;
    double max_index[kStatistics];   // pair-order index of the pair the maximum holds, -1 none
    Progress *progress;
    double progress_offset, progress_per_pair;

    double *array(int slot, int a) {
        return slot_memory + (static_cast<size_t>(slot) * arrays + a) * static_cast<size_t>(slot_pairs);
    }

    bool compute(int worker, int64_t b, int slot) override {
        const PairBlock block = {blocks.row_begin[b], blocks.row_begin[b + 1], min_gap};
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
            tarnwick::statistic_values(set.prepared[k], block,
                                       &workspaces[worker * kStatistics + k], values, products);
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
            const double *values = array(slot, array_of[k]);
            if (k == statistic_index(Statistic::dcov)) {
                tarnwick::fold_sum(values, count, false, &sum[k]);
                if (set.variance_products)
                    tarnwick::fold_sum(array(slot, array_of[kStatistics]), count, false, &product_sum);
            } else {
                tarnwick::fold_sum(values, count, true, &sum[k]);
                const int64_t last = tarnwick::fold_maximum(values, count, &maximum[k]);
                if (last >= 0) max_index[k] = static_cast<double>(blocks.pair_offset[b] + last);
            }
        }
    }

    bool checkpoint(int64_t done) override {
        const double pairs = done >= blocks.count ? static_cast<double>(blocks.pair_offset[blocks.count])
                                                  : static_cast<double>(blocks.pair_offset[done]);
        return progress_checkpoint(progress, progress_offset + progress_per_pair * pairs);
    }
};

// The pass over blocks of observation-pair cells for the banded scan's
// variance term: each cell's sum over the scanned pairs is computed wholly by
// one worker, in pair order; the squares are folded in cell order here.
struct CellPass final : BlockPass {
    const PreparedStatistic *dcov;
    int min_gap;
    int64_t cells, cells_per_block;
    StatisticWorkspace *workspaces;  // one per thread
    double *slot_memory;
    double *vector;                  // non-null: the cell sums themselves
    double square_sum;
    int64_t first_cell;              // cell of index 0 of this pass
    Progress *progress;
    double progress_offset, progress_per_cell;

    bool compute(int worker, int64_t b, int slot) override {
        const int64_t begin = b * cells_per_block;
        const int64_t count = cells - begin < cells_per_block ? cells - begin : cells_per_block;
        double *out = vector ? vector + begin : slot_memory + static_cast<size_t>(slot) * cells_per_block;
        tarnwick::dcov_cell_sums(dcov, min_gap, first_cell + begin, count, &workspaces[worker], out);
        return true;
    }

    void fold(int64_t b, int slot) override {
        if (vector) return;
        const int64_t begin = b * cells_per_block;
        const int64_t count = cells - begin < cells_per_block ? cells - begin : cells_per_block;
        tarnwick::fold_sum(slot_memory + static_cast<size_t>(slot) * cells_per_block, count, true,
                           &square_sum);
    }

    bool checkpoint(int64_t done) override {
        double c = static_cast<double>(done * cells_per_block);
        if (c > static_cast<double>(cells)) c = static_cast<double>(cells);
        return progress_checkpoint(progress, progress_offset + progress_per_cell * c);
    }
};

// Runs one pass of pairs with `threads` workers; the statistics in `set`
// must be prepared.  Takes and releases its own working memory.
Outcome run_pairs(PairPass &pass, int threads) {
    if (pass.blocks.count == 0) return outcome_of(PassStatus::finished);
    if (threads > pass.blocks.count) threads = static_cast<int>(pass.blocks.count);
    if (threads < 1) threads = 1;
    pass.block_count = pass.blocks.count;
    pass.slot_count = threads > 1 ? 2 * threads + 2 : 1;
    pass.slot_pairs = 0;
    for (int64_t b = 0; b < pass.blocks.count; ++b) {
        const int64_t c = pass.blocks.pair_offset[b + 1] - pass.blocks.pair_offset[b];
        if (c > pass.slot_pairs) pass.slot_pairs = c;
    }
    pass.arrays = 0;
    for (int k = 0; k <= kStatistics; ++k) pass.array_of[k] = -1;
    if (pass.output != Output::vectors) {
        for (int k = 0; k < kStatistics; ++k)
            if (pass.set.prepared[k]) pass.array_of[k] = pass.arrays++;
        if (pass.set.prepared[statistic_index(Statistic::dcov)] && pass.set.variance_products)
            pass.array_of[kStatistics] = pass.arrays++;
    }
    pass.slot_memory = nullptr;
    if (pass.arrays > 0) {
        pass.slot_memory = static_cast<double *>(
            malloc(sizeof(double) * static_cast<size_t>(pass.slot_count) * pass.arrays *
                   static_cast<size_t>(pass.slot_pairs)));
        if (!pass.slot_memory) return Outcome::out_of_memory;
    }
    pass.workspaces = static_cast<StatisticWorkspace *>(
        calloc(static_cast<size_t>(threads) * kStatistics, sizeof(StatisticWorkspace)));
    bool ok = pass.workspaces != nullptr;
    for (int w = 0; ok && w < threads; ++w)
        for (int k = 0; ok && k < kStatistics; ++k)
            if (pass.set.prepared[k])
                ok = tarnwick::workspace_acquire(pass.set.prepared[k], pass.blocks.max_rows,
                                                 &pass.workspaces[w * kStatistics + k]);
    Outcome outcome = ok ? outcome_of(tarnwick::glue::run_pass(pass, threads, kCheckInterval))
                         : Outcome::out_of_memory;
    if (pass.workspaces) {
        for (int w = 0; w < threads; ++w)
            for (int k = 0; k < kStatistics; ++k)
                if (pass.set.prepared[k]) tarnwick::workspace_release(&pass.workspaces[w * kStatistics + k]);
        free(pass.workspaces);
    }
    free(pass.slot_memory);
    return outcome;
}

Outcome run_cells(CellPass &pass, int threads) {
    if (pass.cells <= 0) return Outcome::done;
    pass.block_count = (pass.cells + pass.cells_per_block - 1) / pass.cells_per_block;
    if (threads > pass.block_count) threads = static_cast<int>(pass.block_count);
    if (threads < 1) threads = 1;
    pass.slot_count = threads > 1 ? 2 * threads + 2 : 1;
    pass.slot_memory = nullptr;
    if (!pass.vector) {
        pass.slot_memory = static_cast<double *>(
            malloc(sizeof(double) * static_cast<size_t>(pass.slot_count) * pass.cells_per_block));
        if (!pass.slot_memory) return Outcome::out_of_memory;
    }
    pass.workspaces = static_cast<StatisticWorkspace *>(calloc(static_cast<size_t>(threads),
                                                               sizeof(StatisticWorkspace)));
    bool ok = pass.workspaces != nullptr;
    for (int w = 0; ok && w < threads; ++w)
        ok = tarnwick::workspace_acquire(pass.dcov, 1, &pass.workspaces[w]);
    Outcome outcome = ok ? outcome_of(tarnwick::glue::run_pass(pass, threads, kCheckInterval))
                         : Outcome::out_of_memory;
    if (pass.workspaces) {
        for (int w = 0; w < threads; ++w) tarnwick::workspace_release(&pass.workspaces[w]);
        free(pass.workspaces);
    }
    free(pass.slot_memory);
    return outcome;
}

// Cells per block of the variance pass: about kBlockUnits products, several
// blocks per thread, whole chunks of the cell kernel; but when there are too
// few cells for about 16 chunks per thread, whole groups of the kernel's 24
// cell lanes, about 16 blocks per thread, so that the threads finish close
// together (a block's cost grows with the scanned pairs, not with the cells).
int64_t cells_per_block(int64_t pairs, int64_t cells, int threads) {
    const int64_t chunk = tarnwick::dcov::kChunkCells, lanes = 24;
    double c = pairs > 0 ? kBlockUnits * 4 / static_cast<double>(pairs) : static_cast<double>(cells);
    const double share = static_cast<double>(cells) / (8.0 * threads);
    if (c > share) c = share;
    int64_t least = chunk;
    if (threads > 1 && cells < 16 * chunk * threads) {
        least = cells / (16 * static_cast<int64_t>(threads)) / lanes * lanes;
        if (least < lanes) least = lanes;
    }
    int64_t whole = static_cast<int64_t>(c / static_cast<double>(chunk)) * chunk;
    if (whole < least) whole = least;
    if (whole > 256 * chunk) whole = 256 * chunk;
    return whole;
}

const double *block_arg(SEXP x, int n, int p, const char *what) {
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != static_cast<R_xlen_t>(n) * p)
        Rf_error("internal: '%s' must be a double vector of n * p values", what);
    return REAL(x);
}

// The pieces of several statistics' preparations (statistic_prepare_begin
// done), a few pieces per block; nothing to fold.
struct PreparePass final : BlockPass {
    PreparedStatistic *list[kStatistics];
    int64_t first_piece[kStatistics + 1];  // pieces before list[k]
    int64_t pieces_per_block, pieces;
    Progress *progress;

    bool compute(int, int64_t b, int) override {
        const int64_t end = (b + 1) * pieces_per_block < pieces ? (b + 1) * pieces_per_block : pieces;
        int k = 0;
        for (int64_t piece = b * pieces_per_block; piece < end; ++piece) {
            while (piece >= first_piece[k + 1]) ++k;
            if (!tarnwick::statistic_prepare_piece(list[k], piece - first_piece[k])) return false;
        }
        return true;
    }
    void fold(int64_t, int) override {}
    bool checkpoint(int64_t) override { return progress_checkpoint(progress, 0); }
};

// Prepares each statistic of `list` on `threads` threads, interruptibly; on
// any outcome but done every one of them is released.
Outcome prepare_threaded(PreparedStatistic *const *list, const Statistic *statistics,
                         const double *const *blocks, int count, int n, int p,
                         bool variance_products, int threads, Progress *progress) {
    PreparePass pass;
    pass.pieces = 0;
    pass.progress = progress;
    int begun = 0;
    bool ok = true;
    for (; ok && begun < count; ++begun) {
        ok = tarnwick::statistic_prepare_begin(statistics[begun], blocks[begun], n, p,
                                               variance_products, list[begun]);
        pass.list[begun] = list[begun];
        pass.first_piece[begun] = pass.pieces;
        if (ok) pass.pieces += tarnwick::statistic_prepare_pieces(list[begun]);
    }
    Outcome outcome = ok ? Outcome::done : Outcome::out_of_memory;
    if (ok && pass.pieces > 0) {
        for (int k = count; k <= kStatistics; ++k) pass.first_piece[k] = pass.pieces;
        if (threads < 1) threads = 1;
        pass.pieces_per_block = pass.pieces / (16 * static_cast<int64_t>(threads));
        if (pass.pieces_per_block < 1) pass.pieces_per_block = 1;
        pass.block_count = (pass.pieces + pass.pieces_per_block - 1) / pass.pieces_per_block;
        pass.slot_count = 2 * threads + 2;
        outcome = outcome_of(tarnwick::glue::run_pass(pass, threads, kCheckInterval));
    }
    if (outcome != Outcome::done)
        for (int k = 0; k < begun; ++k) tarnwick::statistic_release(list[k]);
    return outcome;
}

// The statistics of one scan, prepared and released together.
struct Prepared {
    PreparedStatistic statistic[kStatistics];
    bool made[kStatistics];
};

Outcome prepare_all(Prepared *pr, const bool wanted[kStatistics], const double *x, const double *y,
                    int n, int p, bool variance_products, int threads, Progress *progress) {
    PreparedStatistic *list[kStatistics];
    Statistic statistics[kStatistics];
    const double *blocks[kStatistics];
    int count = 0;
    for (int k = 0; k < kStatistics; ++k) {
        memset(&pr->statistic[k], 0, sizeof(PreparedStatistic));
        pr->made[k] = false;
        if (!wanted[k]) continue;
        const Statistic s = static_cast<Statistic>(k);
        list[count] = &pr->statistic[k];
        statistics[count] = s;
        blocks[count] = (s == Statistic::spearman || s == Statistic::kendall) ? y : x;
        ++count;
    }
    const Outcome outcome = prepare_threaded(list, statistics, blocks, count, n, p,
                                             variance_products, threads, progress);
    if (outcome == Outcome::done)
        for (int k = 0; k < kStatistics; ++k) pr->made[k] = wanted[k];
    return outcome;
}

void release_all(Prepared *pr) {
    for (int k = 0; k < kStatistics; ++k)
        if (pr->made[k]) tarnwick::statistic_release(&pr->statistic[k]);
}

// Everything of one scan; plain data, so R may allocate around it.
struct ScanResult {
    double sum[kStatistics], maximum[kStatistics], max_index[kStatistics];
    double product_sum, variance_term, pairs;
};

Outcome scan(const double *x, const double *y, int n, int p, int min_gap, const bool wanted[kStatistics],
             bool variance_products, bool variance_term, int threads, bool show_progress,
             ScanResult *result) {
    if (min_gap < 1) min_gap = 1;
    const int64_t pairs = tarnwick::glue::scanned_pair_count(p, min_gap);
    result->pairs = static_cast<double>(pairs);
    for (int k = 0; k < kStatistics; ++k) {
        result->sum[k] = 0.0;
        result->maximum[k] = 0.0;
        result->max_index[k] = -1.0;
    }
    result->product_sum = 0.0;
    result->variance_term = NA_REAL;

    double cost = 0;
    for (int k = 0; k < kStatistics; ++k)
        if (wanted[k]) cost += pair_cost(static_cast<Statistic>(k), n);
    const int64_t cells = static_cast<int64_t>(n) * (n - 1) / 2;
    const bool with_cells = variance_term && wanted[statistic_index(Statistic::dcov)];
    Progress progress;
    const double pair_units = cost * static_cast<double>(pairs);
    const double cell_units = with_cells ? static_cast<double>(cells) * static_cast<double>(pairs) / 8 : 0;
    progress_init(&progress, show_progress, pair_units + cell_units);

    Prepared prepared;
    const Outcome prepared_outcome =
        prepare_all(&prepared, wanted, x, y, n, p, variance_products, threads, &progress);
    if (prepared_outcome != Outcome::done) {
        R_ToplevelExec(end_progress, &progress);
        return prepared_outcome;
    }
    PairPass pass;
    for (int k = 0; k < kStatistics; ++k) pass.set.prepared[k] = wanted[k] ? &prepared.statistic[k] : nullptr;
    pass.set.variance_products = variance_products;
    pass.min_gap = min_gap;
    pass.p = p;
    pass.output = Output::reduce;
    pass.matrix = nullptr;
    for (int k = 0; k <= kStatistics; ++k) pass.vectors[k] = nullptr;
    for (int k = 0; k < kStatistics; ++k) {
        pass.sum[k] = 0.0;
        pass.maximum[k] = 0.0;
        pass.max_index[k] = -1.0;
    }
    pass.product_sum = 0.0;
    pass.progress = &progress;
    pass.progress_offset = 0;
    pass.progress_per_pair = cost;
    Outcome outcome = Outcome::done;
    const BlockShape shape = block_shape(wanted, n, pairs, p - min_gap, threads);
    if (!make_blocks(shape, 0, p, min_gap, &pass.blocks))
        outcome = Outcome::out_of_memory;
    if (outcome == Outcome::done) outcome = run_pairs(pass, threads);
    tarnwick::glue::release_row_blocks(&pass.blocks);
    for (int k = 0; k < kStatistics; ++k) {
        result->sum[k] = pass.sum[k];
        result->maximum[k] = pass.maximum[k];
        result->max_index[k] = pass.max_index[k];
    }
    result->product_sum = pass.product_sum;

    if (outcome == Outcome::done && with_cells) {
        CellPass cp;
        cp.dcov = &prepared.statistic[statistic_index(Statistic::dcov)];
        cp.min_gap = min_gap;
        cp.cells = cells;
        cp.cells_per_block = cells_per_block(pairs, cells, threads);
        cp.vector = nullptr;
        cp.square_sum = 0.0;
        cp.first_cell = 0;
        cp.progress = &progress;
        cp.progress_offset = pair_units;
        cp.progress_per_cell = static_cast<double>(pairs) / 8;
        outcome = run_cells(cp, threads);
        // The accumulator's squares in cell order from +0, over n(n - 1)/2
        // formed in double arithmetic.
        const double divisor = static_cast<double>(n) * static_cast<double>(n - 1) * 0.5;
        result->variance_term = cp.square_sum / divisor;
    }
    release_all(&prepared);
    R_ToplevelExec(end_progress, &progress);
    return outcome;
}

}  // namespace

extern "C" {

// Sums and maxima over the pairs (i, j) with i - j >= min_gap of the
// statistics flagged in `wanted` (pearson, spearman, kendall, dcov,
// variance products, variance term); Spearman and Kendall from `y`.
SEXP tw_pair_scan(SEXP x, SEXP y, SEXP n_, SEXP p_, SEXP min_gap_, SEXP wanted_, SEXP threads_,
                  SEXP progress_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    const double *yv = block_arg(y, n, p, "y");
    const int min_gap = int_arg(min_gap_, "min_gap");
    const int threads = int_arg(threads_, "threads");
    if (TYPEOF(wanted_) != LGLSXP || XLENGTH(wanted_) != 6) Rf_error("internal: 'wanted' must have 6 flags");
    bool wanted[kStatistics];
    for (int k = 0; k < kStatistics; ++k) wanted[k] = LOGICAL(wanted_)[k] == TRUE;
    const bool products = LOGICAL(wanted_)[4] == TRUE, variance = LOGICAL(wanted_)[5] == TRUE;
    const bool show = Rf_asLogical(progress_) == TRUE;

    SEXP out = PROTECT(Rf_allocVector(REALSXP, 14));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 14));
    static const char *const labels[14] = {
        "pearson_sum", "spearman_sum", "kendall_sum", "dcov_sum",
        "pearson_max", "spearman_max", "kendall_max", "dcov_max",
        "pearson_index", "spearman_index", "kendall_index", "variance_product_sum",
        "variance_term", "pairs"};
    for (int k = 0; k < 14; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
    Rf_setAttrib(out, R_NamesSymbol, names);

    ScanResult r;
    const Outcome outcome = scan(xv, yv, n, p, min_gap, wanted, products, variance, threads, show, &r);
    double *o = REAL(out);
    for (int k = 0; k < kStatistics; ++k) {
        o[k] = wanted[k] ? r.sum[k] : NA_REAL;
        o[4 + k] = wanted[k] && k != statistic_index(Statistic::dcov) ? r.maximum[k] : NA_REAL;
    }
    for (int k = 0; k < 3; ++k) o[8 + k] = wanted[k] && r.max_index[k] >= 0 ? r.max_index[k] : NA_REAL;
    o[11] = products && wanted[statistic_index(Statistic::dcov)] ? r.product_sum : NA_REAL;
    o[12] = r.variance_term;
    o[13] = r.pairs;
    UNPROTECT(2);
    raise_outcome(outcome);
    return out;
}

}  // extern "C"

namespace {

// Each column's unbiased squared distance variance: the dcov value of the
// column with itself, as dCOV_new(x_v, x_v) gives it, from a two-column
// sample holding the column twice.
struct ColumnPass final : BlockPass {
    const double *x;
    int n, p, columns_per_block;
    double *scratch;  // per worker: 2n doubles
    double *variances;
    Progress *progress;

    bool compute(int worker, int64_t b, int) override {
        double *twice = scratch + static_cast<size_t>(worker) * 2 * static_cast<size_t>(n);
        const int v_end = static_cast<int>((b + 1) * columns_per_block < p ? (b + 1) * columns_per_block : p);
        for (int v = static_cast<int>(b * columns_per_block); v < v_end; ++v) {
            for (int t = 0; t < n; ++t)
                twice[2 * t] = twice[2 * t + 1] = x[static_cast<size_t>(t) * p + v];
            PreparedStatistic prepared;
            StatisticWorkspace workspace;
            memset(&prepared, 0, sizeof prepared);
            memset(&workspace, 0, sizeof workspace);
            if (!tarnwick::statistic_prepare(Statistic::dcov, twice, n, 2, &prepared)) return false;
            if (!tarnwick::workspace_acquire(&prepared, 1, &workspace)) {
                tarnwick::statistic_release(&prepared);
                return false;
            }
            const PairBlock pair = {1, 2, 1};
            tarnwick::statistic_values(&prepared, pair, &workspace, &variances[v], nullptr);
            tarnwick::workspace_release(&workspace);
            tarnwick::statistic_release(&prepared);
        }
        return true;
    }
    void fold(int64_t, int) override {}
    bool checkpoint(int64_t done) override {
        return progress_checkpoint(progress, static_cast<double>(done * columns_per_block));
    }
};

Outcome distance_variances(const double *x, int n, int p, int threads, Progress *progress,
                           double *variances) {
    ColumnPass pass;
    pass.x = x;
    pass.n = n;
    pass.p = p;
    pass.columns_per_block = 16;
    pass.block_count = (p + pass.columns_per_block - 1) / pass.columns_per_block;
    pass.variances = variances;
    pass.progress = progress;
    if (pass.block_count == 0) return Outcome::done;
    if (threads > pass.block_count) threads = static_cast<int>(pass.block_count);
    pass.slot_count = 2 * threads + 2;
    pass.scratch = static_cast<double *>(malloc(sizeof(double) * 2 * static_cast<size_t>(n) * threads));
    if (!pass.scratch) return Outcome::out_of_memory;
    const Outcome outcome = outcome_of(tarnwick::glue::run_pass(pass, threads, kCheckInterval));
    free(pass.scratch);
    return outcome;
}

// dcor(i, j) = (dcov(i, j) / sqrt(dvar_i)) / sqrt(dvar_j), i > j, both
// entries: each root is of one variance, so no product of two tiny or two
// huge variances under- or overflows.  The diagonal is 1 (NaN for a column
// of zero distance variance).
void dcor_from_dcov(double *matrix, const double *variances, int p) {
    const size_t up = static_cast<size_t>(p);
    for (int i = 0; i < p; ++i) {
        const double root_i = sqrt(variances[i]);
        for (int j = 0; j < i; ++j) {
            const double v = (matrix[i + j * up] / root_i) / sqrt(variances[j]);
            matrix[i + j * up] = v;
            matrix[j + i * up] = v;
        }
        matrix[i + i * up] = variances[i] > 0 ? 1.0 : R_NaN;
    }
}

// kind: 0 pearson, 1 spearman, 2 kendall, 3 dcov, 4 dcor.
Outcome pair_matrix(const double *x, int n, int p, int kind, int threads, bool show, double *matrix) {
    const Statistic s = kind >= 3 ? Statistic::dcov : static_cast<Statistic>(kind);
    const int64_t pairs = tarnwick::glue::scanned_pair_count(p, 1);
    const double cost = pair_cost(s, n);
    Progress progress;
    const double column_units = kind >= 3 ? pair_cost(s, n) * 2 * p : 0;
    progress_init(&progress, show, cost * static_cast<double>(pairs) + column_units);

    const size_t up = static_cast<size_t>(p);
    double *variances = nullptr;
    Outcome outcome = Outcome::done;
    if (kind >= 3) {
        variances = static_cast<double *>(malloc(sizeof(double) * (up ? up : 1)));
        if (!variances) return Outcome::out_of_memory;
        outcome = distance_variances(x, n, p, threads, &progress, variances);
    }
    PreparedStatistic prepared;
    memset(&prepared, 0, sizeof prepared);
    if (outcome == Outcome::done) {
        PreparedStatistic *list[1] = {&prepared};
        const double *blocks[1] = {x};
        outcome = prepare_threaded(list, &s, blocks, 1, n, p, false, threads, &progress);
    }
    if (outcome == Outcome::done) {
        PairPass pass;
        for (int k = 0; k < kStatistics; ++k) pass.set.prepared[k] = nullptr;
        pass.set.prepared[statistic_index(s)] = &prepared;
        pass.set.variance_products = false;
        pass.min_gap = 1;
        pass.p = p;
        pass.output = Output::matrix;
        pass.matrix = matrix;
        for (int k = 0; k <= kStatistics; ++k) pass.vectors[k] = nullptr;
        pass.progress = &progress;
        pass.progress_offset = column_units;
        pass.progress_per_pair = cost;
        bool one[kStatistics] = {false, false, false, false};
        one[statistic_index(s)] = true;
        const BlockShape shape = block_shape(one, n, pairs, p - 1, threads);
        if (make_blocks(shape, 0, p, 1, &pass.blocks))
            outcome = run_pairs(pass, threads);
        else
            outcome = Outcome::out_of_memory;
        tarnwick::glue::release_row_blocks(&pass.blocks);
    }
    tarnwick::statistic_release(&prepared);
    if (outcome == Outcome::done) {
        if (kind == 4) {
            dcor_from_dcov(matrix, variances, p);
        } else {
            for (size_t i = 0; i < up; ++i) matrix[i + i * up] = kind == 3 ? variances[i] : 1.0;
        }
    }
    free(variances);
    R_ToplevelExec(end_progress, &progress);
    return outcome;
}

// A statistic prepared on a cluster worker, kept between its blocks.
struct WorkerStatistic {
    PreparedStatistic prepared;
    int n, p;
};

void finalize_statistic(SEXP handle) {
    WorkerStatistic *w = static_cast<WorkerStatistic *>(R_ExternalPtrAddr(handle));
    if (!w) return;
    tarnwick::statistic_release(&w->prepared);
    free(w);
    R_ClearExternalPtr(handle);
}

SEXP statistic_tag() { return Rf_install("tarnwick_prepared_statistic"); }

WorkerStatistic *statistic_of(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != statistic_tag())
        Rf_error("internal: not a prepared statistic");
    WorkerStatistic *w = static_cast<WorkerStatistic *>(R_ExternalPtrAddr(handle));
    if (!w) Rf_error("internal: the prepared statistic was released (a saved or copied handle?)");
    return w;
}

}  // namespace

extern "C" {

// The p x p matrix of one statistic (kind 0..4: pearson, spearman, kendall,
// dcov, dcor) of the columns of the observation-major block x.
SEXP tw_pair_matrix(SEXP x, SEXP n_, SEXP p_, SEXP kind_, SEXP threads_, SEXP progress_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    const int kind = int_arg(kind_, "kind");
    if (kind < 0 || kind > 4) Rf_error("internal: unknown matrix kind %d", kind);
    const int threads = int_arg(threads_, "threads");
    const bool show = Rf_asLogical(progress_) == TRUE;
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    const Outcome outcome = pair_matrix(xv, n, p, kind, threads, show, REAL(out));
    UNPROTECT(1);
    raise_outcome(outcome);
    return out;
}

// The columns' unbiased squared distance variances.
SEXP tw_distance_variances(SEXP x, SEXP n_, SEXP p_, SEXP threads_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    const int threads = int_arg(threads_, "threads");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, p));
    Progress progress;
    progress_init(&progress, false, 1);
    const Outcome outcome = distance_variances(xv, n, p, threads, &progress, REAL(out));
    UNPROTECT(1);
    raise_outcome(outcome);
    return out;
}

// A new matrix of distance correlations from a dcov matrix and the columns'
// distance variances.
SEXP tw_dcor_from_dcov(SEXP dcov, SEXP variances) {
    const int p = Rf_nrows(dcov);
    if (TYPEOF(dcov) != REALSXP || Rf_ncols(dcov) != p || TYPEOF(variances) != REALSXP ||
        XLENGTH(variances) != p)
        Rf_error("internal: a square double matrix and one variance per column are needed");
    SEXP out = PROTECT(Rf_duplicate(dcov));
    dcor_from_dcov(REAL(out), REAL(variances), p);
    UNPROTECT(1);
    return out;
}

// One statistic (0..3) prepared for the block, kept until the handle is
// garbage-collected.
SEXP tw_prepare(SEXP x, SEXP n_, SEXP p_, SEXP statistic_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    const int k = int_arg(statistic_, "statistic");
    if (k < 0 || k >= kStatistics) Rf_error("internal: unknown statistic %d", k);
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, statistic_tag(), R_NilValue));
    R_RegisterCFinalizerEx(handle, finalize_statistic, TRUE);
    WorkerStatistic *w = static_cast<WorkerStatistic *>(calloc(1, sizeof(WorkerStatistic)));
    if (!w) Rf_error("not enough memory to prepare the statistic");
    w->n = n;
    w->p = p;
    if (!tarnwick::statistic_prepare_values(static_cast<Statistic>(k), xv, n, p, &w->prepared)) {
        free(w);
        Rf_error("not enough memory to prepare the statistic");
    }
    R_SetExternalPtrAddr(handle, w);
    UNPROTECT(1);
    return handle;
}

// The values of the pairs of rows [i_begin, i_end) with i - j >= min_gap, in
// pair order, for each prepared statistic in the list (of distinct
// statistics).
// For a statistic flagged in `maxima` (not dcov) the block's fold of squares
// into a maximum from +0 instead: c(maximum, index of the last pair taken
// within the block, or -1).  Folding these in block order (take a block's
// maximum when it has an index and the running maximum is <= it) gives the
// maximum and pair of the fold over all the pairs in order.
SEXP tw_block_values(SEXP handles, SEXP i_begin_, SEXP i_end_, SEXP min_gap_, SEXP maxima_,
                     SEXP threads_) {
    if (TYPEOF(handles) != VECSXP) Rf_error("internal: a list of prepared statistics is needed");
    const int count = Rf_length(handles);
    if (TYPEOF(maxima_) != LGLSXP || XLENGTH(maxima_) != count)
        Rf_error("internal: one 'maxima' flag per statistic is needed");
    const int i_begin = int_arg(i_begin_, "i_begin"), i_end = int_arg(i_end_, "i_end");
    int min_gap = int_arg(min_gap_, "min_gap");
    if (min_gap < 1) min_gap = 1;
    const int threads = int_arg(threads_, "threads");
    StatisticSet values_set, maxima_set;  // shipped as values; folded here
    for (int k = 0; k < kStatistics; ++k) values_set.prepared[k] = maxima_set.prepared[k] = nullptr;
    int n = -1, p = -1;
    int order[kStatistics];
    bool seen[kStatistics] = {false, false, false, false};
    for (int h = 0; h < count && h < kStatistics; ++h) {
        WorkerStatistic *w = statistic_of(VECTOR_ELT(handles, h));
        const int k = statistic_index(w->prepared.statistic);
        if (seen[k] || (p >= 0 && (w->p != p || w->n != n)))
            Rf_error("internal: the statistics must be distinct and of one sample");
        seen[k] = true;
        const bool maximum = LOGICAL(maxima_)[h] == TRUE;
        if (maximum && k == statistic_index(Statistic::dcov))
            Rf_error("internal: no maximum of dcov");
        (maximum ? maxima_set : values_set).prepared[k] = &w->prepared;
        order[h] = k;
        n = w->n;
        p = w->p;
    }
    if (count > kStatistics || (count > 0 && (i_begin < 0 || i_end > p || i_begin > i_end)))
        Rf_error("internal: rows out of range");
    values_set.variance_products = maxima_set.variance_products = false;
    const int64_t pairs = tarnwick::glue::scanned_pair_count(i_end, min_gap) -
                          tarnwick::glue::scanned_pair_count(i_begin, min_gap);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, count));
    double *vectors[kStatistics + 1] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    for (int h = 0; h < count; ++h) {
        const bool maximum = maxima_set.prepared[order[h]] != nullptr;
        SET_VECTOR_ELT(out, h, Rf_allocVector(REALSXP, maximum ? 2 : static_cast<R_xlen_t>(pairs)));
        double *o = REAL(VECTOR_ELT(out, h));
        if (maximum) {
            o[0] = 0.0;
            o[1] = -1.0;
        } else {
            vectors[order[h]] = o;
        }
    }
    Outcome outcome = Outcome::done;
    for (int round = 0; round < 2 && outcome == Outcome::done && pairs > 0; ++round) {
        const StatisticSet &set = round == 0 ? values_set : maxima_set;
        bool wanted[kStatistics], any = false;
        for (int k = 0; k < kStatistics; ++k) any |= (wanted[k] = set.prepared[k] != nullptr);
        if (!any) continue;
        Progress progress;
        progress_init(&progress, false, 1);
        PairPass pass;
        pass.set = set;
        pass.min_gap = min_gap;
        pass.p = p;
        pass.output = round == 0 ? Output::vectors : Output::reduce;
        pass.matrix = nullptr;
        for (int k = 0; k <= kStatistics; ++k) pass.vectors[k] = round == 0 ? vectors[k] : nullptr;
        for (int k = 0; k < kStatistics; ++k) {
            pass.sum[k] = 0.0;
            pass.maximum[k] = 0.0;
            pass.max_index[k] = -1.0;
        }
        pass.product_sum = 0.0;
        pass.progress = &progress;
        pass.progress_offset = 0;
        pass.progress_per_pair = 0;
        const BlockShape shape = block_shape(wanted, n, pairs, i_end - i_begin, threads);
        if (make_blocks(shape, i_begin, i_end, min_gap, &pass.blocks))
            outcome = run_pairs(pass, threads);
        else
            outcome = Outcome::out_of_memory;
        tarnwick::glue::release_row_blocks(&pass.blocks);
        if (round == 1 && outcome == Outcome::done)
            for (int h = 0; h < count; ++h)
                if (set.prepared[order[h]]) {
                    double *o = REAL(VECTOR_ELT(out, h));
                    o[0] = pass.maximum[order[h]];
                    o[1] = pass.max_index[order[h]];
                }
    }
    UNPROTECT(1);
    raise_outcome(outcome);
    return out;
}

// The banded scan's cell sums of cells [cell_begin, cell_begin + count).
SEXP tw_cell_values(SEXP handle, SEXP min_gap_, SEXP cell_begin_, SEXP count_, SEXP threads_) {
    WorkerStatistic *w = statistic_of(handle);
    if (w->prepared.statistic != Statistic::dcov) Rf_error("internal: cell sums need dcov");
    int min_gap = int_arg(min_gap_, "min_gap");
    if (min_gap < 1) min_gap = 1;
    const double begin = Rf_asReal(cell_begin_), count = Rf_asReal(count_);
    const double cells = static_cast<double>(w->n) * (w->n - 1) / 2;
    if (!(begin >= 0 && count >= 0 && begin + count <= cells)) Rf_error("internal: cells out of range");
    const int threads = int_arg(threads_, "threads");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(count)));
    Progress progress;
    progress_init(&progress, false, 1);
    CellPass pass;
    pass.dcov = &w->prepared;
    pass.min_gap = min_gap;
    // The pass covers cells [0, count) of its own vector, offset by begin.
    pass.cells = static_cast<int64_t>(count);
    pass.cells_per_block =
        cells_per_block(tarnwick::glue::scanned_pair_count(w->p, min_gap), pass.cells, threads);
    pass.vector = REAL(out);
    pass.square_sum = 0.0;
    pass.progress = &progress;
    pass.progress_offset = 0;
    pass.progress_per_cell = 0;
    pass.first_cell = static_cast<int64_t>(begin);
    const Outcome outcome = run_cells(pass, threads);
    UNPROTECT(1);
    raise_outcome(outcome);
    return out;
}

// The sum over the pairs (i, j), i - j >= min_gap, in pair order from +0, of
// the dcov pairs' variance products: what the scan's variance_product_sum
// is, from each variable's own sum alone (a cluster's master computes it so,
// and the workers send only the covariances).
SEXP tw_variance_product_sum(SEXP x, SEXP n_, SEXP p_, SEXP min_gap_, SEXP threads_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    int min_gap = int_arg(min_gap_, "min_gap");
    if (min_gap < 1) min_gap = 1;
    const int threads = int_arg(threads_, "threads");
    Progress progress;
    progress_init(&progress, false, 1);
    PreparedStatistic prepared;
    memset(&prepared, 0, sizeof prepared);
    PreparedStatistic *list[1] = {&prepared};
    const Statistic dcov = Statistic::dcov;
    const double *blocks[1] = {xv};
    Outcome outcome = prepare_threaded(list, &dcov, blocks, 1, n, p, true, threads, &progress);
    double sum = 0.0;
    if (outcome == Outcome::done && p > min_gap) {
        double *row = static_cast<double *>(malloc(sizeof(double) * static_cast<size_t>(p)));
        if (row) {
            for (int i = min_gap; i < p; ++i) {
                const PairBlock block = {i, i + 1, min_gap};
                tarnwick::dcov_variance_products(&prepared, block, row);
                tarnwick::fold_sum(row, i - min_gap + 1, false, &sum);
            }
        } else {
            outcome = Outcome::out_of_memory;
        }
        free(row);
    }
    tarnwick::statistic_release(&prepared);
    raise_outcome(outcome);
    return Rf_ScalarReal(sum);
}

// Folds values onto a running sum (of squares when `square`), in order.
SEXP tw_fold_sum(SEXP values, SEXP start, SEXP square) {
    if (TYPEOF(values) != REALSXP) Rf_error("internal: double values needed");
    double sum = Rf_asReal(start);
    tarnwick::fold_sum(REAL(values), XLENGTH(values), Rf_asLogical(square) == TRUE, &sum);
    return Rf_ScalarReal(sum);
}

// Folds squares of values into a running maximum, in order: c(maximum,
// 0-based index of the last value taken or -1).
SEXP tw_fold_maximum(SEXP values, SEXP start) {
    if (TYPEOF(values) != REALSXP) Rf_error("internal: double values needed");
    double maximum = Rf_asReal(start);
    const int64_t last = tarnwick::fold_maximum(REAL(values), XLENGTH(values), &maximum);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[0] = maximum;
    REAL(out)[1] = static_cast<double>(last);
    UNPROTECT(1);
    return out;
}

}  // extern "C"
