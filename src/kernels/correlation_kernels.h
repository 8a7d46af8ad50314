// Kernels of the Pearson and Spearman coefficients over many pairs; they
// allocate nothing (the preparations that own their memory are in
// pair_statistics.cpp, Kendall's kernels in kendall_count.h).
//
// Each statistic comes as a preparation of every variable of a sample block
// (work that depends on one variable only, done once) and a routine that
// gives the coefficients of one block of rows against the rows before them.
// The coefficients are those of pearson and spearman with row i as the first
// argument and row j as the second, to the last bit:
//   - Pearson: a variable's mean and deviations are the same operations on
//     the same values whichever pair asks, so they are computed once; the
//     cross sums of many pairs run together, one register lane per pair, each
//     lane adding its products in observation order from +0.
//   - Spearman: the sum of squared differences cannot be split by variable;
//     many pairs run together, one lane each, in observation order.
#ifndef TARNWICK_CORRELATION_KERNELS_H
#define TARNWICK_CORRELATION_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "kernels/vector_target.h"

namespace tarnwick {

// Variables are stored in panels of this many variables: within a panel,
// observation-major, so that one load gives the same observation of
// consecutive variables (one lane per pair in the kernels).
constexpr int kPanelWidth = 8;

// Cell (variable v, observation t) at
//   cells[((v / kPanelWidth) * n + t) * kPanelWidth + v % kPanelWidth];
// the lanes past p in the last panel hold +0.
struct VariablePanels {
    double *cells;
    int n;
    int p;
};

// ---- Pearson -------------------------------------------------------------

struct PearsonPrepared {
    VariablePanels deviations;     // x[t] - mean, mean = (sum in t order) / n
    double *root_sum_of_squares;   // sqrt(sum of d*d in t order), per variable
};

// Doubles of the panels of p variables of n observations.
size_t panel_cells(int n, int p);

// Rows per call of pearson_rows and spearman_rows for panels of p variables
// of n observations: kNarrowRowsPerCall, or kWideRowsPerCall for panels too
// large for the cache.  Each call computes its rows against the columns of
// its last row, so short calls waste little of the triangle; long ones read
// the panels from memory less often.
constexpr int kNarrowRowsPerCall = 12;
constexpr int kWideRowsPerCall = 96;
int correlation_rows_per_call(int n, int p);

// The deviations of the observation-major sample block (n >= 1, p >= 1)
// into cells (panel_cells(n, p)) and each variable's root of its sum of
// squared deviations into root_sum_of_squares (p); mean is scratch of p.
void fill_deviations(const double *block, int n, int p, double *mean, double *cells,
                     double *root_sum_of_squares);

// For k < i_count and j < j_end:
//   r[k * stride + j] = pearson(row i_first + k, row j, &n).
// Any i_count >= 1 and j_end <= p; j may exceed i (those cells are valid
// coefficients too).  stride >= j_end.
void pearson_rows(const PearsonPrepared *prepared, int i_first, int i_count, int j_end,
                  double *r, int stride, Target target);

// ---- Spearman ------------------------------------------------------------

// The values themselves, in panels (n >= 1, p >= 1).
void fill_values(const double *block, int n, int p, double *cells);

// For k < i_count and j < j_end:
//   r[k * stride + j] = spearman(row i_first + k, row j, &n).
void spearman_rows(const VariablePanels *values, int i_first, int i_count, int j_end,
                   double *r, int stride, Target target);

// 1 - ((6 S) / N) / (N N - 1) with N = n as a double: the formula applied to
// a sum S of squared differences.
double spearman_from_sum(double sum_of_squared_differences, int n);

}  // namespace tarnwick

#endif
