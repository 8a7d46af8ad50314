// The banded joint scan: over every pair of variables (i, j) with i - j >= m,
// the unbiased squared distance covariance and the squared Pearson, Kendall
// and Spearman coefficients, folded into sums and running maxima, and the
// variance term of the distance-covariance sum,
//
//   V = (V_caller + sum_c C_c^2) / (n (n - 1) / 2),
//
// where C_c adds, over the scanned pairs in pair order, the product A_kl B_kl
// of observation pair c = k(k-1)/2 + l.
//
// A driver over the pair-statistic engine: the four statistics are prepared
// once, their values computed a block of rows at a time and folded in pair
// order.  From about 400 pairs a row the distance-covariance products are
// formed once each, in one loop that advances both their sums (scan_fused,
// kernels/skewed_scan.h); with shorter rows or past a memory cap the pair
// sums are taken in bands and the cell sums in a pass of their own.  When malloc
// cannot give the engine its memory, the scan runs pair by pair with the
// per-pair routines, as the definition reads.
#include "routines/joint_scan.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kernels/bit_exact.h"
#include "kernels/kendall_count.h"
#include "kernels/pair_counts.h"
#include "kernels/skewed_scan.h"
#include "routines/host_allocator.h"
#include "engine/pair_blocks.h"
#include "engine/pair_statistics.h"
#include "routines/tarnwick.h"

