// The pair-statistic engine over the kernels: see pair_statistics.h.
//
// Every value is computed by one kernel call in its defined order, whichever
// block it falls in: a Pearson or Spearman cross sum is one lane advanced in
// observation order, a Kendall score a whole number, a distance covariance
// sum one Gram cell advanced in cell order.  Splitting the pairs into blocks
// therefore never changes a bit.
#include "engine/pair_statistics.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "kernels/bit_exact.h"
#include "kernels/pair_counts.h"
#include "engine/pair_coefficients.h"
#include "engine/statistic_preparation.h"

namespace tarnwick {
namespace {

// Blocks of eight variables that rows [i_begin, i_end) reach.
struct BlockCover {
    // The end is exclusive. The range may start before the first row asked for and end after the
    // last, so a buffer laid out by it has to be indexed from variable 8 * block_begin, not from
    // the first row.
    int block_begin, block_end;
};

// Rounds the start down and the end up to a multiple of eight. Rows [10, 17) give 10 / 8 = 1 and
// 24 / 8 = 3: blocks 1 and 2, variables 8 to 23.
BlockCover cover(int i_begin, int i_end) { return BlockCover{i_begin / 8, (i_end + 7) / 8}; }

// At most this many blocks of eight cover any max_rows consecutive rows.
int blocks_for_rows(int max_rows) { return max_rows <= 0 ? 0 : (max_rows + 6) / 8 + 1; }

int cell_count(int n) { return static_cast<int>(observation_pairs(n)); }

// The cell (k, l) of packed index c = k(k-1)/2 + l.
dcov::CellCursor cursor_at(int64_t c) {
    // Solves k(k-1)/2 <= c for k with the quadratic formula in doubles, then lets the two loops
    // repair a guess that rounding has put one off. For c = 4 the root is 3.37, so k = 3; 3 <= 4 <
    // 6 holds and l = 4 - 3 = 1, the cell (3, 1).
    int64_t k = static_cast<int64_t>((1.0 + sqrt(1.0 + 8.0 * static_cast<double>(c))) / 2.0);
    while (k > 1 && k * (k - 1) / 2 > c) --k;
    while ((k + 1) * k / 2 <= c) ++k;
    return dcov::CellCursor{static_cast<int>(k), static_cast<int>(c - k * (k - 1) / 2)};
}

// The memory of dcov's preparation; the variables come in pieces.
bool begin_dcov(PreparedStatistic *s) {
    const int n = s->n, p = s->p;
    const size_t up = static_cast<size_t>(p);
    // Taken before the exit for zero cells, because the variance products read the diagonal even
    // then. On failure nothing is freed here: what was obtained stays in *s, and
    // statistic_prepare_begin releases it.
    s->diagonal = heap_array<double>(up);
    if (s->diagonal == nullptr) return false;
    if (cell_count(n) == 0) return true;  // the formula needs no centring
    s->centring.row_means = heap_array<double>(up * static_cast<size_t>(n));
    s->centring.grand_mean = heap_array<double>(up);
    s->centring.plain = heap_array<int>(up);
    if (!s->centring.row_means || !s->centring.grand_mean || !s->centring.plain) return false;
    return dcov_allocate_panels(n, p, &s->panels);
}

// Variables [8 b, 8 b + 8): row means, grand-mean terms and panels, then
// (when asked) S_vv, each variable's squared centred entries in cell order,
// four variables to a vector.
bool dcov_piece(PreparedStatistic *s, int b) {
    // A panel holds four variables, so block b owns panels 2b and 2b + 1; b = 3 means panels 6 and
    // 7, variables 24 to 31. Different pieces write different panels and diagonal entries, which
    // is what lets them run at once.
    const int panel_begin = 2 * b, panel_end = 2 * b + 2;
    if (!dcov_fill_panel_range(s->rows, panel_begin, panel_end, s->target, &s->centring,
                               &s->panels))
        return false;
    // The panels are complete at this point. The diagonal needs one more pass over every cell,
    // skipped for callers that want covariances alone.
    if (!s->with_diagonal) return true;
    // Eight centred entries per cell, for one chunk. It belongs to this call rather than to *s, so
    // concurrent pieces do not share it.
    double *chunk = heap_array<double>(static_cast<size_t>(2 * 4) * dcov::kChunkCells);
    // Carried across all the chunks: each S_vv is one running sum from the first cell to the last.
    // Summing each chunk from zero and adding the subtotals would round differently.
    double sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (chunk == nullptr) return false;
    const int cells = cell_count(s->n);
    // Cell (1, 0) has packed index 0. The cursor has to advance by the same count as `first`, or
    // the centring would read other cells than those being counted.
    dcov::CellCursor cursor{1, 0};
    for (int first = 0; first < cells; first += dcov::kChunkCells) {
        const int count = cells - first < dcov::kChunkCells ? cells - first : dcov::kChunkCells;
        dcov::centre_chunk_panel_range(s->panels, panel_begin, panel_end, cursor, count, chunk,
                                       s->target);
        dcov::advance_square_sums(chunk, 2, count, sums, s->target);
        cursor = dcov::advance(cursor, count);
    }
    // The last block may reach past p, and its surplus lanes have no place in the diagonal. With p
    // = 10 and b = 1, v_end is 10, so sums[0] and sums[1] are stored and the other six dropped.
    const int v_end = 8 * b + 8 < s->p ? 8 * b + 8 : s->p;
    for (int v = 8 * b; v < v_end; ++v) s->diagonal[v] = sums[v - 8 * b];
    free(chunk);
    return true;
}

// Pearson and Spearman: rows of coefficients from the lane-interleaved
// kernel, correlation_rows_per_call at a time, copied out in pair order.
void correlation_values(const PreparedStatistic *s, PairBlock block, double *rows,
                        double *values, ChunkStop *stop) {
    // Rows below min_gap have no columns, so starting here keeps every column count below at 1 or
    // more.
    const int first_row = first_pair_row(block);
    const size_t up = static_cast<size_t>(s->p);
    const double block_rows = static_cast<double>(block.i_end - first_row);
    const int per_call = correlation_rows_per_call(s->n, s->p);
    for (int i_first = first_row; i_first < block.i_end; i_first += per_call) {
        // Not asked before the first call, so a block makes some progress before it can stop. The
        // fraction passed is the share of rows done; on a stop, the remaining values stay
        // unwritten.
        if (i_first > first_row && chunk_stop(stop, (i_first - first_row) / block_rows)) return;
        const int count = block.i_end - i_first < per_call ? block.i_end - i_first : per_call;
        // Row i has i - min_gap + 1 columns, taken here at i = i_first + count - 1. For rows 12 to
        // 23 and min_gap 1, j_end is 23: columns 0 to 22.
        const int j_end = i_first + count - block.min_gap;  // the last row's columns
        if (s->statistic == Statistic::pearson)
            pearson_rows(&s->pearson, i_first, count, j_end, rows, s->p, s->target);
        else
            spearman_rows(&s->spearman, i_first, count, j_end, rows, s->p, s->target);
        // The kernel's output rows are p apart and computed to the last row's width, so the
        // earlier ones hold entries outside the block's pairs. Copying each row's own columns
        // packs the triangle: in the example of rows 12 to 23, row 12 gives 12 values and row 23
        // gives 23.
        for (int k = 0; k < count; ++k) {
            const int columns = i_first + k - block.min_gap + 1;
            memcpy(values, rows + static_cast<size_t>(k) * up,
                   static_cast<size_t>(columns) * sizeof(double));
            values += columns;
        }
    }
}

// The columns of row i that a part [j_begin, j_end) of a block holds.
int part_row_end(int i, int min_gap, int j_end) {
    // The result can lie below the part's first column, when the row ends before the part starts.
    // Loops from j_begin then run zero times, but code that subtracts has to test for it. Row 10
    // with min_gap 3 ends at 8 even if j_end is 16.
    const int row_end = i - min_gap + 1;
    return row_end < j_end ? row_end : j_end;
}

// The variance products (S_ii / D) (S_jj / D) of the pairs (i, j) of
// `block` with j in [j_begin, j_end), row after row.  Without cells every
// S_vv is +0, as the zero-filled diagonal holds.
void part_variance_products(const PreparedStatistic *s, PairBlock block, int j_begin, int j_end,
                            double *variance_products) {
    // Each S is divided before the multiplication. Forming S_ii * S_jj / (D * D) would round
    // differently and could overflow sooner.
    const double divisor = dcov::unbiased_divisor(s->n);
    int64_t q = 0;
    for (int i = first_pair_row(block); i < block.i_end; ++i)
        for (int j = j_begin; j < part_row_end(i, block.min_gap, j_end); ++j, ++q)
            variance_products[q] = (s->diagonal[i] / divisor) * (s->diagonal[j] / divisor);
}

// dcov's values of the pairs (i, j) of `block` with j in [j_begin, j_end),
// row after row, from one band pass over those columns; with `compact` the
// band's sums hold only those columns.
void dcov_values(const PreparedStatistic *s, PairBlock block, int j_begin, int j_end, bool compact,
                 StatisticWorkspace *w, double *values, double *variance_products) {
    const int n = s->n;
    const double divisor = dcov::unbiased_divisor(n);
    const int first_row = first_pair_row(block);
    if (first_row >= block.i_end) return;
    // Done before the band pass, so these products are complete even if the pass is stopped
    // partway.
    if (variance_products) part_variance_products(s, block, j_begin, j_end, variance_products);
    // The band buffers are not allocated in this case, so the return has to come before they are
    // used. The division is still carried out because its result depends on D: a zero divisor
    // gives NaN and a negative one gives -0.
    if (cell_count(n) == 0) {  // no cells: every sum stays +0
        int64_t q = 0;
        for (int i = first_row; i < block.i_end; ++i)
            for (int j = j_begin; j < part_row_end(i, block.min_gap, j_end); ++j, ++q)
                values[q] = 0.0 / divisor;
        return;
    }
    const BlockCover c = cover(first_row, block.i_end);
    // Doubles in one full-width row of the band: four for each panel.
    const int stride = s->panels.panels * 4;
    const size_t band_size =
        static_cast<size_t>(8 * (c.block_end - c.block_begin)) * static_cast<size_t>(stride);
    // The panels of the columns, as gram_band_pass takes them: from an even
    // one, to an even one within the band.
    const int panel_from = j_begin / 8 * 2;
    // Columns beyond the band's last block pair with none of its rows, so the end is cut there.
    // Otherwise it is rounded up to whole panels, then to an even one: columns [16, 18) give
    // panel_from 4 and panel_to 5, raised to 6, which covers columns 16 to 23.
    int panel_to = j_end >= 8 * c.block_end ? 2 * c.block_end : (j_end + 3) / 4;
    panel_to += panel_to & 1;
    // A compact row holds just the columns of these panels, eight doubles in the example of
    // columns [16, 18). The origin, 16 there, is subtracted from the row pointer below so that j
    // stays the variable's own index.
    const int gram_stride = compact ? 4 * (panel_to - panel_from) : stride;
    const int origin = compact ? 4 * panel_from : 0;
    dcov::gram_band_pass(s->panels, cell_count(n), block.min_gap, c.block_begin, c.block_end,
                         compact ? static_cast<size_t>(8 * (c.block_end - c.block_begin)) *
                                       static_cast<size_t>(gram_stride)
                                 : band_size,
                         w->chunk, w->band_gram, s->target, w->stop, panel_from, panel_to,
                         compact ? gram_stride : 0);
    int64_t q = 0;
    for (int i = first_row; i < block.i_end; ++i) {
        // Band rows count from the first variable of block_begin, which can precede first_row:
        // with block_begin = 2, row 20 is band row 4.
        const double *gram_i = w->band_gram +
                               static_cast<size_t>(i - 8 * c.block_begin) * static_cast<size_t>(gram_stride) -
                               origin;
        for (int j = j_begin; j < part_row_end(i, block.min_gap, j_end); ++j, ++q)
            values[q] = gram_i[j] / divisor;
    }
}

}  // namespace

// Raising kStatistics without adding a row here still compiles, and leaves a zeroed entry whose
// name is null.
const StatisticEntry statistic_table[kStatistics] = {
    {Statistic::pearson, "pearson", false, true},
    {Statistic::spearman, "spearman", true, true},
    {Statistic::kendall, "kendall", true, true},
    {Statistic::dcov, "dcov", false, false},
    {Statistic::tau_b, "tau_b", true, true},
};

// Rows min_gap, min_gap + 1, ... hold 1, 2, ... pairs, so the count is a triangular number. For i
// = 5 and min_gap = 2, rows 2, 3 and 4 hold 1 + 2 + 3 = 6. The widening to 64 bits comes before
// the product, which could overflow an int.
int64_t scanned_pairs(int i, int min_gap) {
    if (min_gap < 1) min_gap = 1;
    if (i <= min_gap) return 0;
    const int64_t rows = static_cast<int64_t>(i) - min_gap;  // rows min_gap .. i-1
    return rows * (rows + 1) / 2;
}

// The difference of two running counts. Rows 4 and 5 with min_gap 1 give 15 - 6 = 9, that is 4 +
// 5.
int64_t pair_count(PairBlock block) {
    if (block.i_end <= block.i_begin) return 0;
    return scanned_pairs(block.i_end, block.min_gap) -
           scanned_pairs(block.i_begin, block.min_gap);
}

// Releases the members of every statistic, whichever was prepared; this relies on
// statistic_prepare_begin having zeroed the struct before filling any. Clearing it at the end
// makes a second release harmless.
void statistic_release(PreparedStatistic *s) {
    free(s->values);
    free(s->rows);
    pearson_release(&s->pearson);
    spearman_release(&s->spearman);
    kendall_release(&s->kendall);
    tau_b_release(&s->tau_b);
    dcov_release_panels(&s->panels);
    free(s->centring.row_means);
    free(s->centring.grand_mean);
    free(s->centring.plain);
    free(s->diagonal);
    memset(s, 0, sizeof *s);
}

namespace {

// Variables per piece of the preparation: one block of eight.
constexpr int kPieceVariables = 8;

// Runs the pieces one after another on the calling thread. A failed begin has already released its
// memory, whereas a failed piece has not, so the loop does it.
bool prepare(Statistic statistic, const double *block, int n, int p, PreparedStatistic *out,
             Target target, bool diagonal) {
    if (!statistic_prepare_begin(statistic, block, n, p, diagonal, out, target)) return false;
    const int64_t pieces = statistic_prepare_pieces(out);
    for (int64_t piece = 0; piece < pieces; ++piece)
        if (!statistic_prepare_piece(out, piece)) {
            statistic_release(out);
            return false;
        }
    return true;
}

}  // namespace

bool statistic_prepare_begin(Statistic statistic, const double *block, int n, int p,
                             bool variance_products, PreparedStatistic *out, Target target) {
    // Has to come first: the failure paths release the whole struct, and the early return below
    // relies on `pieces` being 0 and `fast` false.
    memset(out, 0, sizeof *out);
    out->statistic = statistic;
    out->target = target;
    out->n = n;
    out->p = p;
    out->with_diagonal = variance_products;
    // No pair: nothing to prepare, unless the distance variances are wanted,
    // which a single column has too.
    if (p < 2 && !(statistic == Statistic::dcov && variance_products)) return true;
    // Decides between kernels and per-pair routines. Samples too small for a kernel, and Kendall
    // samples above the exact-score limit, leave `fast` false, and statistic_values then reads the
    // variable rows built below.
    switch (statistic) {
        case Statistic::pearson:
        case Statistic::spearman: out->fast = n >= 1; break;
        case Statistic::kendall:
        case Statistic::tau_b: out->fast = n >= 2 && n <= kKendallExactScoreLimit; break;
        case Statistic::dcov: out->fast = true; break;
    }
    // Variable rows, read from the block front to back: the Kendall and
    // distance kernels and the per-pair routines take them.
    const bool panels_only = out->fast && (statistic == Statistic::pearson ||
                                           statistic == Statistic::spearman);
    // The Pearson and Spearman kernels prepare straight from `block`, so the copy would be wasted
    // on them. A negative n counts as 0, since converting it to size_t would ask for an enormous
    // array.
    if (!panels_only) {
        const size_t un = static_cast<size_t>(n > 0 ? n : 0), up = static_cast<size_t>(p);
        out->values = heap_array<double>(un * up);
        out->rows = heap_array<const double *>(up);
        if (out->values == nullptr || out->rows == nullptr) {
            statistic_release(out);
            return false;
        }
        // Transposes observation-major input into one contiguous row per variable. With n = 3 and
        // p = 2, block[3] (observation 1, variable 1) goes to values[1 * 3 + 1] = values[4].
        const double *observation = block;
        for (size_t t = 0; t < un; ++t, observation += up)
            for (size_t v = 0; v < up; ++v) out->values[v * un + t] = observation[v];
        for (size_t v = 0; v < up; ++v) out->rows[v] = out->values + v * un;
    }
    bool ok = true;
    if (out->fast) switch (statistic) {
        case Statistic::pearson: ok = pearson_prepare(block, n, p, &out->pearson); break;
        case Statistic::spearman: ok = spearman_prepare(block, n, p, &out->spearman); break;
        case Statistic::kendall:
            ok = kendall_prepare_begin(out->rows, n, p, KendallMethod::automatic, &out->kendall,
                                       target);
            // Rounded up, so a last partial group gets its own piece: 17 variables make 3.
            out->pieces = (p + kPieceVariables - 1) / kPieceVariables;
            break;
        case Statistic::tau_b:
            ok = tau_b_prepare_begin(out->rows, n, p, KendallMethod::automatic, &out->tau_b,
                                     target);
            out->pieces = (p + kPieceVariables - 1) / kPieceVariables;
            break;
        case Statistic::dcov:
            ok = begin_dcov(out);
            // Without cells begin_dcov allocates no panels, so a piece would have nothing to fill;
            // the count stays 0.
            if (cell_count(n) > 0) out->pieces = (p + kPieceVariables - 1) / kPieceVariables;
            break;
    }
    if (!ok) statistic_release(out);
    return ok;
}

int64_t statistic_prepare_pieces(const PreparedStatistic *prepared) { return prepared->pieces; }

// Must follow a successful statistic_prepare_begin, with piece below statistic_prepare_pieces. A
// failure releases nothing, since other threads may still be working on the same struct.
bool statistic_prepare_piece(PreparedStatistic *s, int64_t piece) {
    const int b = static_cast<int>(piece);
    switch (s->statistic) {
        case Statistic::kendall: {
            // Clipped to p for the last piece: with 17 variables, piece 2 covers variable 16
            // alone.
            const int v_end = kPieceVariables * (b + 1) < s->p ? kPieceVariables * (b + 1) : s->p;
            return kendall_prepare_variables(&s->kendall, kPieceVariables * b, v_end);
        }
        case Statistic::tau_b: {
            const int v_end = kPieceVariables * (b + 1) < s->p ? kPieceVariables * (b + 1) : s->p;
            return tau_b_prepare_variables(&s->tau_b, kPieceVariables * b, v_end);
        }
        case Statistic::dcov: return dcov_piece(s, b);
        // Pearson and Spearman finish in statistic_prepare_begin and have no pieces.
        default: return true;
    }
}

bool statistic_prepare(Statistic statistic, const double *block, int n, int p,
                       PreparedStatistic *out, Target target) {
    return prepare(statistic, block, n, p, out, target, true);
}

bool statistic_prepare_values(Statistic statistic, const double *block, int n, int p,
                              PreparedStatistic *out, Target target) {
    // For dcov the diagonal is allocated but not filled, so variance_products has to be null in
    // later calls to statistic_values.
    return prepare(statistic, block, n, p, out, target, false);
}

// Frees the buffers of every statistic, null where unused. The stop object is not the workspace's:
// its pointer is cleared, the object left alone.
void workspace_release(StatisticWorkspace *w) {
    free(w->rows);
    free(w->kendall_scratch);
    free(w->band_gram);
    free(w->chunk);
    free(w->row_chunk);
    free(w->cell_block);
    memset(w, 0, sizeof *w);
}

bool workspace_acquire(const PreparedStatistic *s, int max_rows, StatisticWorkspace *out,
                       int max_columns) {
    memset(out, 0, sizeof *out);
    out->max_rows = max_rows;
    // Narrow bands are kept when they are narrower than the full p; otherwise the field becomes 0.
    // dcov_part_values reads this same field to choose its layout, so buffer size and indexing
    // agree. With max_columns 40, p = 100 keeps 40, while p = 50 gives 0 because 56 is not below
    // 50.
    out->max_columns = max_columns > 0 && max_columns + 16 < s->p ? max_columns : 0;
    // The per-pair routines use none of these buffers, which stay null.
    if (!s->fast) return true;
    const size_t up = static_cast<size_t>(s->p);
    bool ok = true;
    switch (s->statistic) {
        case Statistic::pearson:
        case Statistic::spearman:
            // Sized by the same correlation_rows_per_call(n, p) that correlation_values steps by;
            // the two must stay in agreement or the kernel would write past the end.
            out->rows = heap_array<double>(
                static_cast<size_t>(correlation_rows_per_call(s->n, s->p)) * up);
            ok = out->rows != nullptr;
            break;
        case Statistic::kendall:
        case Statistic::tau_b:
            out->kendall_scratch = heap_array<uint32_t>(kendall_scratch_words(s->n));
            ok = out->kendall_scratch != nullptr;
            break;
        case Statistic::dcov: {
            if (cell_count(s->n) == 0) break;
            const size_t stride = static_cast<size_t>(s->panels.panels) * 4;
            // Parts of at most max_columns columns keep only theirs (and
            // the panels around their ends).
            const size_t columns = out->max_columns > 0 ? static_cast<size_t>(out->max_columns) + 16 : stride;
            // Rows are counted in whole blocks at the worst alignment. For max_rows 12,
            // blocks_for_rows gives 18 / 8 + 1 = 3, so 24 band rows: rows 7 to 18 do touch blocks
            // 0, 1 and 2.
            out->band_size = static_cast<size_t>(8 * blocks_for_rows(max_rows)) * columns;
            out->band_gram = heap_array<double>(out->band_size);
            out->chunk = heap_array<double>(dcov::gram_chunk_size(s->panels));
            out->row_chunk = heap_array<double>(up * dcov::kChunkCells);
            out->cell_block = heap_array<double>(dcov::kChunkCells);
            ok = out->band_gram && out->chunk && out->row_chunk && out->cell_block;
            break;
        }
    }
    if (!ok) workspace_release(out);
    return ok;
}

void statistic_values(const PreparedStatistic *s, PairBlock block, StatisticWorkspace *w,
                      double *values, double *variance_products) {
    // Also protects the case of fewer than two variables, where preparation may have left the rows
    // and kernel data null.
    if (pair_count(block) == 0) return;
    const int first_row = first_pair_row(block);
    if (s->fast) {
        switch (s->statistic) {
            case Statistic::pearson:
            case Statistic::spearman:
                correlation_values(s, block, w->rows, values, w->stop);
                return;
            case Statistic::kendall:
                kendall_block(&s->kendall, first_row, block.i_end, block.min_gap, values,
                              w->kendall_scratch, w->stop);
                return;
            case Statistic::dcov:
                // Uses the full-width layout, so the workspace must not have been acquired for
                // narrower parts: its band would be too small.
                dcov_values(s, block, 0, s->p, false, w, values, variance_products);
                return;
            case Statistic::tau_b:
                tau_b_block(&s->tau_b, first_row, block.i_end, block.min_gap, values,
                            w->kendall_scratch, w->stop);
                return;
        }
    }
    // The per-pair routines, for sizes the kernels do not take.
    const int n = s->n;
    // `values` advances by one per pair, rows outermost, which gives the same packed order as the
    // kernels.
    for (int i = first_row; i < block.i_end; ++i)
        for (int j = 0; j <= i - block.min_gap; ++j) {
            const double *x = s->rows[i], *y = s->rows[j];
            switch (s->statistic) {
                case Statistic::pearson: *values++ = pearson_coefficient(x, y, n); break;
                case Statistic::spearman: *values++ = spearman_coefficient(x, y, n); break;
                case Statistic::kendall: *values++ = kendall_coefficient(x, y, n); break;
                case Statistic::tau_b: *values++ = tau_b_direct(x, y, n, s->target); break;
                case Statistic::dcov: break;  // always fast
            }
        }
}

void dcov_part_values(const PreparedStatistic *s, PairBlock block, int j_begin, int j_end,
                      StatisticWorkspace *w, double *values, double *variance_products) {
    // panel_from is derived as j_begin / 8 * 2, hence the need for a multiple of 8. In the compact
    // layout a part wider than the workspace's max_columns could overrun the band buffer.
    dcov_values(s, block, j_begin, j_end, w->max_columns > 0, w, values, variance_products);
}

int64_t part_pair_count(PairBlock block, int j_begin, int j_end) {
    int64_t pairs = 0;
    for (int i = first_pair_row(block); i < block.i_end; ++i) {
        const int end = part_row_end(i, block.min_gap, j_end);
        // Rows that end before the part would otherwise subtract from the total. For rows 6 to 9,
        // min_gap 1 and columns [8, 16), the row ends are 6, 7, 8 and 9, so row 9 alone adds 1.
        if (end > j_begin) pairs += end - j_begin;
    }
    return pairs;
}

void dcov_cell_sums(const PreparedStatistic *s, int min_gap, int64_t cell_begin, int64_t count,
                    StatisticWorkspace *w, double *cells) {
    if (count <= 0) return;
    const int n = s->n, p = s->p;
    if (p < 2 || min_gap > p - 1) {  // no scanned pair: every cell is +0
        for (int64_t c = 0; c < count; ++c) cells[c] = 0.0;
        return;
    }
    const Target target = s->target;
    // A range may begin at any cell, so several callers can split the cells between them, each
    // with its own workspace.
    dcov::CellCursor cursor = cursor_at(cell_begin);
    for (int64_t first = 0; first < count; first += dcov::kChunkCells) {
        // On a stop, the cells from `first` onward are left unwritten.
        if (first > 0 && chunk_stop(w->stop, static_cast<double>(first) / static_cast<double>(count)))
            return;
        const int here = static_cast<int>(count - first < dcov::kChunkCells ? count - first
                                                                            : dcov::kChunkCells);
        // Centres the same cells for every variable before any product is taken. The rows stay
        // kChunkCells apart even when the last chunk is shorter, matching the stride given to
        // accumulate_cells.
        for (int u = 0; u < p; ++u)
            dcov::centre_chunk_row(
                s->rows[u], s->centring.row_means + static_cast<size_t>(u) * static_cast<size_t>(n),
                s->centring.grand_mean[u], s->centring.plain[u] != 0, cursor, here,
                w->row_chunk + static_cast<size_t>(u) * dcov::kChunkCells, target);
        // Here the sum runs over pairs within a cell, so a chunk's cells are finished in one call
        // and nothing carries over to the next, unlike the S_vv sums in dcov_piece.
        dcov::accumulate_cells(w->row_chunk, dcov::kChunkCells, p, here, min_gap, w->cell_block,
                               target);
        memcpy(cells + first, w->cell_block, static_cast<size_t>(here) * sizeof(double));
        cursor = dcov::advance(cursor, here);
    }
}

double pair_cost(Statistic s, int n) {
    // A double from the start, so n * n cannot overflow an int. For n = 1023, Pearson costs about
    // 256 units, Kendall 1023 * (10 + 1) = 11253 and dcov about 261632.
    const double dn = n;
    switch (s) {
        case Statistic::pearson:
        case Statistic::spearman: return dn / 4;
        case Statistic::kendall:
        case Statistic::tau_b: return dn * (log2(dn + 1) + 1);
        case Statistic::dcov: return dn * dn / 4;
    }
    return dn;
}

// The same quotients that part_variance_products multiplies. Preparation has to have filled the
// diagonal, which works for a single variable too.
void dcov_distance_variances(const PreparedStatistic *s, double *variances) {
    const double divisor = dcov::unbiased_divisor(s->n);
    for (int v = 0; v < s->p; ++v) variances[v] = s->diagonal[v] / divisor;
}

void dcov_variance_products(const PreparedStatistic *s, PairBlock block, double *variance_products) {
    part_variance_products(s, block, 0, s->p, variance_products);
}

// The running total comes in and goes out through *sum, so folding consecutive blocks gives the
// bits of one long fold. From 1 with squares of 2 and 3 it goes 1, 5, 14; a count of 0 leaves it
// unchanged.
void fold_sum(const double *values, int64_t count, bool square, double *sum) {
    double s = *sum;
    if (square)
        for (int64_t q = 0; q < count; ++q) s = s + values[q] * values[q];
    else
        for (int64_t q = 0; q < count; ++q) s = s + values[q];
    *sum = s;
}

int64_t fold_maximum(const double *values, int64_t count, double *maximum) {
    double m = *maximum;
    int64_t last = -1;
    for (int64_t q = 0; q < count; ++q) {
        const double t = values[q] * values[q];
        // With >= a tie goes to the later value: 3 then -3, from a maximum of 0, both square to 9
        // and the index returned is 1.
        if (t >= m) {
            m = t;
            last = q;
        }
    }
    *maximum = m;
    // Relative to this call's `values`, so a caller folding block by block has to add the block's
    // own offset. At -1 the maximum is unchanged and an index kept from an earlier block still
    // stands.
    return last;
}

}  // namespace tarnwick
