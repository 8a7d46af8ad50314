// Registration of the R package's native routines: the ten routines of the
// library that R calls through .C, by their own names, and the package's
// .Call glue.  Dynamic lookup is off, so R finds exactly these.
#include <thread>

#include "routines/tarnwick.h"

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

extern "C" {

SEXP tw_pair_scan(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tw_pair_matrix(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tw_distance_variances(SEXP, SEXP, SEXP, SEXP);
SEXP tw_dcor_from_dcov(SEXP, SEXP);
SEXP tw_prepare(SEXP, SEXP, SEXP, SEXP);
SEXP tw_block_values(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tw_cell_values(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tw_fold_sum(SEXP, SEXP, SEXP);
SEXP tw_variance_product_sum(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tw_fold_maximum(SEXP, SEXP);
SEXP tw_hold_interrupts(SEXP);
SEXP tw_permutation_scans(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);

// Hardware threads of this machine, 1 when unknown.
SEXP tw_hardware_threads(void) {
    const unsigned count = std::thread::hardware_concurrency();
    return Rf_ScalarInteger(count > 0 && count < 1u << 20 ? static_cast<int>(count) : 1);
}

}  // extern "C"

namespace {

// Through void (*)(void), the one function type any function pointer may be
// cast to and back without a warning; R calls each with its own arguments.
template <typename F>
DL_FUNC routine(F *f) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}

#define C_ROUTINE(name, args) {#name, routine(&name), args, nullptr}
#define CALL_ROUTINE(name, args) {#name, routine(&name), args}

const R_CMethodDef c_routines[] = {
    C_ROUTINE(pearson_l2, 4),  C_ROUTINE(pearson_max, 4), C_ROUTINE(spearman_l2, 4),
    C_ROUTINE(spearman_max, 4), C_ROUTINE(kendall_l2, 4), C_ROUTINE(kendall_max, 4),
    C_ROUTINE(dCOV_new, 5),    C_ROUTINE(dCOV_new_m, 5),  C_ROUTINE(dcov_l2, 5),
    C_ROUTINE(mutual_m, 14),   {nullptr, nullptr, 0, nullptr}};

const R_CallMethodDef call_routines[] = {
    CALL_ROUTINE(tw_pair_scan, 8),     CALL_ROUTINE(tw_pair_matrix, 6),
    CALL_ROUTINE(tw_distance_variances, 4), CALL_ROUTINE(tw_dcor_from_dcov, 2),
    CALL_ROUTINE(tw_prepare, 4),       CALL_ROUTINE(tw_block_values, 6),
    CALL_ROUTINE(tw_cell_values, 5),   CALL_ROUTINE(tw_fold_sum, 3),
    CALL_ROUTINE(tw_fold_maximum, 2),  CALL_ROUTINE(tw_variance_product_sum, 5),  CALL_ROUTINE(tw_hardware_threads, 0),
    CALL_ROUTINE(tw_hold_interrupts, 1),
    CALL_ROUTINE(tw_permutation_scans, 9),
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_Tarnwick(DllInfo *dll) {
    R_registerRoutines(dll, c_routines, call_routines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, FALSE);
}
