// The package's .Call entry points: the one list of their prototypes, which
// the registration table (init.cpp) and each definition include, so that a
// definition that disagrees with its prototype does not compile (two
// declarations of one C function with different parameters are an error)
// and the table takes each routine's argument count from its prototype.
#ifndef TARNWICK_ENTRY_POINTS_H
#define TARNWICK_ENTRY_POINTS_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {

// r_pairs.cpp: scans, matrices, the folds, the statistic table and shapes.
SEXP tw_pair_scan(SEXP x, SEXP y, SEXP n, SEXP p, SEXP min_gap, SEXP statistics, SEXP products,
                  SEXP variance, SEXP threads, SEXP progress);
SEXP tw_pair_matrix(SEXP x, SEXP n, SEXP p, SEXP method, SEXP threads, SEXP progress);
SEXP tw_distance_variances(SEXP x, SEXP n, SEXP p, SEXP threads);
SEXP tw_dcor_from_dcov(SEXP dcov, SEXP variances);
SEXP tw_fold_sum(SEXP values, SEXP start, SEXP square);
SEXP tw_fold_maximum(SEXP values, SEXP start);
SEXP tw_statistic_table(void);
SEXP tw_pair_cost(SEXP statistics, SEXP n);
SEXP tw_row_blocks(SEXP p, SEXP min_gap, SEXP target);

// r_cluster.cpp: a cluster worker's prepared statistics and its pieces, and
// the master's placement of their values in a matrix.
SEXP tw_prepare(SEXP x, SEXP n, SEXP p, SEXP statistic);
SEXP tw_release_statistic(SEXP handle);
SEXP tw_block_values(SEXP handles, SEXP i_begin, SEXP i_end, SEXP min_gap, SEXP maxima,
                     SEXP threads);  // maxima: the names of the statistics folded there
SEXP tw_cell_values(SEXP handle, SEXP min_gap, SEXP cell_begin, SEXP count, SEXP threads);
SEXP tw_variance_product_sum(SEXP x, SEXP n, SEXP p, SEXP min_gap, SEXP threads);
SEXP tw_place_pair_rows(SEXP matrix, SEXP values, SEXP i_begin, SEXP i_end);  // in place
SEXP tw_job_quantum(SEXP statistics, SEXP n, SEXP p, SEXP min_gap, SEXP threads);

// r_permutations.cpp: the scans of many permuted samples.
SEXP tw_permutation_scans(SEXP x, SEXP y, SEXP n, SEXP p, SEXP min_gap, SEXP statistics,
                          SEXP draws, SEXP threads, SEXP progress);

// r_tails.cpp: the per-pair null tails of the correlation coefficients, one
// per pair (i, j) at its own value, or (i and j NULL) their Sidak log-sum
// over the scanned pairs at one value.
SEXP tw_pair_tails(SEXP t, SEXP law, SEXP min_gap, SEXP i, SEXP j, SEXP threads);
SEXP tw_fitted_tail_range(SEXP law, SEXP min_gap, SEXP threads);  // the pairs' moment's span
SEXP tw_two_valued_sidak(SEXP S, SEXP distinct, SEXP two, SEXP t, SEXP law, SEXP min_gap, SEXP scale,
                         SEXP threads);  // pairs with a two-valued column
SEXP tw_kendall_mean_square(SEXP law, SEXP min_gap);  // tau-b: the mean E r^2 over the scanned pairs

// r_column_summaries.cpp: what the laws and the tests' warnings need of each
// column, in one pass; the columns' average ranks; constant columns; the
// moment factors of the power sums; whether all values are finite.
SEXP tw_column_summaries(SEXP X, SEXP threads, SEXP top);
SEXP tw_column_ranks(SEXP X, SEXP rank, SEXP rescale, SEXP threads);
SEXP tw_constant_columns(SEXP X);
SEXP tw_moment_factors(SEXP power_sums, SEXP parts, SEXP term_part, SEXP coef, SEXP powers);
SEXP tw_all_finite(SEXP X);

// r_kendall_law.cpp: Kendall's untied exact law, P(|S| >= s) for s = 0 .. N0.
SEXP tw_kendall_tail_table(SEXP n);
// r_kendall_law.cpp: sums of tau-b's tied moments over the scanned pairs.
SEXP tw_kendall_tie_sums(SEXP ties, SEXP constants, SEXP gap, SEXP threads);

// r_distance_moments.cpp: the sums Y, F, W and R of each column's U-centred
// distance matrix (0 where Q > 0 is false), for the dcov fourth cumulant.
SEXP tw_distance_fourth_moments(SEXP X, SEXP Q, SEXP threads);
SEXP tw_distance_moments(SEXP X, SEXP threads);  // Q, T and t, for the third cumulant

// r_interrupt_hold.cpp: Ctrl-C held back around a cluster's messages.
SEXP tw_hold_interrupts(SEXP hold);
SEXP tw_take_interrupt(void);

// init.cpp: the hardware threads of this machine.
SEXP tw_hardware_threads(void);

}  // extern "C"

#endif
