#' Every statistic at once over the pairs of variables at least m apart
#'
#' One pass over the pairs of columns \eqn{(i, j)} of \code{X} with
#' \eqn{i - j \ge m}{i - j >= m} computes, for each pair, the unbiased squared
#' distance covariance and the squared Pearson coefficient of columns \eqn{i}
#' and \eqn{j} of \code{X}, and the squared Kendall and Spearman coefficients of
#' the same columns of \code{Y}, and reduces them to sums and maxima.  With
#' \code{m = 1} every pair is scanned; a larger \code{m} leaves out the pairs of
#' nearby variables, which is what a test of banded dependence needs (variables
#' that may depend on their \code{m - 1} nearest neighbours, and on nothing
#' further).
#'
#' Write \eqn{A^{(i)}}{A(i)} for the U-centred distance matrix of column
#' \eqn{i} of \code{X} (see \code{\link{dcov_u}}) and \eqn{\mathcal{P}}{P} for
#' the set of scanned pairs.  The results are
#' \deqn{\mathrm{dcov\_sum} = \sum_{(i,j) \in \mathcal{P}}
#'   \widehat{\mathrm{dCov}}^2_n(X_i, X_j),}{dcov_sum = sum over P of dCov^2_n(X_i, X_j),}
#' \deqn{\mathrm{variance\_term} = \frac{2}{n(n-1)} \sum_{l < k}
#'   \Bigl(\sum_{(i,j) \in \mathcal{P}} A^{(i)}_{kl} A^{(j)}_{kl}\Bigr)^2,}{variance_term
#'   = 2/(n(n-1)) * sum over observation pairs l < k of (sum over P of A(i)[k,l] A(j)[k,l])^2,}
#' the sums of the squared Pearson, Kendall (tau-a, ties counted as concordant)
#' and Spearman (rank-difference formula) coefficients over \eqn{\mathcal{P}}{P},
#' and the largest square of each coefficient over \eqn{\mathcal{P}}{P} (0 when
#' no pair is scanned).  The variance term is the scale on which a test of
#' mutual independence standardises the distance-covariance sum (see
#' \code{\link{independence_test}}).  Each coefficient is defined in
#' \code{\link{cor_sum}}; all sums run in the pair order \eqn{i = 2, \dots, p},
#' \eqn{j = 1, \dots, i - 1}, and every result is fixed to the last bit.
#'
#' @param X a numeric matrix or data frame, observations in rows and variables
#'   in columns, with \eqn{4 \le n \le 46341}{4 <= n <= 46341} finite rows
#'   (distance covariance needs four observations).  Integer and logical
#'   columns are taken as doubles.
#' @param m the minimum separation: a single whole number.  Pairs \eqn{(i, j)}
#'   with \eqn{i - j \ge m}{i - j >= m} are scanned; \code{m <= 1} scans all
#'   \eqn{p(p-1)/2} pairs, \code{m >= p} none.
#' @param Y the sample for the Kendall and Spearman coefficients, of the same
#'   shape as \code{X}.  By default the column ranks of \code{X} (average ranks
#'   for ties), so that the rank-difference formula gives Spearman's
#'   coefficient; pass \code{Y = X} to apply both to the values themselves.
#' @return An object of class \code{"tarnwick_scan"}: a list with the doubles
#'   \code{dcov_sum}, \code{variance_term}, \code{pearson_sum},
#'   \code{kendall_sum}, \code{spearman_sum}, \code{pearson_max},
#'   \code{kendall_max}, \code{spearman_max}, the integer \code{pairs} (the
#'   number of pairs scanned), and the doubles \code{n}, \code{p} and \code{m}.
#' @references
#' Szekely, G. J. and Rizzo, M. L. (2014). Partial distance correlation with
#' methods for dissimilarities. \emph{The Annals of Statistics}, 42(6),
#' 2382--2412.
#'
#' Kendall, M. G. (1938). A new measure of rank correlation.
#' \emph{Biometrika}, 30(1/2), 81--93.
#'
#' Spearman, C. (1904). The proof and measurement of association between two
#' things. \emph{The American Journal of Psychology}, 15(1), 72--101.
#' @seealso \code{\link{dcov_sum}} and \code{\link{cor_sum}} for the same
#'   statistics over all pairs, one at a time.
#' @examples
#' set.seed(1)
#' Z <- matrix(rnorm(60 * 9), 60, 9)
#' X <- Z[, 1:8] + Z[, 2:9]          # each variable shares noise with its neighbour
#' banded_scan(X, m = 1)             # all 28 pairs
#' banded_scan(X, m = 2)$pearson_sum # neighbours left out: much smaller
#' @export
banded_scan <- function(X, m = 1, Y = NULL) {
  call <- sys.call()
  needs <- "the banded scan (with distance covariance)"
  X <- as_sample_matrix(X, "X", min_n = 4L, max_n = max_n_distance, needs = needs,
                        call = call)
  m <- as_separation(m, "m", call = call)
  if (is.null(Y)) {
    Y <- column_ranks(X)
  } else {
    Y <- as_sample_matrix(Y, "Y", min_n = 0L, call = call)
    if (!identical(dim(Y), dim(X))) {
      stop_input(call, sprintf(
        "'Y' must have the shape of 'X' (%d x %d), not %d x %d",
        nrow(X), ncol(X), nrow(Y), ncol(Y)))
    }
  }
  n <- nrow(X)
  p <- ncol(X)
  r <- .C("mutual_m", t(X), m, t(Y), n, p,
          dcov_sum = 0, variance_term = 0, pearson_sum = 0, kendall_sum = 0,
          spearman_sum = 0, pearson_max = 0, kendall_max = 0, spearman_max = 0,
          pairs = 0L, PACKAGE = "Tarnwick")
  structure(list(dcov_sum = r$dcov_sum, variance_term = r$variance_term,
                 pearson_sum = r$pearson_sum, kendall_sum = r$kendall_sum,
                 spearman_sum = r$spearman_sum, pearson_max = r$pearson_max,
                 kendall_max = r$kendall_max, spearman_max = r$spearman_max,
                 pairs = r$pairs, n = as.double(n), p = as.double(p),
                 m = as.double(m)),
            class = "tarnwick_scan")
}

#' @rdname banded_scan
#' @param x a \code{"tarnwick_scan"} object.
#' @param digits significant digits to print.
#' @param ... ignored.
#' @export
print.tarnwick_scan <- function(x, digits = getOption("digits"), ...) {
  cat(sprintf("Banded scan: n = %s observations, p = %s variables, m = %s\n",
              format(x$n), format(x$p), format(x$m)))
  cat(sprintf("%d pair%s of variables at least %s apart\n\n", x$pairs,
              if (x$pairs == 1L) "" else "s", format(max(x$m, 1))))
  cat(sprintf("Distance covariance sum: %s   variance term: %s\n\n",
              format(x$dcov_sum, digits = digits),
              format(x$variance_term, digits = digits)))
  table <- data.frame(
    `sum of squares` = c(x$pearson_sum, x$kendall_sum, x$spearman_sum),
    `largest square` = c(x$pearson_max, x$kendall_max, x$spearman_max),
    row.names = c("Pearson", "Kendall", "Spearman"), check.names = FALSE)
  print(table, digits = digits)
  invisible(x)
}
