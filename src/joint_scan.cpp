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
#include <stdint.h>
#include <stdlib.h>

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

void mutual_m(const double *x_block, const int *m_ptr, const double *y_block,
              const int *n_ptr, const int *p_ptr, double *dcov_sum,
              double *variance_term, double *pearson_sum, double *kendall_sum,
              double *spearman_sum, double *pearson_max, double *kendall_max,
              double *spearman_max, int *pairs_scanned) {
    dcov::mutual_m_in_bands(x_block, *m_ptr, y_block, *n_ptr, *p_ptr,
                            dcov::band_blocks(*p_ptr), dcov_sum, variance_term, pearson_sum,
                            kendall_sum, spearman_sum, pearson_max, kendall_max,
                            spearman_max, pairs_scanned);
}

}  // extern "C"

// Passes over the observation pairs (cells) serve every scanned pair of
// variables.  The scanned pairs are taken in bands of rows i, in row order.
// Per band and per chunk of cells, the centred entries of the variables the
// band reaches are formed, and the Gram kernel advances each of the band's
// scanned pairs' running S_ij (its dCOV_new_m sum) in cell order; after the
// band's last chunk its pairs are folded into the outputs in pair order.  As
// the bands follow one another in row order, every output takes its terms in
// the pair order of the straightforward scan.
//
// The accumulator cells are the other sum: cell c adds, over all scanned
// pairs in pair order, A_i[c] A_j[c].  Nothing in it depends on S_ij, so one
// pass of its own over the cells runs the cell kernel: per chunk, the
// scanned pairs' products of each cell in pair order, exactly that cell of
// the straightforward accumulator, and each finished cell squared into the
// variance term in index order.  Neither the n(n - 1)/2-cell accumulator nor
// all p^2 pair sums is ever held whole: memory is bounded by the variable
// rows (2 p n), row means and panel copy (3 P n, P = p rounded up to 8), one
// band's sums (8 band_blocks P), one chunk (about 480 P doubles) and
// 36 p for the correlation rows, whatever n.
void dcov::mutual_m_in_bands(const double *x_block, int m, const double *y_block, int n,
                             int p, int band_blocks, double *dcov_sum, double *variance_term,
                             double *pearson_sum, double *kendall_sum, double *spearman_sum,
                             double *pearson_max, double *kendall_max, double *spearman_max,
                             int *pairs_scanned) {
    const int cells = n * (n - 1) / 2;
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
        const bool avx2 = use_avx2();
        const BandLayout layout = band_layout(p, band_blocks);
        const int stride = layout.stride, blocks_total = layout.blocks_total;
        const int band = layout.band;
        const size_t band_size = layout.band_size;
        double *band_gram = doubles(band_size);
        const size_t row_values = static_cast<size_t>(p) * static_cast<size_t>(n);
        VariableCentring each = {};
        Panels panels = {};
        double *chunk = nullptr, *row_chunk = nullptr, *accumulator = nullptr;
        if (cells > 0) {
            each = VariableCentring{doubles(row_values), doubles(static_cast<size_t>(p)),
                                    static_cast<int *>(R_chk_calloc(static_cast<size_t>(p), 4))};
            prepare_panels(x_rows, n, p, avx2, &each, Memory::host, &panels);
            chunk = doubles(static_cast<size_t>(stride) * kChunkCells);
            row_chunk = doubles(static_cast<size_t>(p) * kChunkCells);
            accumulator = doubles(kChunkCells);
        }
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
        uint32_t *kendall_scratch =
            static_cast<uint32_t *>(malloc(tarnwick::kendall_scratch_words(n) * 4 + 4));
        const bool fast_kendall =
            n >= 2 && n <= tarnwick::kKendallExactScoreLimit && kendall_scratch != nullptr &&
            tarnwick::kendall_prepare(y_rows, n, p, tarnwick::KendallMethod::automatic, &orders);
        // The accumulator cells, chunk by chunk: each finished cell is squared
        // into the variance term in index order.
        CellCursor cursor{1, 0};
        for (int first = 0; first < cells; first += kChunkCells) {
            const int count = cells - first < kChunkCells ? cells - first : kChunkCells;
            for (int u = 0; u < p; ++u)
                centre_chunk_row(x_rows[u],
                                 each.row_means + static_cast<size_t>(u) * static_cast<size_t>(n),
                                 each.grand_mean[u], each.plain[u] != 0, cursor, count,
                                 row_chunk + static_cast<size_t>(u) * kChunkCells, avx2);
            accumulate_cells(row_chunk, kChunkCells, p, count, min_gap, accumulator, avx2);
            for (int c = 0; c < count; ++c) v = v + accumulator[c] * accumulator[c];
            cursor = advance(cursor, count);
        }
        const double divisor = unbiased_divisor(n);
        for (int block_begin = 0; block_begin < blocks_total; block_begin += band) {
            const int block_end =
                block_begin + band < blocks_total ? block_begin + band : blocks_total;
            const int i_begin = 8 * block_begin;
            const int i_end = 8 * block_end < p ? 8 * block_end : p;
            if (i_end - 1 < min_gap) continue;  // the band holds no scanned pair
            gram_band_pass(panels, cells, min_gap, block_begin, block_end, band_size, chunk,
                           band_gram, avx2);
            const int i_first_scanned = i_begin > min_gap ? i_begin : min_gap;
            for (int i_first = i_first_scanned; i_first < i_end; i_first += kRowsPerBlock) {
                const int rows = i_end - i_first < kRowsPerBlock ? i_end - i_first : kRowsPerBlock;
                const int j_end = i_first + rows - min_gap;  // the last row's pairs
                if (fast_pearson)
                    tarnwick::pearson_rows(&deviations, i_first, rows, j_end, pearson_block, p);
                if (fast_spearman)
                    tarnwick::spearman_rows(&ranks, i_first, rows, j_end, spearman_block, p);
                for (int row = 0; row < rows; ++row) {
                    const int i = i_first + row;
                    const int last = i - min_gap;
                    if (fast_kendall) tarnwick::kendall_row(&orders, i, last + 1, tau_row, kendall_scratch);
                    const double *gram_i = band_gram + static_cast<size_t>(i - i_begin) *
                                                           static_cast<size_t>(stride);
                    const double *pearson_i = pearson_block + static_cast<size_t>(row) * up;
                    const double *spearman_i = spearman_block + static_cast<size_t>(row) * up;
                    for (int j = 0; j <= last; ++j) {
                        *pairs_scanned = *pairs_scanned + 1;
                        const double dcov = gram_i[j] / divisor;
                        *dcov_sum = *dcov_sum + dcov;
                        const double r = fast_pearson ? pearson_i[j]
                                                      : pearson(x_rows[i], x_rows[j], &n);
                        const double tau = fast_kendall ? tau_row[j]
                                                        : kendall(y_rows[i], y_rows[j], &n);
                        const double rho = fast_spearman ? spearman_i[j]
                                                         : spearman(y_rows[i], y_rows[j], &n);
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
        }
        if (fast_pearson) tarnwick::pearson_release(&deviations);
        if (fast_spearman) tarnwick::spearman_release(&ranks);
        if (fast_kendall) tarnwick::kendall_release(&orders);
        free(kendall_scratch);
        R_chk_free(pearson_block);
        R_chk_free(spearman_block);
        R_chk_free(tau_row);
        if (cells > 0) {
            R_chk_free(accumulator);
            R_chk_free(row_chunk);
            R_chk_free(chunk);
            release_panels(panels);
            R_chk_free(each.row_means);
            R_chk_free(each.grand_mean);
            R_chk_free(each.plain);
        }
        R_chk_free(band_gram);
    }
    *variance_term =
        v / (static_cast<double>(n) * static_cast<double>(n - 1) * 0.5);
    free_matrix(x_rows, p);
    free_matrix(y_rows, p);
}
