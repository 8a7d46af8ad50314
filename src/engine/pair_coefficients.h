// Pearson, Spearman (rank-difference formula) and Kendall (tau-a with ties
// counted concordant) coefficients of two vectors of n observations, the
// bodies of the exported pearson, spearman and kendall.  No host memory:
// the sorted Kendall count takes its scratch from malloc, or enumerates.
#ifndef TARNWICK_PAIR_COEFFICIENTS_H
#define TARNWICK_PAIR_COEFFICIENTS_H

namespace tarnwick {

double pearson_coefficient(const double *x, const double *y, int n);
double spearman_coefficient(const double *x, const double *y, int n);
double kendall_coefficient(const double *x, const double *y, int n);

}  // namespace tarnwick

#endif
