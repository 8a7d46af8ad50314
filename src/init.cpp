// Registration of the R package's native routines: the ten routines of the
// library that R calls through .C, by their own names, and the package's
// .Call glue.  Dynamic lookup is off, so R finds exactly these.
#include <thread>

#include "r/entry_points.h"
#include "routines/tarnwick.h"

#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

extern "C" SEXP tw_hardware_threads(void) {
    const unsigned count = std::thread::hardware_concurrency();
    return Rf_ScalarInteger(count > 0 && count < 1u << 20 ? static_cast<int>(count) : 1);
}

namespace {

// Through void (*)(void), the one function type any function pointer may be
// cast to and back without a warning; R calls each with its own arguments.
template <typename R, typename... A>
DL_FUNC routine(R (*f)(A...)) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}

// The argument count of a routine, from its prototype.
template <typename R, typename... A>
constexpr int arity(R (*)(A...)) {
    return static_cast<int>(sizeof...(A));
}

#define C_ROUTINE(name) {#name, routine(&name), arity(&name), nullptr}
#define CALL_ROUTINE(name) {#name, routine(&name), arity(&name)}

const R_CMethodDef c_routines[] = {
    C_ROUTINE(pearson_l2), C_ROUTINE(pearson_max), C_ROUTINE(spearman_l2), C_ROUTINE(spearman_max),
    C_ROUTINE(kendall_l2), C_ROUTINE(kendall_max), C_ROUTINE(dCOV_new),    C_ROUTINE(dCOV_new_m),
    C_ROUTINE(dcov_l2),    C_ROUTINE(mutual_m),    {nullptr, nullptr, 0, nullptr}};

const R_CallMethodDef call_routines[] = {
    CALL_ROUTINE(tw_pair_scan),          CALL_ROUTINE(tw_pair_matrix),
    CALL_ROUTINE(tw_distance_variances), CALL_ROUTINE(tw_dcor_from_dcov),
    CALL_ROUTINE(tw_prepare),            CALL_ROUTINE(tw_block_values),
    CALL_ROUTINE(tw_cell_values),        CALL_ROUTINE(tw_variance_product_sum),
    CALL_ROUTINE(tw_fold_sum),           CALL_ROUTINE(tw_fold_maximum),
    CALL_ROUTINE(tw_statistic_table),    CALL_ROUTINE(tw_pair_cost),
    CALL_ROUTINE(tw_row_blocks),         CALL_ROUTINE(tw_permutation_scans),
    CALL_ROUTINE(tw_hold_interrupts),    CALL_ROUTINE(tw_hardware_threads),
    CALL_ROUTINE(tw_take_interrupt),    CALL_ROUTINE(tw_place_pair_rows),
    CALL_ROUTINE(tw_pair_tails),         CALL_ROUTINE(tw_release_statistic),
    CALL_ROUTINE(tw_job_quantum),
    CALL_ROUTINE(tw_fitted_tail_range),
    CALL_ROUTINE(tw_two_valued_sidak),
    CALL_ROUTINE(tw_kendall_mean_square),
    CALL_ROUTINE(tw_column_summaries),
    CALL_ROUTINE(tw_column_ranks),
    CALL_ROUTINE(tw_constant_columns),
    CALL_ROUTINE(tw_moment_factors),
    CALL_ROUTINE(tw_all_finite),
    CALL_ROUTINE(tw_distance_fourth_moments),
    CALL_ROUTINE(tw_kendall_tail_table),
    CALL_ROUTINE(tw_kendall_tie_sums),
    CALL_ROUTINE(tw_distance_moments),
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_Tarnwick(DllInfo *dll) {
    R_registerRoutines(dll, c_routines, call_routines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, FALSE);
}
