#' Unbiased squared distance covariance
#'
#' \code{dcov_u} computes the unbiased (U-centred) estimate of the squared
#' distance covariance of two variables observed on the same \eqn{n}
#' observations, and the product of their two distance variances;
#' \code{dcov_sum} sums both over all pairs of columns of a matrix.
#'
#' For a variable \eqn{x} with distances \eqn{a_{kl} = |x_k - x_l|}{a_kl = |x_k - x_l|}, row sums
#' \eqn{a_{k\cdot}}{a_k.} and total \eqn{a_{\cdot\cdot}}{a_..}, the U-centred
#' distance matrix is
#' \deqn{\tilde A_{kl} = a_{kl} - \frac{a_{k\cdot}}{n-2} - \frac{a_{l\cdot}}{n-2}
#'   + \frac{a_{\cdot\cdot}}{(n-1)(n-2)} \quad (k \ne l), \qquad
#'   \tilde A_{kk} = 0,}{A~[k,l] = a[k,l] - a[k,.]/(n-2) - a[l,.]/(n-2)
#'   + a[.,.]/((n-1)(n-2)) for k != l, and A~[k,k] = 0,}
#' and with \eqn{\tilde B}{B~} that of \eqn{y} the estimate is
#' \deqn{\widehat{\mathrm{dCov}}^2_n(x, y) = \frac{1}{n(n-3)}
#'   \sum_{k \ne l} \tilde A_{kl} \tilde B_{kl},}{dCov^2_n(x, y) =
#'   1/(n(n-3)) sum over k != l of A~[k,l] B~[k,l],}
#' an unbiased estimator of the squared distance covariance (Szekely and
#' Rizzo, 2014).  The population quantity is zero if and only if \eqn{x} and
#' \eqn{y} are independent, and positive otherwise; the estimate is not: it
#' scatters around zero for independent samples and can be negative.
#' The second value is \eqn{\widehat{\mathrm{dCov}}^2_n(x, x) \cdot
#' \widehat{\mathrm{dCov}}^2_n(y, y)}{dCov^2_n(x, x) dCov^2_n(y, y)}, the
#' product of the two distance variances: the bias-corrected distance
#' correlation is the first value divided by the square root of the second.
#'
#' The estimate divides by \eqn{n(n-3)} and by \eqn{n-2}, so it needs
#' \eqn{n \ge 4}{n >= 4}; the library forms \eqn{n(n-1)} and
#' \eqn{n(n-3)} in 32-bit integers, which bounds \eqn{n} by 46341.  Time is
#' of order \eqn{n^2} per pair of variables.  Every result is fixed to the
#' last bit.
#'
#' @param x,y numeric vectors of the same length \eqn{n}, \eqn{4 \le n \le
#'   46341}{4 <= n <= 46341}, with finite values (a one-column matrix or data
#'   frame is taken as its column).
#' @param use for \code{dcov_u}: \code{"everything"} (the default) refuses
#'   missing values; \code{"complete.obs"} leaves out the observations
#'   where \code{x} or \code{y} is missing.  For \code{dcov_sum}: as in
#'   \code{\link{cor_sum}}.
#' @return \code{dcov_u}: a named numeric vector, \code{dcov} (the estimate)
#'   and \code{variance_product} (the product of the two distance variances).
#' @references
#' Szekely, G. J. and Rizzo, M. L. (2014). Partial distance correlation with
#' methods for dissimilarities. \emph{The Annals of Statistics}, 42(6),
#' 2382--2412.
#' @seealso \code{\link{banded_scan}}, which also returns the
#'   distance-covariance sum over the pairs at least \eqn{m} apart.
#' @examples
#' set.seed(1)
#' x <- rnorm(100)
#' dcov_u(x, x^2)        # dependent, though uncorrelated
#' dcov_u(x, rnorm(100)) # independent: near zero, of either sign
#' v <- dcov_u(x, x^2)
#' v[["dcov"]] / sqrt(v[["variance_product"]])  # bias-corrected distance correlation
#'
#' dcov_sum(as.matrix(mtcars[, 1:4]))
#' y <- x^2
#' y[3] <- NA
#' dcov_u(x, y, use = "complete.obs")   # the 99 complete observations
#' @export
dcov_u <- function(x, y, use = c("everything", "complete.obs")) {
  call <- sys.call()
  use <- as_use(use, call)
  needs <- "distance covariance"
  x <- as_sample_vector(x, "x", min_n = 4L, max_n = max_n_distance, needs = needs,
                        call = call, use = use)
  y <- as_sample_vector(y, "y", min_n = 4L, max_n = max_n_distance, needs = needs,
                        call = call, use = use)
  if (length(x) != length(y)) {
    stop_input(call, sprintf("'x' and 'y' must have the same length, not %d and %d",
                             length(x), length(y)))
  }
  if (use == "complete.obs") {
    xy <- drop_incomplete(list(cbind(x), cbind(y)), c("x", "y"), 4L, needs, call)
    x <- as.vector(xy[[1L]]); y <- as.vector(xy[[2L]])
  }
  r <- .C("dCOV_new", x, y, length(x), dcov = 0, variance_product = 0,
          PACKAGE = "Tarnwick")
  c(dcov = r$dcov, variance_product = r$variance_product)
}

#' @rdname dcov_u
#' @param X for \code{dcov_sum}: a numeric matrix or data frame, observations
#'   in rows and variables in columns, with \eqn{4 \le n \le 46341}{4 <= n <=
#'   46341} rows of finite values.
#' @return \code{dcov_sum}: a named numeric vector, \code{dcov_sum} (the sum of
#'   \code{dcov} over the \eqn{p(p-1)/2} pairs of columns) and
#'   \code{variance_product_sum} (the sum of \code{variance_product}); both 0
#'   when \code{X} has fewer than two columns.  The pairs are added in the
#'   order \eqn{i = 2, \dots, p}, \eqn{j = 1, \dots, i - 1}, column \eqn{i}
#'   first, whatever the number of threads or workers.
#' @param threads for \code{dcov_sum}: the number of threads (a single whole
#'   number \eqn{\ge 1}{>= 1}); by default \code{\link{tarnwick_threads}()},
#'   and 1 per worker when \code{cl} is given.
#' @param cl for \code{dcov_sum}: \code{NULL} (this R process), or a cluster
#'   from \code{parallel::makeCluster} (see \code{\link{cor_matrix}}, section
#'   Clusters).
#' @param transposed for \code{dcov_sum}: \code{TRUE} reads \code{X} with the variables in rows
#'   and the observations in columns (genes by samples, as Bioconductor
#'   keeps expression data); \code{FALSE} (the default) the other way round.
#'   A \code{SummarizedExperiment} is always read that way, from its first
#'   assay (for another, pass \code{assay(se, "name")} with
#'   \code{transposed = TRUE}).  The matrix is transposed once in R, a copy
#'   the size of \code{X}.
#' @export
dcov_sum <- function(X, threads = NULL, cl = NULL, use = c("everything", "complete.obs"),
                     transposed = FALSE) {
  call <- sys.call()
  use <- as_use(use, call)
  X <- as_sample_matrix(X, "X", min_n = 4L, max_n = max_n_distance,
                        needs = "distance covariance", call = call, use = use,
                        transposed = transposed)
  cl <- as_cluster(cl, call = call)
  threads <- call_threads(threads, cl, call)
  r <- scan_pairs(X, X, 1L, "dcov", products = TRUE, threads = threads, cl = cl)
  c(dcov_sum = r$dcov_sum, variance_product_sum = r$variance_product_sum)
}
