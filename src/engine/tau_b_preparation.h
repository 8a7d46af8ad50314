// Kendall's tau-b prepared once per variable: the Kendall state (pair bits
// or sort orders), each variable's tied pairs n_v = sum t(t - 1)/2 and
// whether it holds a NaN.  Memory from malloc, as statistic_preparation.h.
#ifndef TARNWICK_TAU_B_PREPARATION_H
#define TARNWICK_TAU_B_PREPARATION_H

#include "kernels/kendall_count.h"
#include "kernels/kendall_tau_b.h"
#include "kernels/vector_target.h"

namespace tarnwick {

// p variable rows of n values (2 <= n <= kKendallExactScoreLimit), which
// must outlive the preparation.  In pieces as kendall_prepare_begin and
// kendall_prepare_variables: the memory, then the variables [v_begin, v_end)
// of disjoint ranges covering 0 .. p - 1, in any order or at once.
bool tau_b_prepare_begin(const double *const *rows, int n, int p, KendallMethod method,
                         TauBPrepared *prepared, Target target);
bool tau_b_prepare_variables(TauBPrepared *prepared, int v_begin, int v_end);
void tau_b_release(TauBPrepared *prepared);

}  // namespace tarnwick

#endif
