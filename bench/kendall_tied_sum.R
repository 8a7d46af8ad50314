# The asymptotic kendall_sum test on tied count data against the scan that
# gives its statistic (cor_sum with tau-b): the law's sums over the pairs
# are O(p^2) work.  Counts without two-valued columns (the sums in C), and
# low counts at n = 20 (two-valued columns among them: their pairs' moments
# stay in R), on 1 and 4 threads; medians of three runs.
#   Rscript bench/kendall_tied_sum.R
suppressMessages(library(Tarnwick))
options(tarnwick.progress = FALSE, warn = -1)

median_ms <- function(f) {
  median(vapply(1:3, function(k) {
    gc(verbose = FALSE)
    system.time(f())[["elapsed"]] * 1e3
  }, 0))
}

set.seed(20261226)
samples <- list(
  list(name = "Poisson(5)", X = matrix(rpois(50 * 4000, 5), 50)),
  list(name = "Poisson(5)", X = matrix(rpois(50 * 10000, 5), 50)),
  list(name = "Poisson(1)", X = matrix(rpois(20 * 4000, 1), 20)))
for (s in samples) {
  X <- s$X[, apply(s$X, 2L, function(x) length(unique(x)) > 1L)]
  storage.mode(X) <- "double"
  two <- sum(apply(X, 2L, function(x) length(unique(x)) == 2L))
  for (threads in c(1L, 4L)) {
    test <- median_ms(function() independence_test(X, statistics = "kendall_sum", threads = threads))
    scan <- median_ms(function() cor_sum(X, "kendall", ties = "corrected", threads = threads))
    cat(sprintf("%-10s n=%3d p=%5d two-valued=%4d threads=%d  test %8.0f ms  scan %6.0f ms  ratio %6.2f\n",
                s$name, nrow(X), ncol(X), two, threads, test, scan, test / scan))
  }
}