namespace tarnwick {
namespace {

struct Outputs {
    double *dcov_sum, *pearson_sum, *kendall_sum, *spearman_sum;
    double *pearson_max, *kendall_max, *spearman_max;
};

// Doubles of the skewed copy of one group (skewed_scan.h): steps
// 0 .. p - min_gap + K - 2 of K lanes.
size_t skew_cells(int p, int min_gap, int group_cells) {
    return static_cast<size_t>(p - min_gap + group_cells - 1) * static_cast<size_t>(group_cells);
}

// Groups of cells whose centred entries are formed in one call per variable:
// up to eight, within about 4 MB of their layouts.  Each call reads the
// variable's values and row means, which for all variables come from the
// third-level cache; one group a call made that reading a tenth of the fused
// scan's time at n = 100, p = 1000.
int centred_groups(int p, int group) {
    const int64_t fit = (int64_t{1} << 19) / (static_cast<int64_t>(p > 1 ? p : 1) * group);
    return fit < 1 ? 1 : fit > 8 ? 8 : static_cast<int>(fit);
}

// The distance-covariance sums of every scanned pair and the squares of the
// cell sums, in one pass over the cells.  Per span of centred_groups groups
// of cells, each variable's centred entries (row, span doubles) go to each
// group's layout (a_rows: the groups' p x K blocks one after the other);
// then per group their skewed copy, and the rows in pair order.  pair_sums
// (all scanned pairs, pair order, from +0) ends holding each pair's S_ij;
// skew comes zero-filled, and only its lanes of pairs are ever written.
void scan_fused(const PreparedStatistic *dcov, int min_gap, double *pair_sums, double *a_rows,
                double *skew, double *row, double *cells, double *v) {
    const int n = dcov->n, p = dcov->p;
    const int total = static_cast<int>(observation_pairs(n));
    const Target target = dcov->target;
    const int group = dcov::skewed_group_cells(target);
    const size_t K = static_cast<size_t>(group), block = static_cast<size_t>(p) * K;
    const int groups = centred_groups(p, group), span = groups * group;
    int slot[dcov::kMaxSkewedGroupCells];
    for (int k = 0; k < group; ++k) slot[k] = dcov::skewed_slot(k, target);
    dcov::CellCursor cursor{1, 0};
    for (int first = 0; first < total; first += span) {
        const int span_count = total - first < span ? total - first : span;
        for (int c = span_count; c < span; ++c) row[c] = 0.0;
        for (int u = 0; u < p; ++u) {
            dcov::centre_chunk_row(dcov->rows[u],
                                   dcov->centring.row_means + static_cast<size_t>(u) * static_cast<size_t>(n),
                                   dcov->centring.grand_mean[u], dcov->centring.plain[u] != 0,
                                   cursor, span_count, row, target);
            for (int g = 0; g < groups; ++g) {
                double *a_row = a_rows + static_cast<size_t>(g) * block + static_cast<size_t>(u) * K;
                for (int k = 0; k < group; ++k) a_row[slot[k]] = row[g * group + k];
            }
        }
        for (int offset = 0; offset < span_count; offset += group) {
            const int count = span_count - offset < group ? span_count - offset : group;
            const double *a_group = a_rows + static_cast<size_t>(offset / group) * block;
            dcov::skewed_copy(a_group, p, min_gap, skew, target);
            dcov::skewed_group(a_group, skew, p, min_gap, pair_sums, cells, target);
            // Each finished cell squared into the variance term in index order.
            for (int c = 0; c < count; ++c) *v = *v + cells[c] * cells[c];
        }
        cursor = dcov::advance(cursor, span_count);
    }
}

// Everything the fast scan needs, taken from malloc before any output is
// written; false, with everything released, when malloc fails.
struct ScanMemory {
    PreparedStatistic statistic[4];  // dcov, pearson, spearman, kendall
    StatisticWorkspace workspace[4];
    double *values[4];
    // fused: every scanned pair's S_ij, a span of groups' layouts, one
    // group's skewed copy and a variable's centred entries over the span;
    // banded: the cell sums of one call.
    double *pair_sums, *a_rows, *skew, *row, *cells;
};

void release(ScanMemory *memory) {
    for (int s = 0; s < 4; ++s) {
        workspace_release(&memory->workspace[s]);
        statistic_release(&memory->statistic[s]);
        free(memory->values[s]);
    }
    free(memory->pair_sums);
    free(memory->a_rows);
    free(memory->skew);
    free(memory->row);
    free(memory->cells);
    memset(memory, 0, sizeof *memory);
}

constexpr int kCellsPerCall = 16 * 240;

bool acquire(const double *x_block, const double *y_block, int n, int p, int min_gap,
             ScanPlan plan, ScanMemory *memory) {
    memset(memory, 0, sizeof *memory);
    const Statistic statistics[4] = {Statistic::dcov, Statistic::pearson, Statistic::spearman,
                                     Statistic::kendall};
    const int64_t block_pairs = static_cast<int64_t>(plan.rows_per_block) * p;
    bool ok = true;
    for (int s = 0; s < 4 && ok; ++s) {
        const double *block = s < 2 ? x_block : y_block;
        ok = statistic_prepare_values(statistics[s], block, n, p, &memory->statistic[s],
                                      plan.target) &&
             workspace_acquire(&memory->statistic[s], s == 0 && plan.fused ? 0 : plan.rows_per_block,
                               &memory->workspace[s]);
        if (ok) {
            memory->values[s] = heap_array<double>(static_cast<size_t>(block_pairs));
            ok = memory->values[s] != nullptr;
        }
    }
    if (ok) {
        if (plan.fused) {
            const int group = dcov::skewed_group_cells(plan.target);
            const size_t K = static_cast<size_t>(group);
            memory->pair_sums = heap_array<double>(static_cast<size_t>(scanned_pairs(p, min_gap)));
            const size_t groups = static_cast<size_t>(centred_groups(p, group));
            memory->a_rows = heap_array<double>(groups * static_cast<size_t>(p) * K);
            memory->skew = heap_array<double>(skew_cells(p, min_gap, group));
            memory->row = heap_array<double>(groups * K);
            memory->cells = heap_array<double>(K);
            ok = memory->pair_sums && memory->a_rows && memory->skew && memory->row &&
                 memory->cells;
        } else {
            memory->cells = heap_array<double>(kCellsPerCall);
            ok = memory->cells != nullptr;
        }
    }
    if (!ok) release(memory);
    return ok;
}


bool scan_fast(const double *x_block, const double *y_block, int n, int p, int min_gap,
               ScanPlan plan, const Outputs &out, double *v, int64_t *pairs) {
    ScanMemory memory;
    if (!acquire(x_block, y_block, n, p, min_gap, plan, &memory)) return false;
    const PreparedStatistic *dcov = &memory.statistic[0];
    const int total_cells = static_cast<int>(observation_pairs(n));
    if (plan.fused) {
        scan_fused(dcov, min_gap, memory.pair_sums, memory.a_rows, memory.skew, memory.row,
                   memory.cells, v);
    } else {
        for (int first = 0; first < total_cells; first += kCellsPerCall) {
            const int count = total_cells - first < kCellsPerCall ? total_cells - first : kCellsPerCall;
            dcov_cell_sums(dcov, min_gap, first, count, &memory.workspace[0], memory.cells);
            for (int c = 0; c < count; ++c) *v = *v + memory.cells[c] * memory.cells[c];
        }
    }
    const double divisor = dcov::unbiased_divisor(n);
    // The folds of ScanMemory's statistics (dcov, pearson, spearman, kendall)
    // from the caller's starting values.
    PairFolds folds[4] = {pair_folds_of(Statistic::dcov), pair_folds_of(Statistic::pearson),
                          pair_folds_of(Statistic::spearman), pair_folds_of(Statistic::kendall)};
    double *const sums[4] = {out.dcov_sum, out.pearson_sum, out.spearman_sum, out.kendall_sum};
    double *const maxima[4] = {nullptr, out.pearson_max, out.spearman_max, out.kendall_max};
    for (int s = 0; s < 4; ++s) {
        folds[s].sum_value = *sums[s];
        if (maxima[s]) folds[s].max_value = *maxima[s];
    }
    *pairs = 0;
    for (int i_begin = min_gap; i_begin < p; i_begin += plan.rows_per_block) {
        const PairBlock block{i_begin, i_begin + plan.rows_per_block < p ? i_begin + plan.rows_per_block : p,
                              min_gap};
        const int64_t count = pair_count(block);
        if (plan.fused) {
            const double *sums = memory.pair_sums + scanned_pairs(i_begin, min_gap);
            if (total_cells == 0)
                for (int64_t q = 0; q < count; ++q) memory.values[0][q] = 0.0 / divisor;
            else
                for (int64_t q = 0; q < count; ++q) memory.values[0][q] = sums[q] / divisor;
        } else {
            statistic_values(dcov, block, &memory.workspace[0], memory.values[0], nullptr);
        }
        for (int s = 1; s < 4; ++s)
            statistic_values(&memory.statistic[s], block, &memory.workspace[s], memory.values[s],
                             nullptr);
        for (int s = 0; s < 4; ++s) fold_block_values(memory.values[s], count, 0, &folds[s]);
        *pairs += count;
    }
    for (int s = 0; s < 4; ++s) {
        *sums[s] = folds[s].sum_value;
        if (maxima[s]) *maxima[s] = folds[s].max_value;
    }
    release(&memory);
    return true;
}

// The scan as defined: every scanned pair through the per-pair routines, the
// cell sums in a pair accumulator of n(n - 1)/2 cells from the host.  Only
// when malloc has failed; nothing from malloc is alive across its requests.
void scan_pair_by_pair(double **x_rows, double **y_rows, const int *n_ptr, int p, int min_gap,
                       const Outputs &out, double *v, int64_t *pairs) {
    const int n = *n_ptr;
    const int total_cells = static_cast<int>(observation_pairs(n));
    double *accumulator = static_cast<double *>(
        R_chk_calloc(static_cast<size_t>(total_cells > 0 ? total_cells : 0), sizeof(double)));
    *pairs = 0;
    for (int i = min_gap; i < p; ++i)
        for (int j = 0; j <= i - min_gap; ++j) {
            ++*pairs;
            double dcov;
            dCOV_new_m(x_rows[i], x_rows[j], n_ptr, &dcov, accumulator);
            fold_sum(&dcov, 1, false, out.dcov_sum);
            const double r = pearson(x_rows[i], x_rows[j], n_ptr);
            const double tau = kendall(y_rows[i], y_rows[j], n_ptr);
            const double rho = spearman(y_rows[i], y_rows[j], n_ptr);
            fold_sum(&r, 1, true, out.pearson_sum);
            fold_sum(&tau, 1, true, out.kendall_sum);
            fold_sum(&rho, 1, true, out.spearman_sum);
            fold_maximum(&r, 1, out.pearson_max);
            fold_maximum(&tau, 1, out.kendall_max);
            fold_maximum(&rho, 1, out.spearman_max);
        }
    for (int c = 0; c < total_cells; ++c) *v = *v + accumulator[c] * accumulator[c];
    R_chk_free(accumulator);
}

}  // namespace

ScanPlan scan_plan(int p, int min_gap) {
    // The fused loop keeps every scanned pair's sum, up to 64 MB of them, and
    // pays per row for filling and draining its group's lanes; below about
    // 400 pairs a row, the band's cell pass (its rows then in the first-level
    // cache) and Gram tiles cost less, as measured with tarnwick_scan_ratio.
    // Blocks of the fused plan are one group of Kendall's pair-bit rows.
    // Otherwise the pair sums come in bands of rows (about 4 MB each, never
    // more rows than there are).
    if (p - min_gap >= 400 && scanned_pairs(p, min_gap) <= (int64_t{1} << 23))
        return ScanPlan{kKendallGroupRows, true, best_target()};
    const int band_rows = 8 * dcov::band_blocks(p);
    return ScanPlan{band_rows < p ? band_rows : (p > 1 ? p : 1), false, best_target()};
}

void mutual_m_planned(const double *x_block, int m, const double *y_block, int n, int p,
                      ScanPlan plan, double *dcov_sum, double *variance_term, double *pearson_sum,
                      double *kendall_sum, double *spearman_sum, double *pearson_max,
                      double *kendall_max, double *spearman_max, int *pairs_scanned) {
    const int cells = static_cast<int>(observation_pairs(n));
    // Pair (i, j), j < i, is scanned when i - j >= m, that is i - j >= min_gap.
    const int min_gap = m <= 1 ? 1 : m;
    const bool any_pair = p >= 2 && min_gap <= p - 1;
    double **x_rows = alloc_matrix(p, n);
    double **y_rows = alloc_matrix(p, n);
    transform(x_block, x_rows, n, p);
    transform(y_block, y_rows, n, p);
    double v = *variance_term;
    *pairs_scanned = 0;
    if (!any_pair) {
        // Every cell stays +0 and adds +0 * +0 = +0: that changes only a -0
        // (to +0), and only on the first addition.
        if (cells > 0) v = v + 0.0;
    } else {
        const Outputs out{dcov_sum, pearson_sum, kendall_sum, spearman_sum,
                          pearson_max, kendall_max, spearman_max};
        int64_t pairs = 0;
        if (!scan_fast(x_block, y_block, n, p, min_gap, plan, out, &v, &pairs))
            scan_pair_by_pair(x_rows, y_rows, &n, p, min_gap, out, &v, &pairs);
        *pairs_scanned = static_cast<int>(pairs);
    }
    *variance_term = v / observation_pairs_as_double(n);
    free_matrix(x_rows, p);
    free_matrix(y_rows, p);
}

}  // namespace tarnwick

extern "C" {

void mutual_m(const double *x_block, const int *m_ptr, const double *y_block, const int *n_ptr,
              const int *p_ptr, double *dcov_sum, double *variance_term, double *pearson_sum,
              double *kendall_sum, double *spearman_sum, double *pearson_max,
              double *kendall_max, double *spearman_max, int *pairs_scanned) {
    const int m = *m_ptr, p = *p_ptr;
    tarnwick::mutual_m_planned(x_block, m, y_block, *n_ptr, p,
                               tarnwick::scan_plan(p, m <= 1 ? 1 : m), dcov_sum, variance_term,
                               pearson_sum, kendall_sum, spearman_sum, pearson_max, kendall_max,
                               spearman_max, pairs_scanned);
}

}  // extern "C"
