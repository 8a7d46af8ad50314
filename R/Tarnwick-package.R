#' Tarnwick: dependence measures over all pairs of variables
#'
#' For an \eqn{n \times p}{n x p} sample (observations in rows), Tarnwick
#' computes the unbiased squared distance covariance and the Pearson,
#' Spearman and Kendall coefficients of pairs of variables, reduced over all
#' pairs to sums and maxima, a banded scan that computes all of them at
#' once over the pairs of variables at least \eqn{m} apart, and tests of
#' independence built on that scan.  Every result is defined to the last bit
#' in IEEE double arithmetic.
#'
#' @section User functions:
#' \describe{
#'   \item{\code{\link{dcov_u}}}{the unbiased squared distance covariance of
#'     two variables, and the product of their distance variances.}
#'   \item{\code{\link{dcov_sum}}}{both summed over all pairs of the columns
#'     of a matrix.}
#'   \item{\code{\link{cor_sum}}, \code{\link{cor_max}}}{the sum and the
#'     largest of the squared Pearson, Spearman or Kendall coefficients over
#'     all pairs of columns.}
#'   \item{\code{\link{banded_scan}}}{all of these at once over the pairs of
#'     columns at least \code{m} apart, with the variance term of the
#'     distance-covariance sum.}
#'   \item{\code{\link{independence_test}}}{tests of mutual independence, or
#'     of independence beyond a band, from one banded scan.}
#'   \item{\code{\link{pair_tests}}}{a test for every pair of columns, with
#'     Benjamini--Hochberg adjusted p-values: which pairs are dependent
#'     (with \code{alpha}, only the discoveries, streamed at any number of
#'     columns; with permutations, also Westfall--Young's step-down).}
#'   \item{\code{\link{top_pairs}}}{the strongest pairs of columns, streamed,
#'     with their tests.}
#'   \item{\code{\link{cor_matrix}}, \code{\link{dcov_matrix}},
#'     \code{\link{dcor_matrix}}}{the \eqn{p \times p}{p x p} matrices of the
#'     coefficients, distance covariances and distance correlations of all
#'     pairs of columns.}
#'   \item{\code{\link{plot_matrix}}, \code{\link[=plots]{plot}},
#'     \code{\link[=summaries]{summary}}}{a heat map of a matrix with its
#'     diagonal masked; plots of the tests against their null laws and of
#'     the dependent pairs as a network; summaries of tests, scans and pair
#'     tables.}
#'   \item{\code{\link{tarnwick_threads}}}{the number of threads the
#'     functions use by default; every function over pairs of columns also
#'     takes \code{threads} and a \code{parallel} cluster \code{cl}, and
#'     gives the same bits for any of them.}
#' }
#' Each function checks its input and stops with a message saying what to
#' fix, before any compiled code runs: the compiled routines themselves test
#' nothing.  Missing values are refused unless \code{use} says to leave out
#' their observations (\code{"complete.obs"}, and
#' \code{"pairwise.complete.obs"} for the matrices); \code{transposed = TRUE}
#' (or a \code{SummarizedExperiment}) reads the variables from the rows; the
#' tests take \code{constant = "drop"} to leave out constant columns.
#' Results are plain named numbers and matrices, data frames (the pair
#' table of \code{pair_tests} prints its first rows), or lists with print,
#' \code{summary} and \code{as.data.frame} methods.
#'
#' @section Compiled routines:
#' The ten host-callable routines of the compiled library (of its twenty)
#' are registered with R under their own names, so that \code{.C} finds
#' them, for those who need exactly that interface (the README lists them).
#' They check nothing: sizes must be passed with \code{as.integer} and
#' samples with \code{as.double}, or a routine silently reads the wrong bits
#' (on little-endian machines a double \code{32} for n reads as 0), and a
#' size larger than the data makes it read past the end of the vector.  Use
#' the functions above unless you need the raw routines:
#' \preformatted{X <- as.matrix(mtcars)
#' .C("pearson_l2", as.double(t(X)), as.integer(nrow(X)),
#'    as.integer(ncol(X)), out = 0, PACKAGE = "Tarnwick")$out  # cor_sum(X)}
#'
#' The matrices, threads and clusters are the package's own native glue,
#' called through \code{.Call}: see \code{\link{tarnwick_threads}} for the
#' threads and \code{\link{cor_matrix}} for the matrices and clusters.
#'
#' @keywords internal
#' @useDynLib Tarnwick, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
