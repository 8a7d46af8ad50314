# banded_scan and independence_test asked for a few statistics against the
# whole call, on the same data and one thread, through the R functions as a
# user would call them.  "bits": the statistic has the same bits in both.
#   Rscript bench/peers_interface.R <out.csv>
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "peers_interface.csv"
suppressMessages({ library(Tarnwick); library(bench) })

source("bench/peer_timing.R")


set.seed(20261224)
n <- 100L; p <- 1000L
X <- matrix(rnorm(n * p), n, p)
subsets <- list("pearson_sum", c("pearson_sum", "spearman_sum", "kendall_sum"),
                "kendall_max", "dcov_sum", "variance_term", c("dcov_sum", "variance_term"))
for (m in c(1L, 3L)) {
  whole <- banded_scan(X, m, threads = 1)
  whole_ms <- median_ms(function() banded_scan(X, m, threads = 1))
  for (statistics in subsets) {
    part <- banded_scan(X, m, statistics = statistics, threads = 1)
    row(sprintf("banded_scan(%s)", paste(statistics, collapse = "+")),
        sprintf("n=%d,p=%d,m=%d, 1 thread", n, p, m),
        median_ms(function() banded_scan(X, m, statistics = statistics, threads = 1)),
        "whole banded_scan", whole_ms,
        same_bits(unclass(part)[statistics], unclass(whole)[statistics]))
  }
}

p <- 200L
X <- X[, seq_len(p)]
whole <- independence_test(X, threads = 1)
whole_ms <- median_ms(function() independence_test(X, threads = 1))
for (statistics in list("pearson_sum", "spearman_max", "dcov_sum")) {
  part <- independence_test(X, statistics = statistics, threads = 1)
  row(sprintf("independence_test(%s)", statistics), sprintf("n=%d,p=%d, 1 thread", n, p),
      median_ms(function() independence_test(X, statistics = statistics, threads = 1)),
      "all seven tests", whole_ms,
      same_bits(unclass(part)[[statistics]], unclass(whole)[[statistics]]))
}

write_peer_rows(out_file)
