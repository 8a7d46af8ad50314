# The cost of pair_tests(method = "dcor") without permutations, and of its
# per-column moments: the three-cumulant ones (distance_moments) and, where
# the installed package has them, the four-cumulant ones
# (distance_fourth_moments).  Run from the repository root against any
# installed version (R_LIBS), so that two builds compare on the same data:
#   Rscript bench/dcor_pair_tests.R [out.csv]
# pair_tests at n = 100, p = 2000 (about 2 million pairs) is the median of
# three runs on 4 threads; distance_moments at n = 100, p = 20000 runs once
# (on 1 and 4 threads where it takes them).
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(Tarnwick))
options(tarnwick.progress = FALSE)
ns <- asNamespace("Tarnwick")
elapsed <- function(f) { gc(); unname(system.time(f())[["elapsed"]]) }

set.seed(20261225)
X <- matrix(rexp(100 * 2000), 100)
runs <- vapply(1:3, function(k) elapsed(function() pair_tests(X, "dcor", threads = 4L)), 0)
rows <- data.frame(step = "pair_tests(X, \"dcor\")", size = "n=100,p=2000", seconds = median(runs))
Y <- matrix(rexp(100 * 20000), 100)
moments <- NULL
# The three-cumulant sums: on 1 and 4 threads where they take `threads` (in
# C), else the one-thread R loop.
if ("threads" %in% names(formals(ns$distance_moments))) {
  for (threads in c(1L, 4L))
    rows <- rbind(rows, data.frame(
      step = sprintf("distance_moments, %d threads", threads), size = "n=100,p=20000",
      seconds = elapsed(function() moments <<- ns$distance_moments(Y, threads))))
} else {
  rows <- rbind(rows, data.frame(step = "distance_moments", size = "n=100,p=20000",
                                 seconds = elapsed(function() moments <<- ns$distance_moments(Y))))
}
# The four-cumulant sums on 1 and 4 threads (a version without `threads`
# runs on one thread whatever it is asked): the median of three runs at
# p = 2000, one run at p = 20000.
if (exists("distance_fourth_moments", envir = ns)) {
  fourth <- ns$distance_fourth_moments
  threaded <- "threads" %in% names(formals(fourth))
  run <- function(Z, m, threads) {
    if (threaded) elapsed(function() fourth(Z, m, threads)) else elapsed(function() fourth(Z, m))
  }
  small <- Y[, 1:2000]
  small_moments <- moments[1:2000, , drop = FALSE]
  for (threads in c(1L, 4L)) {
    rows <- rbind(rows, data.frame(
      step = sprintf("distance_fourth_moments, %d threads", threads), size = "n=100,p=2000",
      seconds = median(vapply(1:3, function(k) run(small, small_moments, threads), 0))))
    rows <- rbind(rows, data.frame(
      step = sprintf("distance_fourth_moments, %d threads", threads), size = "n=100,p=20000",
      seconds = run(Y, moments, threads)))
  }
}
rows$library <- dirname(find.package("Tarnwick"))
print(rows, row.names = FALSE)
if (length(args)) utils::write.csv(rows, args[[1L]], row.names = FALSE)
