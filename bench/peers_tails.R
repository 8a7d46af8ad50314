# The p-values of the correlation maxima and of pair_tests: the per-pair
# tails computed in C on every thread against the same tails in R on one
# (the law without its native description), and the whole test against the
# scan that gives its statistic.
#   Rscript bench/peers_tails.R <out.csv>
# The R tails run once (seconds to tens of seconds), and so does the screen
# at p = 20000; the tails are medians of three runs, and the whole test and
# its scan (also on 1 and 4 threads, for both maxima at p = 10000 and 20000,
# and on a transcriptome-like sample of Poisson counts among normal columns)
# medians of seven runs of each taken in turns, so that a change in the
# machine's load falls on both.  A row's ratio is the other time over ours.
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "peers_tails.csv"
suppressMessages(library(Tarnwick))
source("bench/peer_timing.R")
options(tarnwick.progress = FALSE)
ns <- asNamespace("Tarnwick")

median3 <- function(f) {
  runs <- lapply(1:3, function(k) elapsed_ms(f))
  list(ms = median(vapply(runs, `[[`, 0, "ms")), value = runs[[1]]$value)
}
# The medians of seven runs of f and of g, in turns (ms, high-resolution
# clock).
in_turns <- function(f, g, runs = 7L) {
  f(); g()
  once <- function(h) { t <- bench::hires_time(); h(); (bench::hires_time() - t) * 1e3 }
  times <- vapply(seq_len(runs), function(k) c(once(f), once(g)), c(0, 0))
  c(median(times[1L, ]), median(times[2L, ]))
}
in_r <- function(law) { law$native <- NULL; law }
exact_sidak <- function(law) { law$native$exact_sidak <- TRUE; law }

# The maximum's p-value: the tails alone (C, all threads / R, one thread),
# and the whole test against its scan.
max_rows <- function(X, coefficient, size) {
  statistic <- paste0(coefficient, "_max")
  R <- ns$column_ranks(X); p <- ncol(X)
  law <- ns$law_of(coefficient, X, R, 1L)
  scan <- banded_scan(X, statistics = statistic)
  t <- ns$observed_statistics(scan, R, 1L, tau_b = coefficient == "kendall")[[statistic]]
  ours <- median3(function() ns$max_p_value(law, t, p, 1L))
  exact <- median3(function() ns$max_p_value(exact_sidak(law), t, p, 1L))
  theirs <- elapsed_ms(function() ns$max_p_value(in_r(law), t, p, 1L))
  row(sprintf("%s p-value (tails)", statistic), size, ours$ms, "exact per-pair tails in C",
      exact$ms, agree(ours$value, exact$value))
  row(sprintf("%s p-value (tails)", statistic), size, ours$ms, "the tails in R", theirs$ms,
      if (identical(ours$value, theirs$value)) "bits" else agree(ours$value, theirs$value))
  ms <- in_turns(function() independence_test(X, statistics = statistic),
                 function() banded_scan(X, statistics = statistic))
  row(sprintf("independence_test(%s)", statistic), size, ms[1], "banded_scan alone", ms[2], "-")
}

# The whole test against its scan with the same threads, 1 and 4.
thread_rows <- function(X, statistic, size) {
  for (k in c(1L, 4L)) {
    ms <- in_turns(function() independence_test(X, statistics = statistic, threads = k),
                   function() banded_scan(X, statistics = statistic, threads = k))
    row(sprintf("independence_test(%s), threads = %d", statistic, k), size, ms[1],
        sprintf("banded_scan alone, threads = %d", k), ms[2], "-")
  }
}

set.seed(20261225)
X <- matrix(rnorm(20 * 10000), 20)
max_rows(X, "pearson", "n=20,p=10000")
thread_rows(X, "pearson_max", "n=20,p=10000")
thread_rows(X, "spearman_max", "n=20,p=10000")
X2 <- matrix(rnorm(20 * 20000), 20)
thread_rows(X2, "pearson_max", "n=20,p=20000")
thread_rows(X2, "spearman_max", "n=20,p=20000")
# A transcriptome-like sample: Poisson counts among normal columns.
Xc <- cbind(matrix(rnorm(20 * 8000), 20), matrix(rpois(20 * 2000, 2), 20))
thread_rows(Xc, "pearson_max", "n=20,p=10000,2000 Poisson")
thread_rows(Xc, "spearman_max", "n=20,p=10000,2000 Poisson")
Xt <- cbind(matrix(rnorm(20 * 4000), 20), matrix(rpois(20 * 1000, 2), 20))
max_rows(Xt, "spearman", "n=20,p=5000,1000 Poisson")

# pair_tests' per-pair tails at each pair's own value.
Xp <- cbind(matrix(rnorm(30 * 1500), 30), matrix(rpois(30 * 500, 2), 30))
R <- ns$column_ranks(Xp)
pairs <- ns$scanned_pair_indices(ncol(Xp), 1L)
rho2 <- cor_matrix(Xp, "spearman")[cbind(pairs$i, pairs$j)]^2
law <- ns$law_of("spearman", Xp, R, 1L)
ours <- median3(function() ns$pair_tails(law, rho2, pairs$i, pairs$j))
theirs <- elapsed_ms(function() in_r(law)$tail(rho2, pairs$i, pairs$j))
row("pair_tests(spearman) tails", "n=30,p=2000,500 Poisson", ours$ms, "the tails in R",
    theirs$ms, if (identical(ours$value, theirs$value)) "bits" else agree(ours$value, theirs$value))

# The streamed screen of pair_tests(alpha = 0.05) at n = 100, p = 20000, in a
# process of its own for its peak resident memory (bench/screen.R), once.
screen <- system2(file.path(R.home("bin"), "Rscript"), c("bench/screen.R", "20000", "pearson"),
                  stdout = TRUE)
seconds <- as.numeric(sub(".*discoveries.*, ([0-9.]+) s, peak.*", "\\1", screen))
peak <- sub(".*peak resident ([0-9]+) MB.*", "\\1", screen)
row("pair_tests(pearson, alpha = 0.05)", "n=100,p=20000", seconds * 1e3,
    sprintf("peak resident %s MB", peak), NA, "-")

write_peer_rows(out_file)
print(do.call(rbind, peer_rows$rows))
