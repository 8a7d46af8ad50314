# The p-value of a correlation maximum on tied count data against the scan
# that gives its statistic: Poisson columns (means 0.5 to 20) among normal
# ones, and samples of counts alone, at n = 20, 100, 200 and p = 2000 and
# 10^4, on 1 and 4 threads.  Each row: the whole independence_test, the
# statistic alone (banded_scan, and tau-b's scan for a tied Kendall
# maximum), and the test's parts: the law (law_of), the Sidak total
# (max_p_value) and the range of the pairs' moments that level_filter reads
# (tw_fitted_tail_range); all medians of three runs.  `route` says how the
# Sidak total was summed: "table" (the exact table of column classes, with
# their number), or "pairs" (the cells or the per-pair pass).
#   Rscript bench/tied_tails.R <out.csv> [quick]
# `quick`: n = 20 and p = 10^4 only.
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "tied_tails.csv"
quick <- length(args) > 1L && args[2] == "quick"
suppressMessages(library(Tarnwick))
options(tarnwick.progress = FALSE, warn = -1)
ns <- asNamespace("Tarnwick")

median_ms <- function(f) {
  median(vapply(1:3, function(k) {
    gc(verbose = FALSE)
    system.time(f())[["elapsed"]] * 1e3
  }, 0))
}

counts <- function(n, p) {
  means <- exp(runif(p, log(0.5), log(20)))
  matrix(rpois(n * p, rep(means, each = n)), n)
}
# Doubles, as independence_test takes them (the laws of an integer matrix
# take R's own road).
sample_of <- function(kind, n, p) {
  X <- if (kind == "counts") counts(n, p) else cbind(matrix(rnorm(n * (p - p %/% 5)), n), counts(n, p %/% 5))
  X <- X[, apply(X, 2L, function(x) length(unique(x)) > 1L)]
  storage.mode(X) <- "double"
  X
}

rows <- list()
measure <- function(X, kind, coefficient, threads) {
  statistic <- paste0(coefficient, "_max")
  n <- nrow(X); p <- ncol(X)
  R <- ns$column_ranks(X, threads)
  kendall <- coefficient == "kendall"
  statistic_of <- function() {
    scan <- banded_scan(X, statistics = statistic, threads = threads)
    ns$observed_statistics(scan, R, 1L, tau_b = kendall, threads)[[statistic]]
  }
  t <- statistic_of()
  summaries <- ns$test_summaries(X, R, 1L, statistic, threads)
  law <- ns$law_of(coefficient, X, R, 1L, threads, summaries)
  law$threads <- threads
  native <- law$native
  # As rank_level_bound passes it.
  range_law <- c(native, if (native$kind == "score") list(coordinate = ns$fourth_power_factor()))
  key <- cbind(native$U, native$ties, native$skip, native$untied)
  classes <- length(ns$column_classes(key)$representative)
  route <- if (classes^2 <= p * (p - 1) / 16) sprintf("table (%d classes)", classes) else "pairs"
  rows[[length(rows) + 1L]] <<- data.frame(
    sample = kind, n = n, p = p, statistic = statistic, threads = threads,
    test_ms = median_ms(function() independence_test(X, statistics = statistic, threads = threads)),
    scan_ms = median_ms(statistic_of),
    law_ms = median_ms(function() ns$law_of(coefficient, X, R, 1L, threads, summaries)),
    sidak_ms = median_ms(function() ns$max_p_value(law, t, p, 1L)),
    range_ms = median_ms(function() .Call(ns$C_tw_fitted_tail_range, range_law, 1L, threads)),
    route = route)
  r <- rows[[length(rows)]]
  cat(sprintf("%-7s n=%3d p=%5d %-13s threads=%d  test %7.0f  scan %7.0f  ratio %5.2f  law %6.0f  sidak %6.0f  range %6.0f  %s\n",
              kind, n, p, statistic, threads, r$test_ms, r$scan_ms, r$test_ms / r$scan_ms,
              r$law_ms, r$sidak_ms, r$range_ms, route))
}

set.seed(20261226)
sizes <- if (quick) list(c(20, 10000)) else list(c(20, 2000), c(20, 10000), c(100, 2000),
                                                   c(100, 10000), c(200, 2000))
for (size in sizes)
  for (kind in c("mixed", "counts")) {
    X <- sample_of(kind, size[1], size[2])
    for (coefficient in c("spearman", "pearson", "kendall"))
      for (threads in c(1L, 4L)) measure(X, kind, coefficient, threads)
  }
out <- do.call(rbind, rows)
out$ratio <- out$test_ms / out$scan_ms
write.csv(out, out_file, row.names = FALSE)
