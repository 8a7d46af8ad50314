// Kendall's tau-b prepared once per variable: see tau_b_preparation.h.
#include "engine/tau_b_preparation.h"

#include <stdlib.h>
#include <string.h>

#include "engine/statistic_preparation.h"

namespace tarnwick {

// Adds to the Kendall preparation a NaN flag and a tied-pair count for each variable. The begin
// step allocates everything, the variables step fills a range using its own sort buffer, and the
// release frees both layers. A failed variables step releases nothing, so its caller must.
bool tau_b_prepare_begin(const double *const *rows, int n, int p, KendallMethod method,
                         TauBPrepared *prepared, Target target) {
    // Clears the two arrays as well, so tau_b_release is valid even when the Kendall step fails.
    memset(prepared, 0, sizeof *prepared);
    if (!kendall_prepare_begin(rows, n, p, method, &prepared->kendall, target)) return false;
    const size_t up = static_cast<size_t>(p);
    prepared->tied_pairs = heap_array<int64_t>(up);
    prepared->has_nan = heap_array<unsigned char>(up);
    if (prepared->tied_pairs && prepared->has_nan) return true;
    tau_b_release(prepared);
    return false;
}

bool tau_b_prepare_variables(TauBPrepared *prepared, int v_begin, int v_end) {
    if (!kendall_prepare_variables(&prepared->kendall, v_begin, v_end)) return false;
    const int n = prepared->kendall.n;
    double *sorted = heap_array<double>(static_cast<size_t>(n));
    if (sorted == nullptr) return false;
    for (int v = v_begin; v < v_end; ++v) {
        const double *x = prepared->kendall.rows[v];
        prepared->has_nan[v] = has_nan_value(x, n) ? 1 : 0;
        // A variable with NaN gets 0, so read has_nan first: 0 alone can also mean no ties. Values
        // 1, 1, 1, 2 hold 3 * 2 / 2 = 3 tied pairs.
        prepared->tied_pairs[v] = prepared->has_nan[v] ? 0 : tied_pairs_of(x, n, sorted);
    }
    free(sorted);
    return true;
}

void tau_b_release(TauBPrepared *prepared) {
    kendall_release(&prepared->kendall);
    free(prepared->tied_pairs);
    free(prepared->has_nan);
    prepared->tied_pairs = nullptr;
    prepared->has_nan = nullptr;
}

}  // namespace tarnwick
