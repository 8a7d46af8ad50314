#' Tests of mutual and banded independence among the variables of a sample
#'
#' Tests whether the \eqn{p} variables (columns) of \code{X} are independent,
#' all of them (\code{m = 1}) or those whose column indices lie at least
#' \code{m} apart (\code{m > 1}: independence beyond a band of width
#' \code{m - 1}, as when each variable may depend on its \code{m - 1}
#' neighbours on either side). One \code{\link{banded_scan}} over the
#' \eqn{N} pairs of columns \eqn{(i, j)} with \eqn{i - j \ge m} yields the
#' statistics of seven sum- and max-type tests; each is standardised to its
#' limiting null law and given a one-sided p-value (dependence makes every
#' statistic large).
#'
#' @section Statistics and their null laws:
#' Write \eqn{n} for the number of observations and \eqn{N} for the number of
#' pairs scanned, \eqn{N = (p - m)(p - m + 1)/2}.
#' \describe{
#' \item{\code{dcov_sum}}{The sum \eqn{S} of the unbiased squared distance
#'   covariances of the scanned pairs (Szekely and Rizzo, 2014). With
#'   \eqn{D = n(n-3)/2}, \eqn{S D} is the sum over the pairs of observations
#'   \eqn{(k, l)} of \eqn{c_{kl} = \sum_{(i,j)} A^{(i)}_{kl} A^{(j)}_{kl}}, the
#'   U-centred distance products added over the scanned pairs, and the
#'   variance term \eqn{V} of the scan is \eqn{\sum_{k<l} c_{kl}^2 / K} with
#'   \eqn{K = n(n-1)/2}. Then \eqn{Z = S D / \sqrt{V K}} is asymptotically
#'   standard normal under the null (Yao, Zhang and Shao, 2018); the
#'   variance is estimated from the data, so no moment or distributional
#'   assumption beyond independence enters.}
#' \item{\code{pearson_sum}}{The sum of squared Pearson correlations. For
#'   independent normal variables \eqn{E r^2 = 1/(n-1)} and
#'   \eqn{Var(r^2) = 2(n-2)/((n-1)^2(n+1))}, and the squares of distinct
#'   pairs are uncorrelated, so
#'   \eqn{Z = (\sum r^2 - N/(n-1)) / \sqrt{N Var(r^2)}} (Schott, 2005).
#'   These moments hold for normal data only: with heavy tails the
#'   squared correlations vary more and the test rejects too often.}
#' \item{\code{spearman_sum}, \code{kendall_sum}}{The sums of squared
#'   Spearman and Kendall coefficients. With \eqn{\sigma^2} the null variance
#'   of the coefficient, \eqn{1/(n-1)} for Spearman's rho and
#'   \eqn{2(2n+5)/(9n(n-1))} for Kendall's tau, the squared coefficient over
#'   \eqn{\sigma^2} is asymptotically chi-square with one degree of freedom,
#'   and \eqn{Z = (\sum - N\sigma^2) / \sqrt{2N\sigma^4}} (a first-order
#'   form of the statistics of Leung and Drton, 2018). Distribution-free for
#'   continuous data: the null law of ranks does not depend on the margins.}
#' \item{\code{pearson_max}, \code{spearman_max}, \code{kendall_max}}{The
#'   largest squared coefficient over the scanned pairs, with \eqn{\sigma^2}
#'   as above (\eqn{1/(n-1)} for Pearson):
#'   \eqn{T = \max/\sigma^2 - 2\log N + \log\log N}, which tends under the
#'   null to the Gumbel law \eqn{P(T \le t) = \exp(-\pi^{-1/2} e^{-t/2})}
#'   (Jiang, 2004, and Cai and Jiang, 2011, for Pearson's; Han, Chen and
#'   Liu, 2017, for the rank coefficients), so
#'   \eqn{p = 1 - \exp(-\pi^{-1/2} e^{-T/2})}. Needs \eqn{N \ge 2}.}
#' }
#' Every limit is taken as \eqn{n} and \eqn{p} grow together. The rank
#' statistics assume continuous data without ties: with ties the Spearman
#' value is the rank-difference formula of mid-ranks, not Spearman's rho, and
#' both null variances change (a warning says so). The Pearson sum and
#' maximum assume normal data.
#'
#' @section Calibration at moderate sizes:
#' Empirical sizes at the 5\% level measured by \code{make validate}, 1000
#' replications per cell (Monte-Carlo standard error 0.007), over
#' \eqn{n \in \{50, 100, 200\}}, \eqn{p \in \{20, 100\}} and
#' \eqn{m \in \{1, 3\}}:
#' \tabular{lrr}{
#'   test \tab i.i.d. normal \tab i.i.d. \eqn{t_3} \cr
#'   \code{dcov_sum} \tab 0.035--0.067 \tab 0.038--0.058 \cr
#'   \code{pearson_sum} \tab 0.038--0.081 \tab 0.069--0.088 \cr
#'   \code{spearman_sum} \tab 0.040--0.069 \tab 0.041--0.060 \cr
#'   \code{kendall_sum} \tab 0.041--0.069 \tab 0.039--0.065 \cr
#'   \code{pearson_max} \tab 0.001--0.042 \tab 0.140--0.855 \cr
#'   \code{spearman_max} \tab 0.002--0.042 \tab 0.013--0.032 \cr
#'   \code{kendall_max} \tab 0.015--0.044 \tab 0.023--0.040
#' }
#' The sum-type tests hold their level roughly; the Pearson sum's largest
#' normal size, 0.081, is at \eqn{n = 50}, \eqn{p = 20}, where its
#' sum of \eqn{N = 153} to 190 squares is still visibly skewed, and under
#' \eqn{t_3} tails it rejects too often throughout, as its normal-theory
#' moments predict. The max-type tests are conservative at these sizes: the
#' Gumbel limit is approached slowly (at rate \eqn{1/\log N}), and least
#' closely for small \eqn{n} and large \eqn{p} (sizes 0.001, 0.002 and
#' 0.015 for Pearson, Spearman and Kendall at \eqn{n = 50},
#' \eqn{p = 100}). The Pearson maximum is not usable under heavy tails
#' (its Gumbel limit needs light-tailed margins): its size grows with
#' \eqn{n} and \eqn{p} up to 0.855. The rank maxima are distribution-free
#' and behave alike under both laws.
#'
#' With \eqn{m > 1} and dependent neighbours, the squares of pairs that
#' share a variable are no longer uncorrelated, and the Pearson, Spearman and
#' Kendall sums, whose variances assume they are, reject too often: with
#' \eqn{X_j = Z_j + 0.4 Z_{j+1}} (\eqn{n = 100}, \eqn{m = 2}) their sizes
#' were 0.085 to 0.098. The distance-covariance sum, whose variance is
#' estimated from the data, held 0.037 to 0.062 for all dependence
#' strengths, and the maxima stayed conservative (0.012 to 0.045).
#'
#' @param X a numeric matrix or data frame, observations in rows and
#'   variables in columns; at least 4 rows (the unbiased distance covariance
#'   divides by \eqn{n(n-3)/2}) and 2 columns, no missing or infinite values,
#'   no constant column.
#' @param m the minimum separation, a single whole number \eqn{\ge 1}: pairs
#'   of columns \eqn{(i, j)} with \eqn{|i - j| \ge m} are tested. \code{m = 1}
#'   tests mutual (pairwise) independence of all columns; \code{m} must leave
#'   at least one pair (\eqn{m < p}).
#' @param statistics which tests to report, any of \code{"dcov_sum"},
#'   \code{"pearson_sum"}, \code{"spearman_sum"}, \code{"kendall_sum"},
#'   \code{"pearson_max"}, \code{"spearman_max"}, \code{"kendall_max"};
#'   all by default. The scan computes all of them at once, so asking for
#'   fewer saves no time.
#' @param ranks \code{TRUE} (the default) ranks each column of \code{X} and
#'   gives the ranks to the Spearman and Kendall statistics, which then are
#'   Spearman's rho and Kendall's tau of the data. \code{FALSE} gives them
#'   the values of \code{X} as they stand, for data whose columns already
#'   hold the ranks 1 to \eqn{n}: Kendall's tau depends only on the order of
#'   the values and is unchanged, but the Spearman formula
#'   \eqn{1 - 6\sum d^2/(n(n^2-1))} equals Spearman's rho only on such
#'   ranks, so a warning is given when a column is not a permutation of
#'   \eqn{1, \dots, n}. The distance-covariance and Pearson statistics
#'   always use the values of \code{X}.
#'
#' @return An object of class \code{"tarnwick_tests"}: a named list of
#'   \code{"htest"} objects, one per requested statistic, each with
#'   \code{statistic} (\code{Z} for the sums, \code{T} for the maxima),
#'   \code{parameter} (\code{N}, the pairs scanned, and \code{n}, \code{p},
#'   \code{m}), \code{p.value}, \code{estimate} (the raw sum or maximum),
#'   \code{method}, \code{alternative} and \code{data.name}. Printing it
#'   shows one table; \code{as.data.frame} returns that table.
#'
#' @references
#' Cai, T. T. and Jiang, T. (2011). Limiting laws of coherence of random
#' matrices with applications to testing covariance structure and
#' construction of compressed sensing matrices. \emph{The Annals of
#' Statistics}, 39(3), 1496--1525.
#'
#' Han, F., Chen, S. and Liu, H. (2017). Distribution-free tests of
#' independence in high dimensions. \emph{Biometrika}, 104(4), 813--828.
#'
#' Jiang, T. (2004). The asymptotic distributions of the largest entries of
#' sample correlation matrices. \emph{The Annals of Applied Probability},
#' 14(2), 865--880.
#'
#' Leung, D. and Drton, M. (2018). Testing independence in high dimensions
#' with sums of rank correlations. \emph{The Annals of Statistics}, 46(1),
#' 280--307.
#'
#' Schott, J. R. (2005). Testing for complete independence in high
#' dimensions. \emph{Biometrika}, 92(4), 951--956.
#'
#' Szekely, G. J. and Rizzo, M. L. (2014). Partial distance correlation with
#' methods for dissimilarities. \emph{The Annals of Statistics}, 42(6),
#' 2382--2412.
#'
#' Yao, S., Zhang, X. and Shao, X. (2018). Testing mutual independence in
#' high dimension via distance covariance. \emph{Journal of the Royal
#' Statistical Society: Series B}, 80(3), 455--480.
#'
#' @seealso \code{\link{banded_scan}} for the statistics themselves.
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(60 * 12), 60, 12)
#' independence_test(X)
#'
#' # Each variable depends on its neighbour: mutual independence is
#' # rejected, independence beyond the band (m = 2) is not.
#' Z <- matrix(rnorm(60 * 13), 60, 13)
#' B <- Z[, 1:12] + 0.8 * Z[, 2:13]
#' independence_test(B, m = 1, statistics = c("dcov_sum", "spearman_sum"))
#' independence_test(B, m = 2, statistics = c("dcov_sum", "spearman_sum"))
#' @export
independence_test <- function(X, m = 1,
                              statistics = c("dcov_sum", "pearson_sum", "spearman_sum",
                                             "kendall_sum", "pearson_max", "spearman_max",
                                             "kendall_max"),
                              ranks = TRUE) {
  call <- sys.call()
  data_name <- deparse1(substitute(X))
  if (!is.character(statistics) || !length(statistics) || anyNA(statistics))
    stop_input(call, sprintf("'statistics' must be a character vector of test names, not %s",
                             describe_object(statistics)))
  unknown <- setdiff(statistics, independence_statistics)
  if (length(unknown))
    stop_input(call, sprintf("'statistics' has the unknown test '%s'; the tests are %s",
                             unknown[1L], paste0("'", independence_statistics, "'",
                                                 collapse = ", ")))
  statistics <- unique(statistics)
  ranks <- as_flag(ranks, "ranks", call = call)
  X <- as_sample_matrix(X, "X", min_n = 4L, max_n = max_n_distance,
                        needs = "independence_test (through its distance covariance)",
                        call = call)
  m <- as_separation(m, "m", call = call)
  n <- nrow(X); p <- ncol(X)
  if (p < 2L)
    stop_input(call, sprintf("'X' has %s; the tests need at least 2 variables",
                             count_of(p, "column")))
  if (m < 1L)
    stop_input(call, sprintf("'m' must be at least 1 (1 tests mutual independence), not %d", m))
  if (m >= p)
    stop_input(call, sprintf(paste("'m' = %d leaves no pair of columns at least %d apart",
                                   "among %d; use m < %d"), m, m, p, p))
  constant <- which(apply(X, 2L, function(x) all(x == x[1L])))
  if (length(constant))
    stop_input(call, sprintf("'X' has a constant %s; its correlations are undefined",
                             column_phrase(colnames(X), constant[1L])))

  rank_tests <- intersect(statistics, c("spearman_sum", "kendall_sum",
                                        "spearman_max", "kendall_max"))
  if (ranks) {
    tied <- which(apply(X, 2L, anyDuplicated) > 0L)
    if (length(rank_tests) && length(tied))
      warning(sprintf(paste("'X' has tied values in %s; the Spearman and Kendall",
                            "tests assume continuous data without ties"),
                      column_phrase(colnames(X), tied[1L])), call. = FALSE)
    scan <- banded_scan(X, m = m)
  } else {
    not_ranks <- which(apply(X, 2L, function(x) any(sort(x) != seq_len(n))))
    if (any(startsWith(rank_tests, "spearman")) && length(not_ranks))
      warning(sprintf(paste("ranks = FALSE, but %s of 'X' is not a permutation of",
                            "1..%d; the Spearman test then has no calibrated null law"),
                      column_phrase(colnames(X), not_ranks[1L]), n), call. = FALSE)
    scan <- banded_scan(X, m = m, Y = X)
  }

  if (scan$pairs < 2L && any(endsWith(statistics, "_max")))
    warning(paste("one pair scanned: the Gumbel limit of the maxima needs at least 2,",
                  "so their p-values are NA"), call. = FALSE)
  tests <- lapply(statistics, standardised_test, scan = scan, m = m,
                  data_name = data_name)
  names(tests) <- statistics
  structure(tests, class = "tarnwick_tests")
}

