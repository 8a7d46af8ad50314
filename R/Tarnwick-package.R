#' Tarnwick: dependence measures over all pairs of variables
#'
#' For an \eqn{n \times p}{n x p} sample (observations in rows), Tarnwick
#' computes the unbiased squared distance covariance and the Pearson,
#' Spearman and Kendall coefficients of pairs of variables, reduced over all
#' pairs to sums and maxima, and a banded scan that computes all of them at
#' once over the pairs of variables at least \eqn{m} apart.  Every result is
#' defined to the last bit in IEEE double arithmetic.
#'
#' The user functions are \code{\link{dcov_u}} (two variables),
#' \code{\link{dcov_sum}}, \code{\link{cor_sum}} and \code{\link{cor_max}} (all
#' pairs of the columns of a matrix) and \code{\link{banded_scan}}.  They check
#' their input and stop with a message saying what to fix: the compiled
#' routines themselves test nothing.
#'
#' The compiled routines are found by name and called through \code{.C}; the
#' package registers no routine table.
#'
#' @keywords internal
#' @useDynLib Tarnwick
"_PACKAGE"
