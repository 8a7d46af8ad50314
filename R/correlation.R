# Checks the arguments shared by cor_sum and cor_max and reduces the squared
# coefficients over all pairs of columns in pair order ("_l2": the sum).
correlation_aggregate <- function(X, method, ranks, reduction, call, ties = NULL,
                                  threads = NULL, cl = NULL, use = "everything",
                                  transposed = FALSE) {
  use <- as_use(use, call)
  X <- as_sample_matrix(X, "X", min_n = 2L, needs = "a correlation coefficient",
                        call = call, use = use, transposed = transposed)
  ranks <- as_flag(ranks, "ranks", call = call)
  ties <- resolve_ties(ties, method, ranks, call)
  cl <- as_cluster(cl, call = call)
  threads <- call_threads(threads, cl, call)
  if (ties == "corrected" && method != "pearson")
    return(tie_aware_aggregate(X, method, reduction, threads, cl, call))
  warn_constant_columns(X, "X", method, call = call)
  if (method == "spearman" && ranks) X <- column_ranks(X)
  r <- scan_pairs(X, X, 1L, method, sums = if (reduction == "_l2") method else character(),
                  threads = threads, cl = cl)
  out <- r[[paste0(method, if (reduction == "_l2") "_sum" else "_max")]]
  names(out) <- method
  if (reduction == "_max") attr(out, "pair") <- r[[paste0(method, "_max_pair")]]
  out
}