independence_statistics <- c("dcov_sum", "pearson_sum", "spearman_sum", "kendall_sum",
                             "pearson_max", "spearman_max", "kendall_max")

# Null variance of the coefficient of two independent continuous variables
# (for Pearson's, of normal ones, to first order).
coefficient_variance <- function(coefficient, n) {
  switch(coefficient,
         pearson = 1 / (n - 1),
         spearman = 1 / (n - 1),
         kendall = 2 * (2 * n + 5) / (9 * n * (n - 1)))
}

standardised_test <- function(statistic, scan, m, data_name) {
  n <- as.double(scan$n); N <- as.double(scan$pairs)
  coefficient <- sub("_.*", "", statistic)
  type <- sub(".*_", "", statistic)
  label <- c(dcov = "distance covariances", pearson = "Pearson correlations",
             spearman = "Spearman coefficients", kendall = "Kendall coefficients")
  value <- scan[[statistic]]

  if (statistic == "dcov_sum") {
    # S*D is the sum of the observation-pair cells and V*K the sum of their
    # squares: a self-normalised sum.
    z <- value * (n * (n - 3) / 2) / sqrt(scan$variance_term * (n * (n - 1) / 2))
    p_value <- stats::pnorm(z, lower.tail = FALSE)
    estimate <- c("sum of squared distance covariances" = value)
  } else if (statistic == "pearson_sum") {
    variance <- 2 * (n - 2) / ((n - 1)^2 * (n + 1))
    z <- (value - N / (n - 1)) / sqrt(N * variance)
    p_value <- stats::pnorm(z, lower.tail = FALSE)
  } else if (type == "sum") {
    s2 <- coefficient_variance(coefficient, n)
    z <- (value - N * s2) / sqrt(2 * N * s2^2)
    p_value <- stats::pnorm(z, lower.tail = FALSE)
  } else if (N < 2) {
    z <- NA_real_; p_value <- NA_real_
  } else {
    z <- value / coefficient_variance(coefficient, n) - 2 * log(N) + log(log(N))
    p_value <- -expm1(-exp(-z / 2) / sqrt(pi))
  }
  if (statistic != "dcov_sum")
    estimate <- stats::setNames(value, sprintf("%s of squared %s",
                                               if (type == "sum") "sum" else "maximum",
                                               label[[coefficient]]))

  structure(list(
    statistic = stats::setNames(z, if (type == "sum") "Z" else "T"),
    parameter = c(N = N, n = n, p = as.double(scan$p), m = as.double(m)),
    p.value = p_value,
    estimate = estimate,
    method = sprintf("%s of squared %s, %s limit",
                     if (type == "sum") "Sum" else "Maximum", label[[coefficient]],
                     if (type == "sum") "normal" else "Gumbel"),
    alternative = if (m == 1) "some pair of variables is dependent"
                  else sprintf("some pair of variables at least %d apart is dependent", m),
    data.name = data_name), class = "htest")
}

