#' Matrices of correlation coefficients and distance covariances of all pairs
#' of variables
#'
#' \code{cor_matrix} gives the \eqn{p \times p}{p x p} matrix of the Pearson,
#' Spearman or Kendall coefficients of the columns of \code{X};
#' \code{dcov_matrix} that of their unbiased squared distance covariances and
#' \code{dcor_matrix} that of their bias-corrected squared distance
#' correlations.  They serve dependence networks and screens, where the
#' sums and maxima of \code{\link{cor_sum}}, \code{\link{cor_max}} and
#' \code{\link{dcov_sum}} are not enough.
#'
#' Entry \eqn{(i, j)}, \eqn{i \ne j}{i != j}, is the coefficient or estimate
#' of columns \eqn{i} and \eqn{j} as \code{\link{cor_sum}} and
#' \code{\link{dcov_u}} define it, to the last bit the value that enters the
#' sums and maxima (the matrix is symmetric: entry \eqn{(j, i)} is the same
#' number, computed with the larger index first as in the sums).  The
#' Spearman coefficients are the rank-difference formula on the column ranks
#' of \code{X} (average ranks for ties) when \code{ranks = TRUE}, on the
#' values of \code{X} as they stand when \code{ranks = FALSE}; the Kendall
#' coefficient is tau-a with ties counted as concordant.  These are the
#' coefficients of \code{ties = "as_defined"}; by default (\code{ties =
#' "corrected"}) tied columns get the correlation of mid-ranks and tau-b, as
#' \code{\link{cor}} gives them, and untied columns the same bits as above.  In \code{cor_matrix} and \code{dcor_matrix}
#' a constant column draws a warning that names it (its coefficients measure
#' nothing); in \code{dcov_matrix} its distance covariances are 0, without
#' a warning.
#'
#' The diagonal:
#' \describe{
#'   \item{\code{cor_matrix}}{1 for every method, also for a column whose
#'     other entries are \code{NaN} (a Pearson coefficient of a column with
#'     no deviation from its mean).}
#'   \item{\code{dcov_matrix}}{each column's unbiased squared distance
#'     variance, the estimate of the column with itself (\code{dcov_u(x, x)}).}
#'   \item{\code{dcor_matrix}}{1, or \code{NaN} for a column whose distance
#'     variance is 0 (a constant column, whose other entries are \code{NaN}
#'     too).}
#' }
#'
#' \code{dcor_matrix} divides each distance covariance by the square roots of
#' the two distance variances one after the other,
#' \eqn{(\mathrm{dCov}^2_{ij} / \sqrt{\mathrm{dVar}^2_i}) /
#' \sqrt{\mathrm{dVar}^2_j}}{(dcov[i, j] / sqrt(dvar[i])) / sqrt(dvar[j])}
#' (\eqn{i > j}), instead of dividing by the root of their product: the
#' product of two variances of data of a very small or very large scale
#' (values near 1e-150 or 1e150) under- or overflows, the roots do not, so
#' the matrix is the same for data scaled by any factor, up to rounding.  It
#' therefore differs from \code{dcov / sqrt(variance_product)} of
#' \code{\link{dcov_u}} in the last bits.  The estimate is unbiased, so an
#' entry can be negative (for independent columns about half are).
#'
#' Time: \eqn{p(p-1)/2} pairs, each of order \eqn{n} (Pearson, Spearman),
#' \eqn{n \log n}{n log n} (Kendall) or \eqn{n^2} (distance covariance),
#' spread over \code{threads} threads or the workers of \code{cl} (see
#' \code{\link{tarnwick_threads}} and the section on clusters); memory: the
#' result and a few blocks of values per thread (on a cluster, the result and
#' about a block per worker on the master).  The result does not depend on
#' the number of threads or workers.  A result larger than the memory the
#' system reports available (on Linux, \code{MemAvailable}), or than
#' \code{options(tarnwick.memory_limit = bytes)}, is refused at once with its
#' size and the functions that reduce over the pairs without storing them
#' (\code{pair_tests} and the tie-corrected \code{cor_sum} and
#' \code{cor_max} check their own \eqn{p^2} memory the same way).
#'
#' @section Clusters:
#' With \code{cl}, a cluster made by \code{parallel::makeCluster}, the pairs
#' are split into blocks that the workers compute, each on \code{threads}
#' threads (1 by default), and the master assembles them; the result is
#' the same to the last bit.  Every worker loads this package itself, so it
#' must be installed on every machine.  On one machine
#' \code{parallel::makeCluster(4)} starts four local R processes; across
#' machines, give the host names (one per worker), for instance
#' \preformatted{cl <- parallel::makeCluster(c("node1", "node1", "node2", "node2"),
#'                              homogeneous = FALSE)
#' M <- dcov_matrix(X, cl = cl, threads = 8)   # 8 threads per worker
#' parallel::stopCluster(cl)}
#' which needs password-less \command{ssh} to each host and \command{Rscript}
#' on its path (see \code{\link[parallel]{makeCluster}} for the options:
#' \code{rscript}, \code{master}, \code{port}).  The sample is sent to every
#' worker once per call.  For a matrix and for a sum each block's values come
#' back to the master, which places them or folds them in pair order (a sum
#' taken in any other order would differ in its last bits; \code{dcov_sum}'s
#' sum of variance products the master computes itself); for a maximum
#' alone (\code{cor_max}, or the maxima of \code{banded_scan} without the
#' same coefficient's sum) a worker sends only its block's maximum and the
#' pair behind it, and the master keeps the last block that reaches the
#' largest, which is the fold's own maximum and pair.  So a cluster pays off
#' for a sum or matrix when the pairs cost much more than their transfer (the
#' distance covariances of many observations); for a single machine threads
#' are faster.  How a call on a cluster answers Ctrl-C, and what it does
#' with a stalled, lost or mismatched worker: \code{\link{tarnwick_threads}}.
#'
#' Other back-ends: \code{cl} may also be a BiocParallel back-end
#' (\code{BiocParallel::SnowParam(4)}, \code{MulticoreParam}, the
#' \code{BPPARAM} of a Bioconductor workflow) or \code{"future"}, which runs
#' on the workers of the current \code{future::plan()} (through
#' \pkg{future.apply}).  The result is again the same to the last bit.  Such
#' workers keep nothing between tasks, so each worker's task carries the
#' sample and a run of consecutive blocks; interrupts and failed workers are
#' then the back-end's own affair.
#'
#' @param X a numeric matrix or data frame, observations in rows and variables
#'   in columns, with finite values: at least 2 rows for \code{cor_matrix},
#'   and \eqn{4 \le n \le 46341}{4 <= n <= 46341} rows for \code{dcov_matrix}
#'   and \code{dcor_matrix}.  Integer and logical columns are taken as
#'   doubles.
#' @param method the coefficient: \code{"pearson"} (the default),
#'   \code{"spearman"} or \code{"kendall"}.
#' @param ranks for \code{method = "spearman"}: \code{TRUE} (the default) to
#'   rank each column first, \code{FALSE} to apply the formula to the values
#'   unchanged.  Ignored by the other methods.
#' @param ties \code{"corrected"} (the default) for the tie-aware
#'   coefficients of \code{\link{cor}}: the correlation of mid-ranks and
#'   Kendall's tau-b (see \code{\link{cor_sum}}; the library's own on untied
#'   data, to the bit), a constant column's row and column then \code{NaN};
#'   or \code{"as_defined"} for the coefficients above.  Spearman's with
#'   \code{ranks = FALSE} is \code{"as_defined"}.
#' @param threads the number of threads (a single whole number
#'   \eqn{\ge 1}{>= 1}); by default \code{\link{tarnwick_threads}()}, and 1
#'   per worker when \code{cl} is given.
#' @param cl \code{NULL} (the default: this R process), a cluster from
#'   \code{parallel::makeCluster} whose workers share the pairs, a BiocParallel
#'   back-end (a \code{BiocParallelParam}, such as \code{BPPARAM}), or
#'   \code{"future"} for the current \code{future::plan()}.
#' @param use what becomes of missing values (\code{NA}, \code{NaN}):
#'   \code{"everything"} (the default) refuses them, naming the first
#'   (unlike \code{\link{cor}}'s \code{"everything"}, nothing is
#'   propagated); \code{"complete.obs"} leaves out every observation (row)
#'   that holds one, with the bits of the same call on
#'   \code{X[complete.cases(X), ]}; \code{"pairwise.complete.obs"} computes
#'   each entry on the rows where both of its columns are present, with the
#'   bits of the same call on those two columns and rows (so an entry of two
#'   complete columns is that of the complete-data matrix; for the
#'   tie-corrected rank coefficients, the default, to rounding once some
#'   column is tied, as their matrix takes another road without ties), and
#'   \code{NA}
#'   where fewer than 2 rows (4 for the distance statistics) remain; the
#'   diagonal is each column's own, on its present rows.  Pairwise deletion
#'   costs one call per pattern of missing rows over the complete columns,
#'   in chunks, and one per two patterns.  Infinite values are refused
#'   always.
#' @param transposed \code{TRUE} reads \code{X} with the variables in rows
#'   and the observations in columns (genes by samples, as Bioconductor
#'   keeps expression data); \code{FALSE} (the default) the other way round.
#'   A \code{SummarizedExperiment} is always read that way, from its first
#'   assay (for another, pass \code{assay(se, "name")} with
#'   \code{transposed = TRUE}).  The matrix is transposed once in R, a copy
#'   the size of \code{X}.
#' @return A symmetric \eqn{p \times p}{p x p} double matrix whose row and
#'   column names are the column names of \code{X} (none when \code{X} has
#'   none).
#' @seealso \code{\link{cor_sum}}, \code{\link{dcov_u}}; \code{\link{cor}} for
#'   R's own coefficients.
#' @examples
#' X <- as.matrix(mtcars[, 1:5])
#' round(cor_matrix(X), 3)
#' all.equal(cor_matrix(X), cor(X))            # the same up to rounding
#' cor_matrix(X, "kendall", threads = 2)[1:3, 1:3]
#' D <- dcor_matrix(X)
#' round(D, 3)
#' all.equal(dcor_matrix(X * 1e-150), D)       # scale-free
#'
#' # Plain matrices: base R's tools apply.  A heat map of the dependence, and
#' # one row per pair of columns, the most dependent first
#' M <- dcor_matrix(as.matrix(mtcars))
#' heatmap(M, symm = TRUE, main = "Bias-corrected distance correlation")
#' image(M, axes = FALSE)
#' by_pair <- as.data.frame(as.table(M), responseName = "dcor")
#' by_pair <- by_pair[as.integer(by_pair$Var1) > as.integer(by_pair$Var2), ]
#' head(by_pair[order(-by_pair$dcor), ])
#' plot_matrix(M)                              # the diagonal masked
#'
#' # Missing values, pair by pair as in cor(use = "pairwise.complete.obs")
#' Xm <- X
#' Xm[c(2, 7), "disp"] <- NA
#' cor_matrix(Xm, use = "pairwise.complete.obs")[1:3, 1:3]
#' all.equal(cor_matrix(Xm, use = "pairwise"), cor(Xm, use = "pairwise"))
#' dcor_matrix(t(X), transposed = TRUE)[1:3, 1:3]  # variables in rows
#' @export
cor_matrix <- function(X, method = c("pearson", "spearman", "kendall"), ranks = TRUE,
                       threads = NULL, cl = NULL, ties = c("corrected", "as_defined"),
                       use = c("everything", "complete.obs", "pairwise.complete.obs"),
                       transposed = FALSE) {
  call <- sys.call()
  method <- match_choice(method, c("pearson", "spearman", "kendall"), "method", call)
  use <- as_use(use, call, pairwise_ok = TRUE)
  X <- as_sample_matrix(X, "X", min_n = 2L, needs = "a correlation coefficient",
                        call = call, use = use, transposed = transposed)
  ranks <- as_flag(ranks, "ranks", call = call)
  check_matrix_memory(ncol(X), paste("cor_sum(), cor_max() and banded_scan() reduce over the",
                                     "pairs without storing them, or pass fewer columns"), call)
  cl <- as_cluster(cl, call = call)
  threads <- call_threads(threads, cl, call)
  ties <- resolve_ties(if (!missing(ties)) ties, method, ranks, call)
  if (use == "pairwise.complete.obs") {
    warn_constant_columns(present_values_constant(X), "X", method, call = call)
    return(named_matrix(pairwise_matrix(X, function(Z, threads, cl)
      correlation_matrix(Z, method, ranks, ties, threads, cl, call, warn = FALSE),
      min_n = 2L, threads, cl,
      pair_ns = if (method == "kendall") 0.25 * nrow(X) * log2(nrow(X)) else 0.2 * nrow(X)), X))
  }
  named_matrix(correlation_matrix(X, method, ranks, ties, threads, cl, call), X)
}

