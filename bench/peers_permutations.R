# Permutation tests: the null statistics of independence_test(X, permutations
# = B), whole scans shared out over the threads (one permutation per thread
# at a time), against one threaded banded_scan per permutation (a loop over
# the permuted matrices, the way the permutations were computed before).
#   Rscript bench/peers_permutations.R <out.csv>
# One run of each (the large case takes minutes); B from the environment
# variable TARNWICK_BENCH_PERMUTATIONS (999), the large case left out when
# TARNWICK_BENCH_LARGE=false.  "bits": both gave identical statistics.
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "peers_permutations.csv"
suppressMessages(library(Tarnwick))
source("bench/peer_timing.R")
options(tarnwick.progress = FALSE)

B <- as.integer(Sys.getenv("TARNWICK_BENCH_PERMUTATIONS", "999"))
large <- !identical(tolower(Sys.getenv("TARNWICK_BENCH_LARGE", "true")), "false")
threads <- tarnwick_threads()
statistics <- c("dcov_sum", "pearson_sum", "spearman_sum", "kendall_sum", "pearson_max",
                "spearman_max", "kendall_max")

loop_of_scans <- function(X, Y, B, threads) {
  n <- nrow(X); p <- ncol(X)
  column <- rep(seq_len(p), each = n)
  null <- matrix(0, B, length(statistics), dimnames = list(NULL, statistics))
  for (b in seq_len(B)) {
    o <- order(column, stats::runif(n * p))
    s <- banded_scan(matrix(X[o], n, p), Y = matrix(Y[o], n, p), statistics = statistics,
                     threads = threads)
    null[b, ] <- unlist(s[statistics])
  }
  null
}

case <- function(n, p, k) {
  set.seed(1)
  X <- matrix(rnorm(n * p), n, p)
  Y <- apply(X, 2, rank)
  set.seed(2)
  new <- elapsed_ms(function() Tarnwick:::permutation_scans(X, Y, 1L, statistics, B, k))
  set.seed(2)
  old <- elapsed_ms(function() loop_of_scans(X, Y, B, k))
  row("independence_test permutations",
      sprintf("n=%d,p=%d,B=%d, %d thread%s", n, p, B, k, if (k == 1L) "" else "s"),
      new$ms, "one threaded scan per permutation", old$ms, same_bits(new$value, old$value))
}

case(50L, 20L, 1L)
case(50L, 20L, threads)
if (large) case(100L, 1000L, threads)
write_peer_rows(out_file)
print(do.call(rbind, peer_rows$rows))
