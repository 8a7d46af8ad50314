# Threads and clusters: scaling of the matrices, sums and scan with the
# number of threads, the matrices against WGCNA::cor, pcaPP::cor.fk and a loop
# of energy over pairs, and a 2-worker PSOCK cluster against 2 threads.
#   Rscript bench/peers_threads.R <out.csv>
# One run of each peer comparison (they take seconds).  Each thread count of
# the scaling rows is timed three times, in rounds over all the counts, and
# the median kept: one run alone varies by a fifth or more on a shared virtual
# machine, and rounds spread a slow spell over every count.  The ratio column
# of the report is the other time over ours, so for a thread row it is the
# speed-up over one thread.  Rows say "bits" when every run of every thread
# count gave the same result.
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "peers_threads.csv"
suppressMessages({ library(Tarnwick); library(parallel) })
source("bench/peer_timing.R")
options(tarnwick.progress = FALSE)

cores <- parallel::detectCores()
thread_counts <- unique(c(1L, 2L, 4L, 8L, cores))
thread_counts <- thread_counts[thread_counts <= max(cores, 8L)]
agree <- function(a, b) {
  if (identical(a, b)) return("bits")
  d <- max(abs(unclass(a) - unclass(b)))
  if (d <= 1e-12 * max(1, max(abs(unclass(b))))) "1e-12" else sprintf("DIFFER %.2g", d)
}

scaling <- function(routine, size, f) {
  ms <- matrix(NA_real_, 3, length(thread_counts))
  first <- NULL
  same <- TRUE
  for (round in 1:3) {
    for (t in seq_along(thread_counts)) {
      r <- elapsed_ms(function() f(thread_counts[t]))
      ms[round, t] <- r$ms
      if (is.null(first)) first <- r$value else same <- same && identical(r$value, first)
      r <- NULL
    }
  }
  base <- median(ms[, 1])
  for (t in seq_along(thread_counts)[-1]) {
    row(routine, sprintf("%s, %d threads", size, thread_counts[t]), median(ms[, t]),
        "1 thread", base, if (same) "bits" else "DIFFER")
  }
}

set.seed(20261224)
X <- matrix(rnorm(100 * 5000), 100)
invisible(scaling("cor_matrix(kendall)", "n=100,p=5000",
                  function(k) cor_matrix(X, "kendall", threads = k)))
invisible(scaling("dcov_sum", "n=100,p=5000", function(k) dcov_sum(X, threads = k)))
X2 <- matrix(rnorm(200 * 2000), 200)
invisible(scaling("banded_scan", "n=200,p=2000",
                  function(k) unclass(banded_scan(X2, threads = k))))

# Peers on the same data.
X5 <- matrix(rnorm(500 * 5000), 500)
if (requireNamespace("WGCNA", quietly = TRUE)) {
  for (k in unique(c(1L, cores))) {
    ours <- elapsed_ms(function() cor_matrix(X5, threads = k))
    theirs <- elapsed_ms(function() WGCNA::cor(X5, nThreads = k))
    row("cor_matrix(pearson)", sprintf("n=500,p=5000, %d threads", k), ours$ms,
        sprintf("WGCNA::cor nThreads=%d", k), theirs$ms,
        agree(ours$value, unname(as.matrix(theirs$value))))
  }
}
if (requireNamespace("pcaPP", quietly = TRUE)) {
  Xk <- matrix(rnorm(100 * 1000), 100)
  ours <- elapsed_ms(function() cor_matrix(Xk, "kendall", threads = cores))
  theirs <- elapsed_ms(function() pcaPP::cor.fk(Xk))
  row("cor_matrix(kendall)", sprintf("n=100,p=1000, %d threads", cores), ours$ms,
      "pcaPP::cor.fk", theirs$ms, agree(ours$value, theirs$value))
}
if (requireNamespace("energy", quietly = TRUE)) {
  Xd <- matrix(rnorm(100 * 200), 100)
  p <- ncol(Xd)
  ours <- elapsed_ms(function() dcor_matrix(Xd, threads = cores))
  ours1 <- elapsed_ms(function() dcor_matrix(Xd, threads = 1))
  # The loop over a subset of the 19900 pairs, extrapolated.
  pairs <- which(lower.tri(diag(p)), arr.ind = TRUE)
  subset <- pairs[seq_len(2000), , drop = FALSE]
  loop <- elapsed_ms(function() {
    apply(subset, 1, function(ij) energy::bcdcor(Xd[, ij[1]], Xd[, ij[2]]))
  })
  loop_ms <- loop$ms * nrow(pairs) / nrow(subset)
  row("dcor_matrix", sprintf("n=100,p=200, %d threads", cores), ours$ms,
      "energy::bcdcor loop (2000 of 19900 pairs, scaled)", loop_ms,
      agree(ours$value[subset], loop$value))
  row("dcor_matrix", "n=100,p=200, 1 thread", ours1$ms,
      "energy::bcdcor loop (2000 of 19900 pairs, scaled)", loop_ms,
      agree(ours1$value[subset], loop$value))
}

# A 2-worker PSOCK cluster on this machine against 2 threads.
cl <- parallel::makePSOCKcluster(2)
invisible(parallel::clusterEvalQ(cl, library(Tarnwick)))
threads2 <- elapsed_ms(function() dcov_sum(X, threads = 2))
cluster <- elapsed_ms(function() dcov_sum(X, cl = cl))
row("dcov_sum", "n=100,p=5000, 2-worker PSOCK", cluster$ms, "2 threads", threads2$ms,
    agree(cluster$value, threads2$value))
# A maximum alone: each job sends back its maximum and pair, not its values.
threads2 <- elapsed_ms(function() cor_max(X, "kendall", threads = 2))
cluster <- elapsed_ms(function() cor_max(X, "kendall", cl = cl))
row("cor_max(kendall)", "n=100,p=5000, 2-worker PSOCK", cluster$ms, "2 threads", threads2$ms,
    agree(cluster$value, threads2$value))
threads2 <- elapsed_ms(function() cor_matrix(X, "kendall", threads = 2))
cluster <- elapsed_ms(function() cor_matrix(X, "kendall", cl = cl))
row("cor_matrix(kendall)", "n=100,p=5000, 2-worker PSOCK", cluster$ms, "2 threads",
    threads2$ms, agree(cluster$value, threads2$value))
parallel::stopCluster(cl)

write_peer_rows(out_file)
