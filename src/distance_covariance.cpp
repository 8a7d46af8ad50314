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
#include "host_allocator.h"
#include "tarnwick.h"

namespace {

// (a - b)^2 equals (b - a)^2 exactly, so one formula serves both triangles.
inline double distance_1d(double a, double b) {
    const double d = a - b;
    return sqrt(d * d);
}

// Row means of the distance matrix of x, and the grand-mean term G.  Row i
// adds its cells in column order from +0; the zero diagonal is skipped, which
// cannot change a running sum of non-negative (or NaN) distances that starts
// at +0.  Requires n >= 1.
double row_means_1d(const double *x, int n, double *row_means) {
    const double n_minus_2 = static_cast<double>(n - 2);
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
        double row_sum = 0.0;
        for (int j = 0; j < n; ++j)
            if (j != i) row_sum = row_sum + distance_1d(x[i], x[j]);
        total = total + row_sum;
        row_means[i] = row_sum / n_minus_2;
    }
    return total / static_cast<double>((n - 1) * (n - 2));
}

inline double centred_entry(const double *x, const double *row_means,
                            double grand_mean_term, int k, int l) {
    return ((distance_1d(x[k], x[l]) - row_means[l]) - row_means[k]) +
           grand_mean_term;
}

// D = n (n - 3) / 2, formed as the product of n and n - 3 in double,
// truncated to a 32-bit integer and halved in integer arithmetic.
double dcov_divisor(int n) {
    const double product = static_cast<double>(n) * static_cast<double>(n - 3);
    return static_cast<double>(static_cast<int>(product) / 2);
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
    const double divisor = dcov_divisor(n);
    if (n <= 0) {
        *dcov = 0.0 / divisor;
        *variance_product = (0.0 / divisor) * (0.0 / divisor);
        return;
    }
    double *mx = static_cast<double *>(R_chk_calloc(static_cast<size_t>(n), sizeof(double)));
    double *my = static_cast<double *>(R_chk_calloc(static_cast<size_t>(n), sizeof(double)));
    const double gx = row_means_1d(x, n, mx);
    const double gy = row_means_1d(y, n, my);
    double s_ab = 0.0, s_aa = 0.0, s_bb = 0.0;
    for (int k = 1; k < n; ++k)
        for (int l = 0; l < k; ++l) {
            const double a = centred_entry(x, mx, gx, k, l);
            const double b = centred_entry(y, my, gy, k, l);
            s_ab = s_ab + a * b;
            s_aa = s_aa + a * a;
            s_bb = s_bb + b * b;
        }
    R_chk_free(mx);
    R_chk_free(my);
    *dcov = s_ab / divisor;
    *variance_product = (s_aa / divisor) * (s_bb / divisor);
}

void dCOV_new_m(const double *x, const double *y, const int *n_ptr,
                double *dcov, double *pair_accumulator) {
    const int n = *n_ptr;
    const double divisor = dcov_divisor(n);
    if (n <= 0) {
        *dcov = 0.0 / divisor;
        return;
    }
    double *mx = static_cast<double *>(R_chk_calloc(static_cast<size_t>(n), sizeof(double)));
    double *my = static_cast<double *>(R_chk_calloc(static_cast<size_t>(n), sizeof(double)));
    const double gx = row_means_1d(x, n, mx);
    const double gy = row_means_1d(y, n, my);
    double s_ab = 0.0;
    double *cell = pair_accumulator;  // packed index k(k-1)/2 + l, met in order
    for (int k = 1; k < n; ++k)
        for (int l = 0; l < k; ++l) {
            const double product = centred_entry(x, mx, gx, k, l) *
                                   centred_entry(y, my, gy, k, l);
            *cell = *cell + product;
            ++cell;
            s_ab = s_ab + product;
        }
    R_chk_free(mx);
    R_chk_free(my);
    *dcov = s_ab / divisor;
}

void dcov_l2(const double *block, const int *n_ptr, const int *p_ptr,
             double *dcov_sum, double *variance_product_sum) {
    const int n = *n_ptr;
    const int p = *p_ptr;
    double **rows = alloc_matrix(p, n);
    transform(block, rows, n, p);
    for (int i = 1; i < p; ++i)
        for (int j = 0; j < i; ++j) {
            double dcov = 0.0, variance_product = 0.0;
            dCOV_new(rows[i], rows[j], n_ptr, &dcov, &variance_product);
            *dcov_sum = *dcov_sum + dcov;
            *variance_product_sum = *variance_product_sum + variance_product;
        }
    free_matrix(rows, p);
}

}  // extern "C"