# The coefficients' matrix of a checked sample (no dimnames).
correlation_matrix <- function(X, method, ranks, ties, threads, cl, call, warn = TRUE) {
  if (ties == "corrected" && method != "pearson")
    return(if (warn) tie_aware_matrix(X, method, ranks, threads, cl, call)
           else withCallingHandlers(tie_aware_matrix(X, method, ranks, threads, cl, call),
                                    tarnwick_constant_columns = function(w)
                                      invokeRestart("muffleWarning")))
  if (warn) warn_constant_columns(X, "X", method, call = call)
  if (method == "spearman" && ranks) X <- column_ranks(X)
  pair_matrix(X, method, threads, cl)
}

# The p x p matrix, diagonal 1, of the engine's statistic named `statistic`
# (a coefficient of the statistic table) of the columns of X, on this
# process's threads or on a cluster (no dimnames).
pair_matrix <- function(X, statistic, threads, cl) {
  if (is.null(cl))
    return(.Call(C_tw_pair_matrix, t(X), nrow(X), ncol(X), statistic,
                 threads_for(threads, max(scanned_pairs(ncol(X)), ncol(X))), show_progress()))
  cluster_matrix(cl, X, statistic, threads, diagonal = 1)
}

#' @rdname cor_matrix
#' @export
dcov_matrix <- function(X, threads = NULL, cl = NULL,
                        use = c("everything", "complete.obs", "pairwise.complete.obs"),
                        transposed = FALSE) {
  distance_matrix(X, threads, cl, dcor = FALSE, call = sys.call(), use, transposed)
}

