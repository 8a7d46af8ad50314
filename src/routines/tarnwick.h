/*
 * Tarnwick: dependence measures among the variables of a multivariate sample.
 *
 * The twenty routines below are the library's whole interface.  Host-callable
 * routines (the aggregates, dCOV_new, dCOV_new_m, dcov_l2, mutual_m) follow R's
 * .C convention: every argument is a pointer to a vector the caller owns, and
 * results come back through those vectors.  The others take sizes by value and
 * serve native callers.
 *
 * A sample block holds n observations of p variables as n*p doubles,
 * observation-major: variable v of observation t is element t*p + v.
 * Pair order: i = 1..p-1, and for each i, j = 0..i-1; row i is the first
 * argument of the per-pair statistic.
 *
 * No routine validates its arguments; working memory comes from the host's
 * R_chk_calloc and is released before return.
 *
 * This header compiles as C and as C++.  The library is compiled with hidden
 * visibility (-fvisibility=hidden; $(CXX_VISIBILITY) in the R package), so
 * these twenty, marked TARNWICK_EXPORT, are its whole dynamic symbol table;
 * on Windows src/Tarnwick-win.def names the same twenty.
 */
#ifndef TARNWICK_H
#define TARNWICK_H

#if (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define TARNWICK_EXPORT __attribute__((visibility("default")))
#else
#define TARNWICK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Row-pointer matrices and sample layout. */
TARNWICK_EXPORT double **alloc_matrix(int r, int c);
TARNWICK_EXPORT int **alloc_int_matrix(int r, int c);
TARNWICK_EXPORT void free_matrix(double **matrix, int r);
TARNWICK_EXPORT void free_int_matrix(int **matrix, int r);
TARNWICK_EXPORT void transform(const double *block, double **rows, int n, int p);

/* Correlation coefficients of two vectors of *n values. */
TARNWICK_EXPORT double pearson(const double *x, const double *y, const int *n);
TARNWICK_EXPORT double spearman(const double *x, const double *y, const int *n);
TARNWICK_EXPORT double kendall(const double *x, const double *y, const int *n);

/* Sum (l2) and maximum of the squared coefficient over all pairs of
 * variables; the output cell is overwritten. */
TARNWICK_EXPORT void pearson_l2(const double *block, const int *n, const int *p,
                                double *out);
TARNWICK_EXPORT void pearson_max(const double *block, const int *n, const int *p,
                                 double *out);
TARNWICK_EXPORT void spearman_l2(const double *block, const int *n, const int *p,
                                 double *out);
TARNWICK_EXPORT void spearman_max(const double *block, const int *n, const int *p,
                                  double *out);
TARNWICK_EXPORT void kendall_l2(const double *block, const int *n, const int *p,
                                double *out);
TARNWICK_EXPORT void kendall_max(const double *block, const int *n, const int *p,
                                 double *out);

/* Distance matrices and U-centring (n x n row-pointer matrices). */
TARNWICK_EXPORT void Euclidean_distance(const double *x, double **d, int n, int q);
TARNWICK_EXPORT double Akl(double **d, double **a, int n);

/* Unbiased squared distance covariance of two vectors of *n values. */
TARNWICK_EXPORT void dCOV_new(const double *x, const double *y, const int *n,
                              double *dcov, double *variance_product);
TARNWICK_EXPORT void dCOV_new_m(const double *x, const double *y, const int *n,
                                double *dcov, double *pair_accumulator);

/* Sums over all pairs of variables, added onto the caller's cells. */
TARNWICK_EXPORT void dcov_l2(const double *block, const int *n, const int *p,
                             double *dcov_sum, double *variance_product_sum);

/* Every statistic at once over the pairs (i, j) with i - j >= *m. */
TARNWICK_EXPORT void mutual_m(const double *x_block, const int *m, const double *y_block,
                              const int *n, const int *p, double *dcov_sum,
                              double *variance_term, double *pearson_sum, double *kendall_sum,
                              double *spearman_sum, double *pearson_max, double *kendall_max,
                              double *spearman_max, int *pairs_scanned);

#ifdef __cplusplus
}
#endif

#endif
