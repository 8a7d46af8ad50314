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

#include "bit_exact.h"
#include "dcov_centred_sums.h"
#include "host_allocator.h"
#include "tarnwick.h"

namespace {

double *doubles(size_t count) { return static_cast<double *>(R_chk_calloc(count, sizeof(double))); }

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
    const double divisor = dcov::unbiased_divisor(n);
    if (n <= 1) {  // no cells: the three sums stay +0
        *dcov = 0.0 / divisor;
        *variance_product = (0.0 / divisor) * (0.0 / divisor);
        return;
    }
    const bool avx2 = dcov::use_avx2();
    double *mx = doubles(static_cast<size_t>(n));
    double *my = doubles(static_cast<size_t>(n));
    double *scratch = doubles(static_cast<size_t>(dcov::row_scratch_size(n)));
    const bool plain_x = dcov::distances_are_plain(x, n);
    const bool plain_y = dcov::distances_are_plain(y, n);
    const dcov::Centring a{x, mx, dcov::row_means(x, n, plain_x, mx, scratch, avx2)};
    const dcov::Centring b{y, my, dcov::row_means(y, n, plain_y, my, scratch, avx2)};
    double s_ab, s_aa, s_bb;
    dcov::sums_of_two(a, b, n, plain_x && plain_y, &s_ab, &s_aa, &s_bb, avx2);
    R_chk_free(mx);
    R_chk_free(my);
    R_chk_free(scratch);
    *dcov = s_ab / divisor;
    *variance_product = (s_aa / divisor) * (s_bb / divisor);
}

void dCOV_new_m(const double *x, const double *y, const int *n_ptr, double *dcov,
                double *pair_accumulator) {
    const int n = *n_ptr;
    const double divisor = dcov::unbiased_divisor(n);
    if (n <= 1) {  // no cells
        *dcov = 0.0 / divisor;
        return;
    }
    const bool avx2 = dcov::use_avx2();
    double *mx = doubles(static_cast<size_t>(n));
    double *my = doubles(static_cast<size_t>(n));
    double *scratch = doubles(static_cast<size_t>(dcov::row_scratch_size(n)));
    const bool plain_x = dcov::distances_are_plain(x, n);
    const bool plain_y = dcov::distances_are_plain(y, n);
    const dcov::Centring a{x, mx, dcov::row_means(x, n, plain_x, mx, scratch, avx2)};
    const dcov::Centring b{y, my, dcov::row_means(y, n, plain_y, my, scratch, avx2)};
    const double s_ab =
        dcov::accumulate_two(a, b, n, plain_x && plain_y, pair_accumulator, avx2);
    R_chk_free(mx);
    R_chk_free(my);
    R_chk_free(scratch);
    *dcov = s_ab / divisor;
}

// Every pair's sums come from one pass over the cells: per chunk of cells the
// centred entries of all variables are formed once, and the Gram kernel
// advances S_ij for all pairs j <= i together (the diagonal S_ii is each
// variable's own S_AA).  Each S_ij still adds its products in cell order, so
// S_ij / D and (S_ii / D)(S_jj / D) are dCOV_new's outputs for the pair, and
// they are added onto the outputs in pair order.
//
// Working memory besides the variable rows: the panel copy and row means
// (2 P n doubles, P = p rounded up to 8), the Gram sums (P^2), one chunk of
// centred entries (240 P) and O(n) scratch.
void dcov_l2(const double *block, const int *n_ptr, const int *p_ptr, double *dcov_sum,
             double *variance_product_sum) {
    const int n = *n_ptr;
    const int p = *p_ptr;
    double **rows = alloc_matrix(p, n);
    transform(block, rows, n, p);
    if (p >= 2) {
        const bool avx2 = dcov::use_avx2();
        const int stride = dcov::panel_count(p) * 4;
        double *gram = doubles(static_cast<size_t>(stride) * static_cast<size_t>(stride));
        const int cells = n * (n - 1) / 2;
        if (cells > 0) {
            dcov::Panels panels = dcov::prepare_panels(rows, n, p, avx2, nullptr);
            double *chunk = doubles(static_cast<size_t>(stride) * dcov::kChunkCells);
            dcov::CellCursor cursor{1, 0};
            for (int first = 0; first < cells; first += dcov::kChunkCells) {
                const int count =
                    cells - first < dcov::kChunkCells ? cells - first : dcov::kChunkCells;
                dcov::centre_chunk_panels(panels, cursor, count, chunk, avx2);
                dcov::advance_gram(panels, chunk, count, 0, gram, avx2);
                cursor = dcov::advance(cursor, count);
            }
            R_chk_free(chunk);
            dcov::release_panels(panels);
        }
        const double divisor = dcov::unbiased_divisor(n);
        for (int i = 1; i < p; ++i)
            for (int j = 0; j < i; ++j) {
                const double *gram_i = gram + static_cast<size_t>(i) * static_cast<size_t>(stride);
                const double *gram_j = gram + static_cast<size_t>(j) * static_cast<size_t>(stride);
                const double dcov = gram_i[j] / divisor;
                const double variance_product = (gram_i[i] / divisor) * (gram_j[j] / divisor);
                *dcov_sum = *dcov_sum + dcov;
                *variance_product_sum = *variance_product_sum + variance_product;
            }
        R_chk_free(gram);
    }
    free_matrix(rows, p);
}

}  // extern "C"
