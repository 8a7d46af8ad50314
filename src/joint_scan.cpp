// The banded joint scan: over every pair of variables (i, j) with i - j >= m,
// the unbiased squared distance covariance and the squared Pearson, Kendall
// and Spearman coefficients, folded into sums and running maxima, and the
// variance term of the distance-covariance sum,
//
//   V = (V_caller + sum_c C_c^2) / (n (n - 1) / 2),
//
// where C_c adds, over the scanned pairs in pair order, the product A_kl B_kl
// of observation pair c = k(k-1)/2 + l.
#include "bit_exact.h"
#include "host_allocator.h"
#include "tarnwick.h"

namespace {

inline void fold_maximum(double *maximum, double square) {
    if (*maximum <= square) *maximum = square;
}

}  // namespace

extern "C" {

void mutual_m(const double *x_block, const int *m_ptr, const double *y_block,
              const int *n_ptr, const int *p_ptr, double *dcov_sum,
              double *variance_term, double *pearson_sum, double *kendall_sum,
              double *spearman_sum, double *pearson_max, double *kendall_max,
              double *spearman_max, int *pairs_scanned) {
    const int n = *n_ptr;
    const int p = *p_ptr;
    const int m = *m_ptr;
    const int cells = n * (n - 1) / 2;
    double **x_rows = alloc_matrix(p, n);
    double **y_rows = alloc_matrix(p, n);
    double *accumulator = static_cast<double *>(
        R_chk_calloc(static_cast<size_t>(cells), sizeof(double)));
    transform(x_block, x_rows, n, p);
    transform(y_block, y_rows, n, p);
    *pairs_scanned = 0;
    const double big_n = static_cast<double>(n);
    for (int i = 1; i < p; ++i)
        for (int j = 0; j < i; ++j) {
            if (i - j < m) continue;
            *pairs_scanned = *pairs_scanned + 1;
            double dcov = 0.0;
            dCOV_new_m(x_rows[i], x_rows[j], n_ptr, &dcov, accumulator);
            *dcov_sum = *dcov_sum + dcov;
            const double r = pearson(x_rows[i], x_rows[j], n_ptr);
            const double tau = kendall(y_rows[i], y_rows[j], n_ptr);
            double s = 0.0;
            for (int k = 0; k < n; ++k) {
                const double d = y_rows[i][k] - y_rows[j][k];
                s = s + d * d;
            }
            const double rho =
                1.0 - ((6.0 * s) / big_n) / (big_n * big_n - 1.0);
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
    double v = *variance_term;
    for (int c = 0; c < cells; ++c) v = v + accumulator[c] * accumulator[c];
    *variance_term =
        v / (static_cast<double>(n) * static_cast<double>(n - 1) * 0.5);
    free_matrix(x_rows, p);
    free_matrix(y_rows, p);
    R_chk_free(accumulator);
}

}  // extern "C"
