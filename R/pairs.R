# The pair engine from R: one scan over the pairs (i, j) with i - j >= m of
# the statistics asked for, on this process's threads or on a cluster.  Every
# user function that reduces over pairs comes here, so each sum, maximum and
# pair count has one definition.

# The statistics in their one order, as the compiled statistic table lists
# them (tw_statistic_table: name, reads_ranks, has_maximum), read when the
# package loads.
pair_statistics <- character()
statistic_table <- NULL

.onLoad <- function(libname, pkgname) {
  statistic_table <<- .Call(C_tw_statistic_table)
  pair_statistics <<- statistic_table$name
}

# X, Y: checked n x p double matrices (Spearman and Kendall from Y).
# statistics: a subset of pair_statistics; variance: the dcov variance term
# too; products: the sum of the dcov pairs' variance products too; sums: the
# statistics whose sums are wanted (the others' are NA and never folded; on a
# cluster their values never leave the workers: each folds its blocks into a
# maximum).
# Returns a list: <statistic>_sum, <statistic>_max (not dcov),
# <statistic>_max_pair (c(i, j), 1-based, or NA when no pair entered the
# maximum), variance_term, variance_product_sum (NA when not asked),
# pairs (a double).
scan_pairs <- function(X, Y = X, m = 1L, statistics = pair_statistics, variance = FALSE,
                       products = FALSE, sums = statistics, threads = NULL, cl = NULL) {
  n <- nrow(X)
  p <- ncol(X)
  statistics <- intersect(pair_statistics, statistics)
  if (is.null(cl)) {
    units <- max(scanned_pairs(p, m), p, if (variance) n * (n - 1) / 2 else 0)
    # Y is read for the rank statistics only: no second copy of the sample
    # when it is X or not read.
    tx <- t(X)
    ranks <- any(statistic_table$reads_ranks[match(statistics, pair_statistics)])
    ty <- if (!ranks || identical(X, Y)) tx else t(Y)
    r <- .Call(C_tw_pair_scan, tx, ty, n, p, as.integer(max(m, 1L)),
               structure(statistics, sums = intersect(statistics, sums)),
               products, variance, threads_for(threads, units), show_progress())
    r <- as.list(r)
  } else {
    r <- cluster_scan(cl, X, Y, max(m, 1L), statistics, products, variance, threads, sums)
  }
  out <- list()
  for (k in seq_along(pair_statistics)) {
    s <- pair_statistics[k]
    wanted_s <- s %in% statistics
    out[[paste0(s, "_sum")]] <- if (wanted_s) r[[paste0(s, "_sum")]] else NA_real_
    if (statistic_table$has_maximum[k]) {
      out[[paste0(s, "_max")]] <- if (wanted_s) r[[paste0(s, "_max")]] else NA_real_
      out[[paste0(s, "_max_pair")]] <- pair_of_index(r[[paste0(s, "_index")]], max(m, 1L))
    }
  }
  out$variance_term <- if (variance && "dcov" %in% statistics) r$variance_term else NA_real_
  out$variance_product_sum <- if (products && "dcov" %in% statistics)
    r$variance_product_sum else NA_real_
  out$pairs <- r$pairs
  out
}

# Number of pairs (i, j), 1 <= j < i <= p, with i - j >= m, as a double
# (exact up to 2^53).
scanned_pairs <- function(p, m = 1) {
  k <- as.double(p) - max(as.double(m), 1)
  if (k <= 0) 0 else k * (k + 1) / 2
}

# The pair (i, j), 1-based, of 0-based pair-order index q among the pairs with
# i - j >= m: rows i = m + 1, ..., p, row i holding j = 1, ..., i - m.  NA for
# an NA index.
pair_of_index <- function(q, m = 1L) {
  if (is.na(q) || q < 0) return(c(i = NA_integer_, j = NA_integer_))
  k <- floor((sqrt(8 * q + 1) - 1) / 2)  # rows with pairs before the pair's row
  while (k * (k + 1) / 2 > q) k <- k - 1
  while ((k + 1) * (k + 2) / 2 <= q) k <- k + 1
  j <- q - k * (k + 1) / 2
  c(i = as.integer(k + m + 1), j = as.integer(j + 1))
}
