// The banded joint scan: over every pair of variables (i, j) with i - j >= m,
// the unbiased squared distance covariance and the squared Pearson, Kendall
// and Spearman coefficients, folded into sums and running maxima, and the
// variance term of the distance-covariance sum,
//
//   V = (V_caller + sum_c C_c^2) / (n (n - 1) / 2),
//
// where C_c adds, over the scanned pairs in pair order, the product A_kl B_kl
// of observation pair c = k(k-1)/2 + l.
#include <stddef.h>

#include "bit_exact.h"
#include "correlation_kernels.h"
#include "dcov_centred_sums.h"
#include "host_allocator.h"
#include "tarnwick.h"

namespace {

inline void fold_maximum(double *maximum, double square) {
    if (*maximum <= square) *maximum = square;
}

double *doubles(size_t count) { return static_cast<double *>(R_chk_calloc(count, sizeof(double))); }

// Coefficient rows per call of the Pearson and Spearman kernels.
constexpr int kRowsPerBlock = 12;

}  // namespace

extern "C" {

// One pass over the observation pairs (cells) serves every scanned pair of
// variables.  Per chunk of cells, the centred entries of all variables of
// the first block are formed once; the Gram kernel advances each scanned
// pair's running S_ij (its dCOV_new_m sum) in cell order, and the cell kernel
// adds, for each cell of the chunk, the scanned pairs' products in pair
// order, exactly the accumulator cell of the straightforward scan.  Each
// finished cell is squared into the variance term in index order.  So the
// n(n - 1)/2-cell accumulator is never held whole: memory is bounded by the
// variable rows (2 p n), row means and panel copy (3 P n, P = p rounded up to
// 8), the pair sums (P^2) and one chunk (about 480 P doubles), whatever n.
void mutual_m(const double *x_block, const int *m_ptr, const double *y_block,
              const int *n_ptr, const int *p_ptr, double *dcov_sum,
              double *variance_term, double *pearson_sum, double *kendall_sum,
              double *spearman_sum, double *pearson_max, double *kendall_max,
              double *spearman_max, int *pairs_scanned) {
    const int n = *n_ptr;
    const int p = *p_ptr;
    const int m = *m_ptr;
    const int cells = n * (n - 1) / 2;
    // Pair (i, j), j < i, is scanned when i - j >= m, that is i - j >= min_gap.
    const int min_gap = m <= 1 ? 1 : m;
    const bool any_pair = p >= 2 && min_gap <= p - 1;
    double **x_rows = alloc_matrix(p, n);
    double **y_rows = alloc_matrix(p, n);
    transform(x_block, x_rows, n, p);
    transform(y_block, y_rows, n, p);
    const bool avx2 = dcov::use_avx2();
    const int stride = dcov::panel_count(p) * 4;
    double *gram = any_pair ? doubles(static_cast<size_t>(stride) * static_cast<size_t>(stride))
                            : nullptr;

    double v = *variance_term;
    if (any_pair && cells > 0) {
        const size_t row_values = static_cast<size_t>(p) * static_cast<size_t>(n);
        dcov::VariableCentring each{doubles(row_values), doubles(static_cast<size_t>(p)),
                                    static_cast<int *>(R_chk_calloc(static_cast<size_t>(p), 4))};
        dcov::Panels panels = dcov::prepare_panels(x_rows, n, p, avx2, &each);
        double *chunk = doubles(static_cast<size_t>(stride) * dcov::kChunkCells);
        double *row_chunk = doubles(static_cast<size_t>(p) * dcov::kChunkCells);
        double *accumulator = doubles(dcov::kChunkCells);
        dcov::CellCursor cursor{1, 0};
        for (int first = 0; first < cells; first += dcov::kChunkCells) {
            const int count =
                cells - first < dcov::kChunkCells ? cells - first : dcov::kChunkCells;
            dcov::centre_chunk_panels(panels, cursor, count, chunk, avx2);
            dcov::advance_gram(panels, chunk, count, min_gap, gram, avx2);
            for (int u = 0; u < p; ++u)
                dcov::centre_chunk_row(x_rows[u], each.row_means + static_cast<size_t>(u) * static_cast<size_t>(n),
                                       each.grand_mean[u], each.plain[u] != 0, cursor, count,
                                       row_chunk + static_cast<size_t>(u) * dcov::kChunkCells,
                                       avx2);
            dcov::accumulate_cells(row_chunk, dcov::kChunkCells, p, count, min_gap,
                                   accumulator, avx2);
            for (int c = 0; c < count; ++c) v = v + accumulator[c] * accumulator[c];
            cursor = dcov::advance(cursor, count);
        }
        R_chk_free(accumulator);
        R_chk_free(row_chunk);
        R_chk_free(chunk);
        dcov::release_panels(panels);
        R_chk_free(each.row_means);
        R_chk_free(each.grand_mean);
        R_chk_free(each.plain);
    } else if (cells > 0) {
        // Every cell stays +0 and adds +0 * +0 = +0: that changes only a -0
        // (to +0), and only on the first addition.
        v = v + 0.0;
    }

    *pairs_scanned = 0;
    if (any_pair) {
        // The correlation kernels take their memory from malloc; the host's
        // requests are all made before them and nothing is asked of the host
        // until they are released.  A kernel that cannot prepare leaves its
        // statistic to the per-pair routine, with the same bits.
        const size_t up = static_cast<size_t>(p);
        double *pearson_block = doubles(kRowsPerBlock * up);
        double *spearman_block = doubles(kRowsPerBlock * up);
        double *tau_row = doubles(up);
        tarnwick::PearsonPrepared deviations;
        tarnwick::VariablePanels ranks;
        tarnwick::KendallPrepared orders;
        const bool fast_pearson = n >= 1 && tarnwick::pearson_prepare(x_block, n, p, &deviations);
        const bool fast_spearman = n >= 1 && tarnwick::spearman_prepare(y_block, n, p, &ranks);
        const bool fast_kendall =
            n >= 2 && n <= tarnwick::kKendallExactScoreLimit &&
            tarnwick::kendall_prepare(y_rows, n, p, tarnwick::KendallMethod::automatic, &orders);
        const double divisor = dcov::unbiased_divisor(n);
        for (int i_first = min_gap; i_first < p; i_first += kRowsPerBlock) {
            const int rows = p - i_first < kRowsPerBlock ? p - i_first : kRowsPerBlock;
            const int j_end = i_first + rows - min_gap;  // the last row's pairs
            if (fast_pearson)
                tarnwick::pearson_rows(&deviations, i_first, rows, j_end, pearson_block, p);
            if (fast_spearman)
                tarnwick::spearman_rows(&ranks, i_first, rows, j_end, spearman_block, p);
            for (int row = 0; row < rows; ++row) {
                const int i = i_first + row;
                const int last = i - min_gap;
                if (fast_kendall) tarnwick::kendall_row(&orders, i, last + 1, tau_row);
                const double *gram_i = gram + static_cast<size_t>(i) * static_cast<size_t>(stride);
                const double *pearson_i = pearson_block + static_cast<size_t>(row) * up;
                const double *spearman_i = spearman_block + static_cast<size_t>(row) * up;
                for (int j = 0; j <= last; ++j) {
                    *pairs_scanned = *pairs_scanned + 1;
                    const double dcov = gram_i[j] / divisor;
                    *dcov_sum = *dcov_sum + dcov;
                    const double r =
                        fast_pearson ? pearson_i[j] : pearson(x_rows[i], x_rows[j], n_ptr);
                    const double tau =
                        fast_kendall ? tau_row[j] : kendall(y_rows[i], y_rows[j], n_ptr);
                    const double rho =
                        fast_spearman ? spearman_i[j] : spearman(y_rows[i], y_rows[j], n_ptr);
                    const double pearson_square = r * r;
                    const double kendall_square = tau * tau;
                    const double spearman_square = rho * rho;
                    *pearson_sum = *pearson_sum + pearson_square;
                    *kendall_sum = *kendall_sum + kendall_square;
                    *spearman_sum = *spearman_sum + spearman_square;
                    fold_maximum(pearson_max, pearson_square);
                    fold_maximum(kendall_max, kendall_square);
                    fold_maximum(spearman_max, spearman_square);
                }
            }
        }
        if (fast_pearson) tarnwick::pearson_release(&deviations);
        if (fast_spearman) tarnwick::spearman_release(&ranks);
        if (fast_kendall) tarnwick::kendall_release(&orders);
        R_chk_free(pearson_block);
        R_chk_free(spearman_block);
        R_chk_free(tau_row);
        R_chk_free(gram);
    }
    *variance_term =
        v / (static_cast<double>(n) * static_cast<double>(n - 1) * 0.5);
    free_matrix(x_rows, p);
    free_matrix(y_rows, p);
}

}  // extern "C"
