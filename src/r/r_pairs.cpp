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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/block_scheduler.h"
#include "engine/pair_blocks.h"
#include "engine/pair_statistics.h"
#include "kernels/pair_counts.h"
#include "r/entry_points.h"
#include "r/r_progress.h"

namespace {

using tarnwick::BlockShape;
using tarnwick::kStatistics;
using tarnwick::PairBlock;
using tarnwick::PreparedStatistic;
using tarnwick::RowBlocks;
using tarnwick::Statistic;
using tarnwick::StatisticWorkspace;
using tarnwick::glue::BlockPass;
using tarnwick::glue::PassStatus;
using tarnwick::glue::Outcome;
using tarnwick::glue::Progress;
using tarnwick::glue::end_progress;
using tarnwick::glue::int_arg;
using tarnwick::glue::outcome_of;
using tarnwick::glue::progress_checkpoint;
using tarnwick::glue::progress_init;
using tarnwick::glue::raise_outcome;
using tarnwick::pair_cost;

constexpr double kCheckInterval = 0.2;  // seconds between interrupt checks

int statistic_index(Statistic s) { return static_cast<int>(s); }

// ---- the pass over blocks of pairs ----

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
            tarnwick::statistic_values(set.prepared[k], block, workspaces.of(worker, k), values,
                                       products);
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

    bool checkpoint(int64_t done) override {
        const double pairs = done >= blocks.count ? static_cast<double>(blocks.pair_offset[blocks.count])
                                                  : static_cast<double>(blocks.pair_offset[done]);
        return progress_checkpoint(progress, progress_offset + progress_per_pair * pairs);
    }

    // Runs the pass on `threads` workers (none when there is no block), then
    // releases the blocks.
    Outcome run(int threads) {
        const Outcome outcome = outcome_of(tarnwick::glue::run_pass(*this, threads, kCheckInterval));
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
        tarnwick::dcov_cell_sums(dcov, min_gap, first_cell + begin, cells_of(b),
                                 workspaces.of(worker, statistic_index(Statistic::dcov)), out);
        return true;
    }

    void fold(int64_t b, int slot) override {
        if (vector) return;
        tarnwick::fold_sum(slot_memory + static_cast<size_t>(slot) * cells_per_block, cells_of(b), true,
                           &square_sum);
    }

    bool checkpoint(int64_t done) override {
        double c = static_cast<double>(done * cells_per_block);
        if (c > static_cast<double>(cells)) c = static_cast<double>(cells);
        return progress_checkpoint(progress, progress_offset + progress_per_cell * c);
    }

    Outcome run(int threads) {
        return outcome_of(tarnwick::glue::run_pass(*this, threads, kCheckInterval));
    }
};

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
    bool begin(int, int) override { return true; }
    void end() override {}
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
        threads = tarnwick::glue::runner_threads(threads, tarnwick::glue::kMaxThreads);
        pass.pieces_per_block = pass.pieces / (16 * static_cast<int64_t>(threads));
        if (pass.pieces_per_block < 1) pass.pieces_per_block = 1;
        pass.block_count = (pass.pieces + pass.pieces_per_block - 1) / pass.pieces_per_block;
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
    const int64_t pairs = tarnwick::scanned_pairs(p, min_gap);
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
    const int64_t cells = tarnwick::observation_pairs(n);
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
    StatisticSet set;
    for (int k = 0; k < kStatistics; ++k) set.prepared[k] = wanted[k] ? &prepared.statistic[k] : nullptr;
    set.variance_products = variance_products;
    PairPass pass(set, min_gap, p, Output::reduce, &progress, 0, cost);
    Outcome outcome = pass.shape_blocks(n, 0, p, threads) ? pass.run(threads) : Outcome::out_of_memory;
    for (int k = 0; k < kStatistics; ++k) {
        result->sum[k] = pass.folds[k].sum_value;
        result->maximum[k] = pass.folds[k].max_value;
        result->max_index[k] = static_cast<double>(pass.folds[k].max_index);
    }
    result->product_sum = pass.products.sum_value;

    if (outcome == Outcome::done && with_cells) {
        CellPass cells_pass(&prepared.statistic[statistic_index(Statistic::dcov)], min_gap, 0, cells,
                            nullptr, threads, &progress, pair_units, static_cast<double>(pairs) / 8);
        outcome = cells_pass.run(threads);
        // The accumulator's squares in cell order from +0, over n(n - 1)/2
        // formed in double arithmetic.
        result->variance_term = cells_pass.square_sum / tarnwick::observation_pairs_as_double(n);
    }
    release_all(&prepared);
    R_ToplevelExec(end_progress, &progress);
    return outcome;
}

}  // namespace

