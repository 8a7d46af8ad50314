// Distance matrices, U-centring, and the unbiased squared distance covariance
//
//   dCov^2_n(x, y) = (1 / (n (n - 3))) sum_{k != l} A_kl B_kl
//                  = (1 / D) sum_{k > l} A_kl B_kl,   D = n (n - 3) / 2,
//
// where A and B are the U-centred distance matrices of x and y.
//
// The two-vector routines never build a matrix.  Every cell they sum is a pure
// function of the vector: the distance of observations k > l is
// sqrt((x[k] - x[l])^2), and the U-centred entry is
//
//   A_kl = ((d_kl - m[l]) - m[k]) + G,   l < k,
//
// with m[i] = r_i / (n - 2) and G = T / ((n - 1)(n - 2)), r_i the sum of row i
// of the distance matrix in column order and T the sum of the r_i in row
// order.  Recomputing those values from the vector and its row means gives
// the bits of the matrix form with O(n) working memory.
#include <math.h>
#include <stdlib.h>

#include "kernels/bit_exact.h"
#include "kernels/dcov_centred_sums.h"
#include "kernels/pair_counts.h"
#include "routines/distance_covariance.h"
#include "routines/host_allocator.h"
#include "engine/pair_statistics.h"
#include "routines/tarnwick.h"

namespace {

double *doubles(size_t count) { return static_cast<double *>(R_chk_calloc(count, sizeof(double))); }

// Both vectors' row means and grand-mean terms, as dCOV_new and dCOV_new_m
// take them; the three buffers come from the host and go back by release.
// Requires n >= 2.
struct CentredPair {
    tarnwick::dcov::Centring a, b;
    bool plain;  // fabs gives every distance of both vectors
    tarnwick::Target target;
    double *row_means_x, *row_means_y, *scratch;
};

CentredPair centre_pair(const double *x, const double *y, int n) {
    const tarnwick::Target target = tarnwick::best_target();
    double *mx = doubles(static_cast<size_t>(n));
    double *my = doubles(static_cast<size_t>(n));
    double *scratch = doubles(static_cast<size_t>(tarnwick::dcov::row_scratch_size(n)));
    const bool plain_x = tarnwick::dcov::distances_are_plain(x, n);
    const bool plain_y = tarnwick::dcov::distances_are_plain(y, n);
    const tarnwick::dcov::Centring a{x, mx, tarnwick::dcov::row_means(x, n, plain_x, mx, scratch, target)};
    const tarnwick::dcov::Centring b{y, my, tarnwick::dcov::row_means(y, n, plain_y, my, scratch, target)};
    return CentredPair{a, b, plain_x && plain_y, target, mx, my, scratch};
}

void release(CentredPair &pair) {
    R_chk_free(pair.row_means_x);
    R_chk_free(pair.row_means_y);
    R_chk_free(pair.scratch);
}

}  // namespace

extern "C" {

void Euclidean_distance(const double *x, double **d, int n, int q) {
    if (n <= 1) return;
    for (int i = 1; i < n; ++i) {
        d[i][i] = 0.0;
        for (int j = 0; j < i; ++j) {
            double s = 0.0;
            for (int k = 0; k < q; ++k) {
                const double diff = x[i * q + k] - x[j * q + k];
                s = s + diff * diff;
            }
            const double distance = sqrt(s);
            d[j][i] = distance;
            d[i][j] = distance;
        }
    }
}

// U-centres d into a from its upper triangle; the row means come from whole
// rows, so a non-symmetric d still gives a symmetric a.
double Akl(double **d, double **a, int n) {
    double *row_means =
        static_cast<double *>(R_chk_calloc(static_cast<size_t>(n), sizeof(double)));
    if (n <= 0) {
        const double g = 0.0 / static_cast<double>((n - 1) * (n - 2));
        R_chk_free(row_means);
        return g;
    }
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
        double row_sum = 0.0;
        for (int j = 0; j < n; ++j) row_sum = row_sum + d[i][j];
        total = total + row_sum;
        row_means[i] = row_sum / static_cast<double>(n - 2);
    }
    const double g = total / static_cast<double>((n - 1) * (n - 2));
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) {
            const double v = ((d[i][j] - row_means[i]) - row_means[j]) + g;
            a[i][j] = v;
            a[j][i] = v;
        }
    for (int i = 0; i < n; ++i) a[i][i] = 0.0;
    R_chk_free(row_means);
    return g;
}

void dCOV_new(const double *x, const double *y, const int *n_ptr, double *dcov,
              double *variance_product) {
    const int n = *n_ptr;
    const double divisor = tarnwick::dcov::unbiased_divisor(n);
    if (n <= 1) {  // no cells: the three sums stay +0
        *dcov = 0.0 / divisor;
        *variance_product = (0.0 / divisor) * (0.0 / divisor);
        return;
    }
    CentredPair pair = centre_pair(x, y, n);
    double s_ab, s_aa, s_bb;
    tarnwick::dcov::sums_of_two(pair.a, pair.b, n, pair.plain, &s_ab, &s_aa, &s_bb, pair.target);
    release(pair);
    *dcov = s_ab / divisor;
    *variance_product = (s_aa / divisor) * (s_bb / divisor);
}