#' @rdname cor_matrix
#' @export
dcor_matrix <- function(X, threads = NULL, cl = NULL,
                        use = c("everything", "complete.obs", "pairwise.complete.obs"),
                        transposed = FALSE) {
  distance_matrix(X, threads, cl, dcor = TRUE, call = sys.call(), use, transposed)
}

distance_matrix <- function(X, threads, cl, dcor, call, use = "everything", transposed = FALSE) {
  use <- as_use(use, call, pairwise_ok = TRUE)
  X <- as_sample_matrix(X, "X", min_n = 4L, max_n = max_n_distance,
                        needs = "distance covariance", call = call, use = use,
                        transposed = transposed)
  check_matrix_memory(ncol(X), paste("dcov_sum() and banded_scan() reduce over the pairs",
                                     "without storing them, or pass fewer columns"), call)
  if (dcor) warn_constant_columns(present_values_constant(X), "X", "dcor", call = call)
  cl <- as_cluster(cl, call = call)
  threads <- call_threads(threads, cl, call)
  if (use == "pairwise.complete.obs")
    return(named_matrix(pairwise_matrix(X, function(Z, threads, cl)
      distance_values(Z, dcor, threads, cl), min_n = 4L, threads, cl,
      pair_ns = 0.15 * nrow(X)^2), X))
  named_matrix(distance_values(X, dcor, threads, cl), X)
}

# The distance covariances or correlations of a checked sample (no dimnames).
distance_values <- function(X, dcor, threads, cl) {
  if (is.null(cl)) {
    M <- .Call(C_tw_pair_matrix, t(X), nrow(X), ncol(X), if (dcor) "dcor" else "dcov",
               threads_for(threads, max(scanned_pairs(ncol(X)), ncol(X))), show_progress())
  } else {
    # The master's own share, on the call's threads (1 by default with cl).
    variances <- .Call(C_tw_distance_variances, t(X), nrow(X), ncol(X),
                       threads_for(threads, ncol(X)))
    M <- cluster_matrix(cl, X, "dcov", threads, diagonal = variances, dcor = dcor)
  }
  M
}

named_matrix <- function(M, X) {
  names <- colnames(X)
  if (!is.null(names)) dimnames(M) <- list(names, names)
  M
}
