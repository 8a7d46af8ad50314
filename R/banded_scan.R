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
#' and the largest square of each coefficient over \eqn{\mathcal{P}}{P} (a
#' \code{NaN} coefficient never enters it; 0 when no pair does).  The variance term measures the spread of the
#' distance-covariance sum under mutual independence
#' (\code{\link{independence_test}} uses that sum's exact null variance
#' instead, and says how the two differ).  Each coefficient is defined in
#' \code{\link{cor_sum}}; all sums run in the pair order \eqn{i = 2, \dots, p},
#' \eqn{j = 1, \dots, i - 1}, and every result is fixed to the last bit.
#'
#' @param X a numeric matrix or data frame, observations in rows and variables
#'   in columns, with \eqn{4 \le n \le 46341}{4 <= n <= 46341} finite rows
#'   (distance covariance needs four observations).  Integer and logical
#'   columns are taken as doubles.
#' @param m the minimum separation: a single whole number, of any size.
#'   Pairs \eqn{(i, j)} with \eqn{i - j \ge m}{i - j >= m} are scanned;
#'   \code{m <= 1} scans all \eqn{p(p-1)/2} pairs, \code{m >= p} none.
#' @param Y the sample for the Kendall and Spearman coefficients, of the same
#'   shape as \code{X}.  By default the column ranks of \code{X} (average ranks
#'   for ties), so that the rank-difference formula gives Spearman's
#'   coefficient; pass \code{Y = X} to apply both to the values themselves.
#' @param statistics the statistics to compute, any of those listed under
#'   Value; all of them by default.  Only what is asked for is computed (the
#'   Pearson sum alone costs a small fraction of the whole scan, whose time
#'   goes mostly to the distance covariances and the variance term).  Each
#'   value has the same bits as in the whole scan.
#' @param threads the number of threads (a single whole number
#'   \eqn{\ge 1}{>= 1}); by default \code{\link{tarnwick_threads}()}, and 1
#'   per worker when \code{cl} is given.  The pairs are computed in blocks and
#'   the variance term in blocks of observation pairs, and every sum and
#'   maximum is folded in pair order, so the result is the same for any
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
#'   one in \code{X} or \code{Y} and computes on the others: the result has the bits of the same
#'   call on \code{X[complete.cases(X, Y), ]}.  Infinite values are refused
#'   either way.
#' @param transposed \code{TRUE} reads \code{X} (and \code{Y}) with the variables in rows
#'   and the observations in columns (genes by samples, as Bioconductor
#'   keeps expression data); \code{FALSE} (the default) the other way round.
#'   A \code{SummarizedExperiment} is always read that way, from its first
#'   assay (for another, pass \code{assay(se, "name")} with
#'   \code{transposed = TRUE}).  The matrix is transposed once in R, a copy
#'   the size of \code{X}.
#' @return An object of class \code{"tarnwick_scan"}: a list with the doubles
#'   \code{dcov_sum}, \code{variance_term}, \code{pearson_sum},
#'   \code{kendall_sum}, \code{spearman_sum}, \code{pearson_max},
#'   \code{kendall_max}, \code{spearman_max} (those asked for in
#'   \code{statistics}, in this order), \code{pairs} (the number of pairs
#'   scanned, a double, exact beyond the 32-bit range), the doubles
#'   \code{n}, \code{p} and \code{m}, and, when a maximum is asked for,
#'   \code{max_pairs}: an integer matrix with one row per maximum
#'   (\code{pearson}, \code{kendall}, \code{spearman}) and the columns
#'   \code{i} and \code{j}, the pair of columns whose square the maximum is.
#'   The running maximum takes any square greater than or equal to it, so
#'   among equal largest squares this is the last pair in pair order
#'   (\code{NA} when no pair entered the maximum: none is scanned, or every
#'   scanned coefficient is \code{NaN}).
#'   It prints as a short report; \code{as.data.frame} gives one row per
#'   statistic (columns \code{statistic}, \code{value}, \code{i} and
#'   \code{j} (the pair behind a maximum, \code{NA} for the sums), \code{m}
#'   and \code{pairs}), so that scans at several \code{m} bind into one table.
#'
#'   A constant column of \code{X} (or of \code{Y}) that enters a scanned pair
#'   draws a warning naming it: no coefficient measures dependence on a
#'   constant, yet each gives it a value (Pearson's is undefined, Kendall's
#'   is 1, see \code{\link{cor_sum}}).  Its distance covariances are 0.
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
#' banded_scan(X, m = 1, statistics = "pearson_sum")  # only what is asked
#' summary(banded_scan(X, m = 2))    # each sum per pair, against independence
#'
#' # One row per statistic and separation
#' scans <- lapply(1:3, function(m) as.data.frame(banded_scan(X, m)))
#' head(do.call(rbind, scans))
#'
#' # An observation with a missing value left out
#' Xm <- X
#' Xm[4, 2] <- NA
#' banded_scan(Xm, m = 2, use = "complete.obs")$n
#' @export
banded_scan <- function(X, m = 1, Y = NULL,
                        statistics = c("dcov_sum", "variance_term", "pearson_sum",
                                       "kendall_sum", "spearman_sum", "pearson_max",
                                       "kendall_max", "spearman_max"),
                        threads = NULL, cl = NULL, use = c("everything", "complete.obs"),
                        transposed = FALSE) {
  call <- sys.call()
  statistics <- match_choice(statistics, scan_statistics, "statistics", call,
                             several_ok = TRUE)
  statistics <- scan_statistics[scan_statistics %in% statistics]
  needs <- "the banded scan (with distance covariance)"
  use <- as_use(use, call)
  # With Y, an observation is left out when it misses a value in X or in Y.
  kept <- if (use == "complete.obs" && !is.null(Y)) "pairwise.complete.obs" else use
  X <- as_sample_matrix(X, "X", min_n = 4L, max_n = max_n_distance, needs = needs,
                        call = call, use = kept, transposed = transposed)
  requested_m <- m
  m <- as_separation(m, "m", call = call)
  if (!is.null(Y)) {
    Y <- as_sample_matrix(Y, "Y", min_n = 0L, call = call, use = kept,
                          transposed = transposed)
    if (!identical(dim(Y), dim(X))) {
      stop_input(call, sprintf(
        "'Y' must have the shape of 'X' (%d x %d), not %d x %d",
        nrow(X), ncol(X), nrow(Y), ncol(Y)))
    }
    if (use == "complete.obs") {
      XY <- drop_incomplete(list(X, Y), c("X", "Y"), 4L, needs, call)
      X <- XY[[1L]]; Y <- XY[[2L]]
    }
  }
  cl <- as_cluster(cl, call = call)
  threads <- call_threads(threads, cl, call)
  n <- nrow(X)
  p <- ncol(X)
  coefficients <- unique(sub("_.*", "", statistics))
  scanned <- scanned_columns(p, m)
  if (is.null(Y)) {
    warn_constant_columns(X, "X", intersect(coefficients, c("pearson", "kendall", "spearman")),
                          call = call, columns = scanned)
  } else {
    warn_constant_columns(X, "X", intersect(coefficients, "pearson"), call = call,
                          columns = scanned)
    warn_constant_columns(Y, "Y", intersect(coefficients, c("kendall", "spearman")),
                          call = call, columns = scanned)
  }
  if (is.null(Y) && any(c("kendall", "spearman") %in% coefficients)) Y <- column_ranks(X)
  values <- scan_values(X, Y, m, statistics, threads, cl)
  result <- c(values[statistics], list(pairs = values$pairs, n = as.double(n),
                                        p = as.double(p), m = as.double(requested_m)))
  if (!is.null(values$max_pairs)) result$max_pairs <- values$max_pairs
  structure(result, class = "tarnwick_scan")
}

