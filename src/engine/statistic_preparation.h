// Per-variable preparation of each statistic: the memory its kernels read,
// taken from malloc and filled once per sample block.
//
// Never from the host: R_chk_calloc does not return on failure, and a
// longjmp out of it would leak what malloc gave.  A preparation that cannot
// get its memory returns false, having released whatever it got; the caller
// then takes the straightforward road.  Prepared objects are plain structs
// with no destructor; each *_release is harmless on a zero-initialised or
// failed one.
#ifndef TARNWICK_STATISTIC_PREPARATION_H
#define TARNWICK_STATISTIC_PREPARATION_H

#include <stdlib.h>

#include "kernels/correlation_kernels.h"
#include "kernels/dcov_centred_sums.h"
#include "kernels/kendall_count.h"
#include "kernels/vector_target.h"

namespace tarnwick {

// Zero-filled memory from malloc for `count` items (one at least), or null.
template <typename T>
T *heap_array(size_t count) {
    return static_cast<T *>(calloc(count ? count : 1, sizeof(T)));
}

// Deviations and roots of the sums of their squares (n >= 1, p >= 1; the
// observation-major sample block).
bool pearson_prepare(const double *block, int n, int p, PearsonPrepared *prepared);
void pearson_release(PearsonPrepared *prepared);

// The values in panels (n >= 1, p >= 1).
bool spearman_prepare(const double *block, int n, int p, VariablePanels *values);
void spearman_release(VariablePanels *values);

// Sort orders or pair bits of p variable rows (2 <= n <= kKendallExactScoreLimit).
bool kendall_prepare(const double *const *rows, int n, int p, KendallMethod method,
                     KendallPrepared *prepared, Target target);
// The same in pieces: the memory, then the variables [v_begin, v_end) of any
// disjoint ranges covering 0 .. p - 1, in any order or at once on several
// threads (false: no memory for a range's scratch; the caller releases).
bool kendall_prepare_begin(const double *const *rows, int n, int p, KendallMethod method,
                           KendallPrepared *prepared, Target target);
bool kendall_prepare_variables(KendallPrepared *prepared, int v_begin, int v_end);
void kendall_release(KendallPrepared *prepared);

// Row means, grand-mean terms and the panel copy of p variable rows (n >= 1),
// and per variable into `each` when given (its arrays the caller's).
bool dcov_prepare_panels(const double *const *rows, int n, int p, Target target,
                         dcov::VariableCentring *each, dcov::Panels *panels);
void dcov_release_panels(dcov::Panels *panels);
// The same in pieces: the memory, then panels [panel_begin, panel_end) of
// any disjoint ranges covering all panels, in any order or at once.
bool dcov_allocate_panels(int n, int p, dcov::Panels *panels);
bool dcov_fill_panel_range(const double *const *rows, int panel_begin, int panel_end,
                           Target target, dcov::VariableCentring *each, dcov::Panels *panels);

}  // namespace tarnwick

#endif
