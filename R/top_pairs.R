#' The strongest pairs of variables, without every pair in memory
#'
#' The \code{k} pairs of columns \eqn{(i, j)}, \eqn{i > j}, of \code{X}
#' with the largest coefficients in absolute value (for \code{"dcor"}, the
#' largest distance correlations), or those at least \code{threshold}, with
#' the per-pair test of \code{\link{pair_tests}}: the same coefficients,
#' statistics and p-values, to the bit, as the rows of \code{pair_tests}'
#' table.  The pairs are streamed over blocks: memory grows with \code{k}
#' and the blocks in flight, not with the \eqn{p(p-1)/2} pairs, so
#' \code{top_pairs} serves a number of columns whose table of all pairs
#' would not fit.
#'
#' The p-values are each pair's own, not adjusted for the choice of the
#' strongest pairs out of all of them: for the pairs declared dependent at a
#' false discovery rate, use \code{pair_tests(X, method, alpha = 0.05)},
#' which is streamed in the same way.
#'
#' @inheritParams pair_tests
#' @param k the number of pairs to keep: a whole number \eqn{\ge 1}, or
#'   \code{Inf} with a \code{threshold} for every pair at or above it.
#'   Pairs tied in strength are taken in pair order (by \code{i}, then
#'   \code{j}).
#' @param threshold \code{NULL} (the default), or a number in [0, 1]: only
#'   the pairs whose \eqn{|estimate|} (for \code{"dcor"}, estimate) is at
#'   least \code{threshold}.
#' @param threads,cl the threads of this R process, or a cluster of R
#'   processes whose workers each send back only the strongest pairs of
#'   their blocks (as in \code{\link{cor_matrix}}); the result does not
#'   depend on them.
#' @return A pair table (class \code{"tarnwick_pairs"}) of at most \code{k}
#'   rows, the strongest first: \code{i}, \code{j}, \code{var_i},
#'   \code{var_j} (with column names), \code{estimate}, \code{statistic} and
#'   \code{p.value} as in \code{\link{pair_tests}}, without
#'   \code{p.adjusted}.  It prints its first rows and how many there are;
#'   \code{summary} and \code{plot} take it as a table of found pairs.
#' @seealso \code{\link{pair_tests}} for every pair, or the discoveries at a
#'   false discovery rate.
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(40 * 30), 40, 30, dimnames = list(NULL, paste0("g", 1:30)))
#' X[, 2] <- X[, 1] + 0.5 * X[, 2]
#' X[, 7] <- X[, 5] - X[, 7]
#' top_pairs(X, k = 3)
#' top_pairs(X, "spearman", k = Inf, threshold = 0.5)
#' @export
top_pairs <- function(X, method = c("pearson", "spearman", "kendall", "dcor"), k = 100,
                      threshold = NULL, threads = NULL, cl = NULL,
                      use = c("everything", "complete.obs"), constant = c("error", "drop"),
                      transposed = FALSE) {
  call <- sys.call()
  sample <- pair_sample(X, method, use, constant, transposed, "top_pairs", call)
  method <- sample$method; X <- sample$X; columns <- sample$columns; dropped <- sample$dropped
  p <- ncol(X)
  if (!is.null(threshold)) threshold <- as_pair_threshold(threshold, call)
  k <- as_pair_count(k, threshold, call)
  # The passes hold a block of pairs anyway: a table beyond that is checked.
  if (is.finite(k) && min(k, scanned_pairs(p)) > screen_block_pairs)
    check_pairs_memory(p, top_pair_bytes * min(k, scanned_pairs(p)),
                       sprintf("the table of the k = %s strongest pairs",
                               format(k, big.mark = ",", scientific = FALSE)),
                       "a smaller k, or a threshold", call)
  stop_constant_columns(X, "X", call)
  cl <- as_cluster(cl, call = call)
  threads <- call_threads(if (!is.null(threads)) as_threads(threads, call = call), cl, call)
  R <- if (method %in% c("spearman", "kendall")) column_ranks(X) else X
  strongest_pairs(X, R, method, k, if (is.null(threshold)) -Inf else threshold, threads, cl,
                  columns, dropped, call)
}

# Bytes per pair kept: the candidates and their merge, and the table.
top_pair_bytes <- 200

as_pair_threshold <- function(threshold, call) {
  if (!is.numeric(threshold) || length(threshold) != 1L || is.na(threshold) ||
      !(threshold >= 0 && threshold <= 1))
    stop_input(call, sprintf("'threshold' must be NULL or a single number in [0, 1], not %s",
                             describe_object(threshold)))
  as.double(threshold)
}

as_pair_count <- function(k, threshold, call) {
  if (!is.numeric(k) || length(k) != 1L || is.na(k) || k < 1 ||
      (is.finite(k) && k != trunc(k)) || (!is.finite(k) && is.null(threshold)))
    stop_input(call, sprintf(paste("'k' must be a single whole number >= 1 (Inf only with a",
                                   "threshold), not %s"), describe_object(k)))
  as.double(k)
}

# The pair table of the k pairs of largest key >= least, streamed: each block
# sends its k strongest pairs above the k-th key found so far (the key order,
# ties in pair order), kept here as the k strongest of those found and those
# sent (with k = Inf every piece, sorted once at the end); the stable sorts
# keep tied pairs in pair order.
strongest_pairs <- function(X, R, method, k, least, threads, cl, columns, dropped, call,
                            block_pairs = screen_block_pairs) {
  p <- ncol(X)
  found <- list(i = integer(), j = integer(), estimate = numeric(), key = numeric())
  pieces <- list()
  held <- 0
  available <- available_memory()
  screen_passes(X, R, method, threads, cl, laws = FALSE, block_pairs = block_pairs,
                body = function(pass, jobs) {
    pass(list(kind = "top", k = k),
         least = function(b) if (held < k) least else max(least, min(found$key)),
         function(b, r) {
      if (!length(r$key)) return()
      if (is.finite(k)) {
        both <- Map(c, found, r)
        found <<- if (length(both$key) > k) lapply(both, `[`, utils::head(order(-both$key), k))
                  else both
        held <<- length(found$key)
      } else {
        pieces[[length(pieces) + 1L]] <<- r
        held <<- held + length(r$key)
      }
      if (held > block_pairs && !is.na(available) && top_pair_bytes * held > available)
        stop_input(call, sprintf(paste(
          "the pairs at or above the threshold need more than the %s of memory available",
          "(%s pairs so far after %s of %s): a higher threshold or a finite k keeps fewer"),
          bytes_phrase(available), format(held, big.mark = ","),
          count_of(b, "block"), format(length(jobs), big.mark = ",")))
    })
  })
  if (length(pieces))
    found <- lapply(stats::setNames(nm = names(found)),
                    function(name) unlist(lapply(pieces, `[[`, name), use.names = FALSE))
  found <- lapply(found, `[`, order(-found$key))
  laws <- pair_null_laws(method, X, R, if (is.null(cl)) threads)
  tested <- pair_p_values(laws, found$estimate, found$i, found$j)
  names <- colnames(X)
  out <- data.frame(i = columns[found$i], j = columns[found$j], stringsAsFactors = FALSE)
  if (!is.null(names)) {
    out$var_i <- names[found$i]
    out$var_j <- names[found$j]
  }
  out$estimate <- tested$estimate
  out$statistic <- tested$statistic
  out$p.value <- pmin(1, tested$p_value)
  pair_table(out, method, n = nrow(X), p = p, dropped = dropped)
}