extern "C" {

// Sums and maxima over the pairs (i, j) with i - j >= min_gap of the
// statistics named in `statistics` (Spearman and Kendall from `y`), with the
// dcov pairs' variance products and the variance term when `products` and
// `variance`.  Named results: <statistic>_sum, <statistic>_max and
// <statistic>_index (of those with a maximum), variance_product_sum,
// variance_term and pairs; NA where not asked for.
SEXP tw_pair_scan(SEXP x, SEXP y, SEXP n_, SEXP p_, SEXP min_gap_, SEXP statistics_,
                  SEXP products_, SEXP variance_, SEXP threads_, SEXP progress_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    const double *yv = block_arg(y, n, p, "y");
    const int min_gap = int_arg(min_gap_, "min_gap");
    const int threads = int_arg(threads_, "threads");
    bool wanted[kStatistics];
    tarnwick::glue::statistic_flags(statistics_, wanted);
    const bool products = Rf_asLogical(products_) == TRUE, variance = Rf_asLogical(variance_) == TRUE;
    const bool show = Rf_asLogical(progress_) == TRUE;
    const bool dcov = wanted[statistic_index(Statistic::dcov)];

    int maxima = 0;
    for (int k = 0; k < kStatistics; ++k) maxima += tarnwick::statistic_table[k].has_maximum;
    const int length = kStatistics + 2 * maxima + 3;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, length));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, length));
    Rf_setAttrib(out, R_NamesSymbol, names);

    ScanResult r;
    const Outcome outcome = scan(xv, yv, n, p, min_gap, wanted, products, variance, threads, show, &r);
    double *o = REAL(out);
    int at = 0;
    const auto put = [&](const char *name, const char *suffix, double value) {
        char label[64];
        snprintf(label, sizeof label, "%s%s", name, suffix);
        SET_STRING_ELT(names, at, Rf_mkChar(label));
        o[at++] = value;
    };
    for (int k = 0; k < kStatistics; ++k)
        put(tarnwick::statistic_table[k].name, "_sum", wanted[k] ? r.sum[k] : NA_REAL);
    for (int k = 0; k < kStatistics; ++k)
        if (tarnwick::statistic_table[k].has_maximum) {
            put(tarnwick::statistic_table[k].name, "_max", wanted[k] ? r.maximum[k] : NA_REAL);
            put(tarnwick::statistic_table[k].name, "_index",
                wanted[k] && r.max_index[k] >= 0 ? r.max_index[k] : NA_REAL);
        }
    put("variance_product_sum", "", products && dcov ? r.product_sum : NA_REAL);
    put("variance_term", "", r.variance_term);
    put("pairs", "", r.pairs);
    UNPROTECT(2);
    raise_outcome(outcome);
    return out;
}

}  // extern "C"

