// The joint scan's driver, for mutual_m and for tests that choose its plan.
#ifndef TARNWICK_JOINT_SCAN_H
#define TARNWICK_JOINT_SCAN_H

#include "kernels/vector_target.h"

namespace tarnwick {

// How the scan takes its pairs: values folded a block of rows_per_block rows
// at a time; the distance-covariance products in the fused loop (every
// scanned pair's sum kept at once) or in bands of rows with a separate pass
// for the cell sums, on one vector target.  Every plan gives the same bits.
struct ScanPlan {
    int rows_per_block;
    bool fused;
    Target target;  // the vector target of every kernel
};

// The plan mutual_m takes for p variables and separation min_gap.
ScanPlan scan_plan(int p, int min_gap);

// mutual_m with its arguments by value (m, n, p) and the given plan.
void mutual_m_planned(const double *x_block, int m, const double *y_block, int n, int p,
                      ScanPlan plan, double *dcov_sum, double *variance_term, double *pearson_sum,
                      double *kendall_sum, double *spearman_sum, double *pearson_max,
                      double *kendall_max, double *spearman_max, int *pairs_scanned);

}  // namespace tarnwick

#endif
