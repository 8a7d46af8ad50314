// The all-pairs distance covariance's driver, for dcov_l2 and for tests that
// choose its block of rows.
#ifndef TARNWICK_DISTANCE_COVARIANCE_H
#define TARNWICK_DISTANCE_COVARIANCE_H

#include "kernels/vector_target.h"

namespace tarnwick {

// dcov_l2 with n and p by value, the pairs taken rows_per_block rows (>= 1)
// at a time; dcov_l2 takes about 4 MB of pair sums per block.  Any block
// size and every vector target give the same bits.
void dcov_l2_blocked(const double *block, int n, int p, int rows_per_block, Target target,
                     double *dcov_sum, double *variance_product_sum);

}  // namespace tarnwick

#endif