void dCOV_new_m(const double *x, const double *y, const int *n_ptr, double *dcov,
                double *pair_accumulator) {
    const int n = *n_ptr;
    const double divisor = tarnwick::dcov::unbiased_divisor(n);
    if (n <= 1) {  // no cells
        *dcov = 0.0 / divisor;
        return;
    }
    CentredPair pair = centre_pair(x, y, n);
    const double s_ab =
        tarnwick::dcov::accumulate_two(pair.a, pair.b, n, pair.plain, pair_accumulator, pair.target);
    release(pair);
    *dcov = s_ab / divisor;
}

void dcov_l2(const double *block, const int *n_ptr, const int *p_ptr, double *dcov_sum,
             double *variance_product_sum) {
    // Bands of about 4 MB of pair sums, never more rows than there are.
    const int p = *p_ptr, band_rows = 8 * tarnwick::dcov::band_blocks(p);
    tarnwick::dcov_l2_blocked(block, *n_ptr, p, band_rows < p ? band_rows : (p > 1 ? p : 1),
                              tarnwick::best_target(), dcov_sum, variance_product_sum);
}

}  // extern "C"

namespace tarnwick {

// The pair sums of the engine's preparation, a block of rows_per_block rows
// at a time: per block the Gram pass advances S_ij for the block's rows i and
// every j <= i (the diagonal S_ii, each variable's own sum, comes with it),
// and S_ij / D and (S_ii / D)(S_jj / D) are dCOV_new's outputs for the pair;
// S_jj of a row before the block was kept from its own block.  Blocks run in
// row order and each output takes the pairs in pair order, whatever the
// block size.  (The engine's statistic_values gives the same values, but
// its variance products take S_vv from a pass of its own over every cell:
// a fifth more time for tens of variables.)  Working memory besides the
// variable rows (from malloc, none from the host): the preparation (3 P n
// doubles and the rows, P = p rounded up to 8), one block's pair sums, one
// chunk of centred entries (240 P) and O(p).  When malloc fails, the pairs
// go through dCOV_new.
void dcov_l2_blocked(const double *block, int n, int p, int rows_per_block, Target target,
                     double *dcov_sum, double *variance_product_sum) {
    double **rows = alloc_matrix(p, n);
    transform(block, rows, n, p);
    if (p >= 2) {
        PreparedStatistic prepared;
        StatisticWorkspace workspace = {};
        double *diagonal = nullptr, *values = nullptr, *products = nullptr;
        bool fast = statistic_prepare_values(Statistic::dcov, block, n, p, &prepared, target);
        if (fast) {
            diagonal = heap_array<double>(static_cast<size_t>(p));
            values = heap_array<double>(static_cast<size_t>(p));
            products = heap_array<double>(static_cast<size_t>(p));
            fast = diagonal && values && products &&
                   workspace_acquire(&prepared, rows_per_block, &workspace);
        }
        if (fast) {
            const int cells = static_cast<int>(observation_pairs(n));
            const double divisor = dcov::unbiased_divisor(n);
            const size_t stride = static_cast<size_t>(prepared.panels.panels) * 4;
            for (int i_begin = 0; i_begin < p; i_begin += rows_per_block) {
                const int i_end = i_begin + rows_per_block < p ? i_begin + rows_per_block : p;
                const int block_begin = i_begin / 8, block_end = (i_end + 7) / 8;
                const double *gram = workspace.band_gram;
                if (cells > 0) {
                    dcov::gram_band_pass(prepared.panels, cells, 0, block_begin, block_end,
                                         static_cast<size_t>(8 * (block_end - block_begin)) * stride,
                                         workspace.chunk, workspace.band_gram, target);
                    for (int i = i_begin; i < i_end; ++i)
                        diagonal[i] = gram[static_cast<size_t>(i - 8 * block_begin) * stride +
                                           static_cast<size_t>(i)];
                }
                for (int i = i_begin > 1 ? i_begin : 1; i < i_end; ++i) {
                    const double *gram_i =
                        cells > 0 ? gram + static_cast<size_t>(i - 8 * block_begin) * stride
                                  : nullptr;
                    for (int j = 0; j < i; ++j) {
                        values[j] = (cells > 0 ? gram_i[j] : 0.0) / divisor;
                        products[j] = (diagonal[i] / divisor) * (diagonal[j] / divisor);
                    }
                    fold_sum(values, i, false, dcov_sum);
                    fold_sum(products, i, false, variance_product_sum);
                }
            }
        }
        workspace_release(&workspace);
        free(diagonal);
        free(values);
        free(products);
        statistic_release(&prepared);
        if (!fast)
            for (int i = 1; i < p; ++i)
                for (int j = 0; j < i; ++j) {
                    double dcov, variance_product;
                    dCOV_new(rows[i], rows[j], &n, &dcov, &variance_product);
                    fold_sum(&dcov, 1, false, dcov_sum);
                    fold_sum(&variance_product, 1, false, variance_product_sum);
                }
    }
    free_matrix(rows, p);
}

}  // namespace tarnwick