#' Sum and maximum of squared correlation coefficients over all pairs of variables
#'
#' For the \eqn{p} columns of \code{X}, \code{cor_sum} computes
#' \deqn{\sum_{i = 2}^{p} \sum_{j = 1}^{i - 1} r_{ij}^2}{sum over i > j of r_ij^2}
#' and \code{cor_max} computes \eqn{\max_{i > j} r_{ij}^2}{max over i > j of
#' r_ij^2}, where \eqn{r_{ij}}{r_ij} is the chosen correlation coefficient of columns
#' \eqn{i} and \eqn{j}.  Both are 0 when \code{X} has fewer than two columns.
#'
#' The library's coefficients of two columns \eqn{x} and \eqn{y} of length
#' \eqn{n} (\code{ties = "as_defined"}; the default \code{ties = "corrected"}
#' gives the same on untied columns, to the bit, and tau-b and the
#' mid-ranks' correlation on tied ones):
#' \describe{
#'   \item{\code{"pearson"}}{the product-moment coefficient
#'     \eqn{\sum (x_t - \bar x)(y_t - \bar y) / \sqrt{\sum (x_t - \bar x)^2
#'     \sum (y_t - \bar y)^2}}{sum((x - mean(x)) (y - mean(y))) /
#'     sqrt(sum((x - mean(x))^2) sum((y - mean(y))^2))}, computed in two passes
#'     (means first).  A column whose deviations from its mean are all exactly
#'     zero (a constant column with an exactly representable mean) makes the
#'     coefficient of each of its pairs \code{NaN}: \code{cor_sum} is then
#'     \code{NaN}, while \code{cor_max} passes over those pairs.  Where the
#'     mean of a constant column is not exact (0.1 repeated, say), its
#'     deviations are rounding residues and its coefficients are noise.}
#'   \item{\code{"spearman"}}{Spearman's rank-difference formula
#'     \eqn{1 - 6 \sum_t (x_t - y_t)^2 / (n (n^2 - 1))}{1 - 6 sum((x - y)^2) /
#'     (n (n^2 - 1))}, applied to the column ranks of \code{X} (average ranks
#'     for ties) when \code{ranks = TRUE}, and to the values of \code{X} as
#'     they stand when \code{ranks = FALSE} (for data that already hold ranks,
#'     or for the formula on other scores).  Without ties it equals Spearman's
#'     coefficient, \code{cor(X, method = "spearman")}.  With ties it does
#'     not, because the formula assumes that each column's ranks have the
#'     variance of \eqn{1, \dots, n}{1, ..., n}.  Writing \eqn{a} and
#'     \eqn{b} for the two columns' rank variances as fractions of that
#'     variance (1 without ties, less with them) and \eqn{\rho} for the
#'     correlation of the ranks (what \code{cor} gives), the formula on
#'     average ranks equals \eqn{\rho \sqrt{ab} + 1 - (a + b)/2}{rho sqrt(a b)
#'     + 1 - (a + b)/2}: the correlation is damped and a positive offset is
#'     added.  A constant column (\eqn{a = 0}), for instance, has the
#'     coefficient 1/2 with every column that has no ties, where \code{cor}
#'     gives \code{NA}.}
#'   \item{\code{"kendall"}}{Kendall's tau-a,
#'     \eqn{(C - D) / (n(n - 1)/2)}{(C - D) / (n(n - 1)/2)}, where \eqn{C}
#'     counts the pairs of observations \eqn{(s, t)} with
#'     \eqn{(x_s - x_t)(y_s - y_t) \ge 0}{(x_s - x_t)(y_s - y_t) >= 0} and
#'     \eqn{D} the others.  A pair tied in either column counts as concordant,
#'     so ties move the coefficient towards +1: a constant column has the
#'     coefficient exactly 1 with every column.  Without ties it equals
#'     \code{cor(X, method = "kendall")} (tau-b, which is tau-a when nothing is
#'     tied).  The coefficient depends on the data only through the order of
#'     each column, so \code{ranks} makes no difference.}
#' }
#' The sums run in the order \eqn{i = 2, \dots, p}, \eqn{j = 1, \dots, i - 1};
#' each result is fixed to the last bit.
#'
#' No coefficient measures dependence on a constant column, yet each gives
#' it a value (above), so a constant column draws a warning that names it;
#' remove such columns first.
#'
#' @param X a numeric matrix or data frame, observations in rows and variables
#'   in columns, with at least 2 rows and only finite values.  Integer and
#'   logical columns are taken as doubles.
#' @param method the coefficient: \code{"pearson"} (the default),
#'   \code{"spearman"} or \code{"kendall"}.
#' @param ranks for \code{method = "spearman"}: \code{TRUE} (the default) to
#'   rank each column first, \code{FALSE} to apply the formula to the values
#'   of \code{X} unchanged.  Ignored by the other methods.
#' @param ties \code{"corrected"} (the default) for the tie-aware
#'   coefficients of \code{\link{cor}}, the ones \code{\link{independence_test}}
#'   and \code{\link{pair_tests}} use, or \code{"as_defined"} for the
#'   library's coefficients above.  The tie-aware coefficients are:
#'   Spearman's coefficient as the correlation of the mid-ranks, and Kendall's
#'   tau-b, \eqn{(C - D) / \sqrt{(N_0 - T_x)(N_0 - T_y)}}{(C - D) /
#'   sqrt((N_0 - T_x)(N_0 - T_y))}, where a tied pair counts neither way and
#'   \eqn{T_x}, \eqn{T_y} count the pairs tied in each column
#'   (\eqn{N_0 = n(n-1)/2}).  Without ties both equal the default
#'   coefficients, up to rounding; with ties they agree with
#'   \code{cor(X, method = "spearman")} and \code{cor(X, method = "kendall")}
#'   to rounding; without ties they are computed as the library's, to the
#'   bit.  A constant column makes them \code{NaN} (a warning names
#'   it).  Ignored for Pearson's coefficient.  With \code{ranks = FALSE}
#'   Spearman's default is \code{"as_defined"} (the formula on the values
#'   as they stand), and \code{"corrected"} is an error.
#' @param threads the number of threads (a single whole number
#'   \eqn{\ge 1}{>= 1}); by default \code{\link{tarnwick_threads}()}, and 1
#'   per worker when \code{cl} is given.  The result is the same for any
#'   number.
#' @param cl \code{NULL} (the default: this R process), or a cluster from
#'   \code{parallel::makeCluster} whose workers share the pairs (see
#'   \code{\link{cor_matrix}}, section Clusters).
#' @param use what becomes of missing values (\code{NA}, \code{NaN}):
#'   \code{"everything"} (the default) refuses them, naming the first, as
#'   the statistics are undefined with them (the compiled routines would
#'   turn them into \code{NaN} sums, or count Kendall's pairs wrongly); unlike
#'   \code{\link{cor}}'s \code{"everything"} nothing is propagated.
#'   \code{"complete.obs"} leaves out every observation (row) that holds
#'   one and computes on the others: the result has the bits of the same
#'   call on \code{X[complete.cases(X), ]}.  Infinite values are refused
#'   either way.
#' @param transposed \code{TRUE} reads \code{X} with the variables in rows
#'   and the observations in columns (genes by samples, as Bioconductor
#'   keeps expression data); \code{FALSE} (the default) the other way round.
#'   A \code{SummarizedExperiment} is always read that way, from its first
#'   assay (for another, pass \code{assay(se, "name")} with
#'   \code{transposed = TRUE}).  The matrix is transposed once in R, a copy
#'   the size of \code{X}.
#' @return A single number named by \code{method}: the sum
#'   (\code{cor_sum}) or the largest (\code{cor_max}) of the squared
#'   coefficients over the \eqn{p(p-1)/2} pairs of columns.  \code{cor_max}
#'   is never \code{NaN}: pairs whose coefficient is \code{NaN} do not enter
#'   it.  Its attribute \code{"pair"} is the pair of columns \code{c(i, j)},
#'   \eqn{i > j}, whose square it is: the running maximum takes a square
#'   that is greater than or equal to it, so among equal largest squares it is
#'   the last pair in the order \eqn{(2, 1), (3, 1), (3, 2), (4, 1), \dots}{(2,
#'   1), (3, 1), (3, 2), (4, 1), ...}; \code{c(NA, NA)} when no pair has a
#'   coefficient that is not \code{NaN} (or there is no pair).
#' @references
#' Kendall, M. G. (1938). A new measure of rank correlation.
#' \emph{Biometrika}, 30(1/2), 81--93.
#'
#' Spearman, C. (1904). The proof and measurement of association between two
#' things. \emph{The American Journal of Psychology}, 15(1), 72--101.
#' @seealso \code{\link{banded_scan}} for all three at once over the pairs of
#'   variables at least \eqn{m} apart.
#' @examples
#' X <- as.matrix(mtcars)
#' cor_sum(X)                        # Pearson
#' sum(cor(X)[lower.tri(cor(X))]^2)  # the same up to rounding
#' cor_max(X, "kendall")
#' colnames(X)[attr(cor_max(X), "pair")]  # the most correlated pair of columns
#' cor_sum(X, "spearman")            # column ranks first
#' cor_sum(X, "spearman", ranks = FALSE)  # the formula on the raw values
#' cor_sum(X, "kendall", ties = "as_defined")  # tau-a, ties concordant: mtcars has ties
#'
#' # Missing values: leave out the observations that hold one
#' Xm <- X
#' Xm[5, "hp"] <- NA
#' identical(cor_sum(Xm, use = "complete.obs"), cor_sum(X[-5, ]))
#' cor_max(t(X), transposed = TRUE)     # variables in rows
#' @export
cor_sum <- function(X, method = c("pearson", "spearman", "kendall"), ranks = TRUE,
                    ties = c("corrected", "as_defined"), threads = NULL, cl = NULL,
                    use = c("everything", "complete.obs"), transposed = FALSE) {
  call <- sys.call()
  method <- match_choice(method, c("pearson", "spearman", "kendall"), "method", call)
  correlation_aggregate(X, method, ranks, "_l2", call, if (!missing(ties)) ties, threads, cl,
                        use, transposed)
}

#' @rdname cor_sum
#' @export
cor_max <- function(X, method = c("pearson", "spearman", "kendall"), ranks = TRUE,
                    ties = c("corrected", "as_defined"), threads = NULL, cl = NULL,
                    use = c("everything", "complete.obs"), transposed = FALSE) {
  call <- sys.call()
  method <- match_choice(method, c("pearson", "spearman", "kendall"), "method", call)
  correlation_aggregate(X, method, ranks, "_max", call, if (!missing(ties)) ties, threads, cl,
                        use, transposed)
}