#' @rdname independence_test
#' @param x an object returned by \code{independence_test}.
#' @param row.names,optional,... as for \code{\link{as.data.frame}}.
#' @export
as.data.frame.tarnwick_tests <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(
    test = names(x),
    statistic = vapply(x, function(t) names(t$statistic), ""),
    value = vapply(x, function(t) unname(t$statistic), 0),
    p.value = vapply(x, function(t) t$p.value, 0),
    estimate = vapply(x, function(t) unname(t$estimate), 0),
    row.names = row.names, stringsAsFactors = FALSE)
}

#' @rdname independence_test
#' @param digits significant digits of the printed statistics.
#' @export
print.tarnwick_tests <- function(x, digits = 4L, ...) {
  if (!length(x)) {
    cat("No tests.\n")
    return(invisible(x))
  }
  first <- x[[1L]]
  par <- first$parameter
  cat(sprintf("\nTests of independence among the variables of %s\n", first$data.name))
  cat(sprintf("n = %d observations, p = %d variables, m = %d: N = %d pairs scanned\n",
              as.integer(par[["n"]]), as.integer(par[["p"]]), as.integer(par[["m"]]),
              as.integer(par[["N"]])))
  cat(sprintf("alternative: %s\n\n", first$alternative))
  table <- as.data.frame(x)
  shown <- data.frame(
    test = table$test, estimate = format(table$estimate, digits = digits),
    statistic = paste(table$statistic, "=", format(table$value, digits = digits)),
    p.value = format.pval(table$p.value, digits = max(1L, digits - 1L)),
    stringsAsFactors = FALSE)
  print(shown, row.names = FALSE, right = FALSE)
  invisible(x)
}
