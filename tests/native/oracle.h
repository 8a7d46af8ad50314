// The straightforward form of every routine, transcribed operation for
// operation from its definition: matrices where the definition builds them,
// direct enumeration, no hoisting.  The library's fast paths must reproduce
// these results bit for bit.
#ifndef TARNWICK_ORACLE_H
#define TARNWICK_ORACLE_H

#include <vector>

namespace oracle {

using Matrix = std::vector<std::vector<double>>;

double pearson(const double *x, const double *y, int n);
double spearman(const double *x, const double *y, int n);
double kendall(const double *x, const double *y, int n);
// Kendall's tau-b: concordant less discordant pairs over the root of the
// product of the pairs untied in each variable (tau-a, formed as kendall(),
// when neither has a tie); NaN with a NaN.
double tau_b(const double *x, const double *y, int n);

// Variable rows of an observation-major block.
Matrix variable_rows(const double *block, int n, int p);

enum class Statistic { pearson, spearman, kendall };
double l2(const double *block, int n, int p, Statistic statistic);
double max(const double *block, int n, int p, Statistic statistic);

void euclidean_distance(const double *x, Matrix &d, int n, int q);
double akl(const Matrix &d, Matrix &a, int n);

struct Dcov {
    double dcov;
    double variance_product;
};
Dcov dcov_new(const double *x, const double *y, int n);
// Adds into accumulator, returns the estimate.
double dcov_new_m(const double *x, const double *y, int n, double *accumulator);
// Adds onto the two cells.
void dcov_l2(const double *block, int n, int p, double *dcov_sum,
             double *variance_product_sum);

struct Scan {
    double dcov_sum, variance_term, pearson_sum, kendall_sum, spearman_sum;
    double pearson_max, kendall_max, spearman_max;
    int pairs_scanned;
};
// `in_out` holds the caller's values on entry.
void mutual_m(const double *x_block, int m, const double *y_block, int n, int p,
              Scan &in_out);

}  // namespace oracle

#endif