scan_statistics <- c("dcov_sum", "variance_term", "pearson_sum", "kendall_sum",
                     "spearman_sum", "pearson_max", "kendall_max", "spearman_max")

# Columns (1-based) that enter at least one pair (i, j) with i - j >= m.
scanned_columns <- function(p, m) {
  m <- max(m, 1L)
  if (m >= p) return(integer())
  k <- seq_len(p)
  k[k >= m + 1L | k <= p - m]
}

# The requested statistics of the scan, the pair count and the pairs behind
# the maxima.  Only the statistics asked for are computed, each with the bits
# of the whole scan (mutual_m), on any number of threads or cluster workers.
scan_values <- function(X, Y, m, statistics, threads = NULL, cl = NULL) {
  variance <- "variance_term" %in% statistics
  coefficients <- intersect(pair_statistics,
                            c(sub("_.*", "", statistics), if (variance) "dcov"))
  r <- scan_pairs(X, if (is.null(Y)) X else Y, m, coefficients, variance = variance,
                  sums = sub("_sum$", "", statistics[endsWith(statistics, "_sum")]),
                  threads = threads, cl = cl)
  out <- r[intersect(statistics, names(r))]
  maxima <- statistics[endsWith(statistics, "_max")]
  if (length(maxima)) {
    out$max_pairs <- do.call(rbind, lapply(maxima, function(s) r[[paste0(s, "_pair")]]))
    rownames(out$max_pairs) <- sub("_max$", "", maxima)
  }
  out$pairs <- r$pairs
  out
}