namespace {

// Each column's unbiased squared distance variance, dCOV_new(x_v, x_v), from
// dcov prepared with its variance products (S_vv / D, the same bits), and
// that preparation for the caller's pairs when `keep` is given (otherwise
// released).
Outcome distance_variances(const double *x, int n, int p, int threads, Progress *progress,
                           double *variances, PreparedStatistic *keep) {
    PreparedStatistic prepared;
    memset(&prepared, 0, sizeof prepared);
    PreparedStatistic *list[1] = {&prepared};
    const Statistic dcov = Statistic::dcov;
    const double *blocks[1] = {x};
    const Outcome outcome = prepare_threaded(list, &dcov, blocks, 1, n, p, true, threads, progress);
    if (outcome != Outcome::done) return outcome;
    tarnwick::dcov_distance_variances(&prepared, variances);
    if (keep)
        *keep = prepared;
    else
        tarnwick::statistic_release(&prepared);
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

// The p x p matrix of statistic s, or of dcor when `dcor` (s dcov).
Outcome pair_matrix(const double *x, int n, int p, Statistic s, bool dcor, int threads, bool show,
                    double *matrix) {
    const bool dcov = s == Statistic::dcov;
    const int64_t pairs = tarnwick::scanned_pairs(p, 1);
    const double cost = pair_cost(s, n);
    Progress progress;
    progress_init(&progress, show, cost * static_cast<double>(pairs));

    const size_t up = static_cast<size_t>(p);
    double *variances = nullptr;
    PreparedStatistic prepared;
    memset(&prepared, 0, sizeof prepared);
    Outcome outcome = Outcome::done;
    if (dcov) {
        variances = static_cast<double *>(malloc(sizeof(double) * (up ? up : 1)));
        if (!variances) return Outcome::out_of_memory;
        outcome = distance_variances(x, n, p, threads, &progress, variances, &prepared);
    } else {
        PreparedStatistic *list[1] = {&prepared};
        const double *blocks[1] = {x};
        outcome = prepare_threaded(list, &s, blocks, 1, n, p, false, threads, &progress);
    }
    if (outcome == Outcome::done) {
        StatisticSet set = {{nullptr, nullptr, nullptr, nullptr}, false};
        set.prepared[statistic_index(s)] = &prepared;
        PairPass pass(set, 1, p, Output::matrix, &progress, 0, cost);
        pass.matrix = matrix;
        outcome = pass.shape_blocks(n, 0, p, threads) ? pass.run(threads) : Outcome::out_of_memory;
    }
    tarnwick::statistic_release(&prepared);
    if (outcome == Outcome::done) {
        if (dcor) {
            dcor_from_dcov(matrix, variances, p);
        } else {
            for (size_t i = 0; i < up; ++i) matrix[i + i * up] = dcov ? variances[i] : 1.0;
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

// The p x p matrix of the statistic named by `method` (a name of the
// statistic table, or "dcor") of the columns of the observation-major block x.
SEXP tw_pair_matrix(SEXP x, SEXP n_, SEXP p_, SEXP method_, SEXP threads_, SEXP progress_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    const bool dcor = TYPEOF(method_) == STRSXP && XLENGTH(method_) == 1 &&
                      strcmp(CHAR(STRING_ELT(method_, 0)), "dcor") == 0;
    const Statistic s = dcor ? Statistic::dcov : tarnwick::glue::statistic_arg(method_, "method");
    const int threads = int_arg(threads_, "threads");
    const bool show = Rf_asLogical(progress_) == TRUE;
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    const Outcome outcome = pair_matrix(xv, n, p, s, dcor, threads, show, REAL(out));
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
    const Outcome outcome = distance_variances(xv, n, p, threads, &progress, REAL(out), nullptr);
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

// The statistic named `statistic` prepared for the block, kept until the
// handle is garbage-collected.
SEXP tw_prepare(SEXP x, SEXP n_, SEXP p_, SEXP statistic_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    const Statistic statistic = tarnwick::glue::statistic_arg(statistic_, "statistic");
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, statistic_tag(), R_NilValue));
    R_RegisterCFinalizerEx(handle, finalize_statistic, TRUE);
    WorkerStatistic *w = static_cast<WorkerStatistic *>(calloc(1, sizeof(WorkerStatistic)));
    if (!w) Rf_error("not enough memory to prepare the statistic");
    w->n = n;
    w->p = p;
    if (!tarnwick::statistic_prepare_values(statistic, xv, n, p, &w->prepared)) {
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
    const int64_t pairs = tarnwick::pair_count(PairBlock{i_begin, i_end, min_gap});
    SEXP out = PROTECT(Rf_allocVector(VECSXP, count));
    double *vectors[kStatistics] = {nullptr, nullptr, nullptr, nullptr};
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
        bool any = false;
        for (int k = 0; k < kStatistics; ++k) any |= set.prepared[k] != nullptr;
        if (!any) continue;
        Progress progress;
        progress_init(&progress, false, 1);
        PairPass pass(set, min_gap, p, round == 0 ? Output::vectors : Output::reduce, &progress, 0, 0);
        if (round == 0)
            for (int k = 0; k < kStatistics; ++k) pass.vectors[k] = vectors[k];
        outcome = pass.shape_blocks(n, i_begin, i_end, threads) ? pass.run(threads)
                                                                : Outcome::out_of_memory;
        if (round == 1 && outcome == Outcome::done)
            for (int h = 0; h < count; ++h)
                if (set.prepared[order[h]]) {
                    double *o = REAL(VECTOR_ELT(out, h));
                    o[0] = pass.folds[order[h]].max_value;
                    o[1] = static_cast<double>(pass.folds[order[h]].max_index);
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
    const double cells = static_cast<double>(tarnwick::observation_pairs(w->n));
    if (!(begin >= 0 && count >= 0 && begin + count <= cells)) Rf_error("internal: cells out of range");
    const int threads = int_arg(threads_, "threads");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(count)));
    Progress progress;
    progress_init(&progress, false, 1);
    // The pass covers cells [0, count) of its own vector, offset by begin.
    CellPass pass(&w->prepared, min_gap, static_cast<int64_t>(begin), static_cast<int64_t>(count),
                  REAL(out), threads, &progress, 0, 0);
    const Outcome outcome = pass.run(threads);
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

extern "C" {

// The statistic table, for R to read at load time: list(name, reads_ranks,
// has_maximum), in the one order of the statistics.
SEXP tw_statistic_table(void) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SEXP name = Rf_allocVector(STRSXP, kStatistics);
    SET_VECTOR_ELT(out, 0, name);
    SEXP ranks = Rf_allocVector(LGLSXP, kStatistics);
    SET_VECTOR_ELT(out, 1, ranks);
    SEXP maximum = Rf_allocVector(LGLSXP, kStatistics);
    SET_VECTOR_ELT(out, 2, maximum);
    for (int k = 0; k < kStatistics; ++k) {
        SET_STRING_ELT(name, k, Rf_mkChar(tarnwick::statistic_table[k].name));
        LOGICAL(ranks)[k] = tarnwick::statistic_table[k].reads_ranks;
        LOGICAL(maximum)[k] = tarnwick::statistic_table[k].has_maximum;
    }
    SET_STRING_ELT(names, 0, Rf_mkChar("name"));
    SET_STRING_ELT(names, 1, Rf_mkChar("reads_ranks"));
    SET_STRING_ELT(names, 2, Rf_mkChar("has_maximum"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

// The summed pair_cost of the named statistics for samples of n: work units
// of one pair, about a nanosecond of one core each.
SEXP tw_pair_cost(SEXP statistics, SEXP n_) {
    bool wanted[kStatistics];
    tarnwick::glue::statistic_flags(statistics, wanted);
    const int n = int_arg(n_, "n");
    double cost = 0;
    for (int k = 0; k < kStatistics; ++k)
        if (wanted[k]) cost += pair_cost(static_cast<Statistic>(k), n);
    return Rf_ScalarReal(cost);
}

// Row blocks of the pairs of p variables at least min_gap apart, each of
// about `target` pairs (at least one row): list(begin, end, offset, pairs),
// rows 0-based (integers), offset the pairs before the block and pairs its
// own (doubles).
SEXP tw_row_blocks(SEXP p_, SEXP min_gap_, SEXP target_) {
    const int p = int_arg(p_, "p"), min_gap = int_arg(min_gap_, "min_gap");
    // A block ends once it holds `target` pairs or more: ceil(target) for
    // whole numbers of pairs.
    const double target = ceil(Rf_asReal(target_));
    const int64_t pairs = !(target >= 1) ? 1 : target > 4e18 ? int64_t(4e18) : static_cast<int64_t>(target);
    RowBlocks blocks;
    if (!tarnwick::make_row_blocks(0, p, min_gap, pairs, 1, p > 1 ? p : 1, &blocks))
        Rf_error("not enough memory for the row blocks");
    const R_xlen_t count = static_cast<R_xlen_t>(blocks.count);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    const char *labels[4] = {"begin", "end", "offset", "pairs"};
    for (int c = 0; c < 4; ++c) {
        SET_VECTOR_ELT(out, c, Rf_allocVector(c < 2 ? INTSXP : REALSXP, count));
        SET_STRING_ELT(names, c, Rf_mkChar(labels[c]));
    }
    for (R_xlen_t b = 0; b < count; ++b) {
        INTEGER(VECTOR_ELT(out, 0))[b] = blocks.row_begin[b];
        INTEGER(VECTOR_ELT(out, 1))[b] = blocks.row_begin[b + 1];
        REAL(VECTOR_ELT(out, 2))[b] = static_cast<double>(blocks.pair_offset[b]);
        REAL(VECTOR_ELT(out, 3))[b] = static_cast<double>(blocks.pair_offset[b + 1] - blocks.pair_offset[b]);
    }
    tarnwick::release_row_blocks(&blocks);
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

}  // extern "C"
