# banded_scan asked for a few statistics against the whole scan, on the same
# data, through the R function as a user would call it.
#   Rscript bench/peers_interface.R <out.csv>
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "peers_interface.csv"
suppressMessages({ library(Tarnwick); library(bench) })

source("bench/peer_timing.R")

set.seed(20261224)
n <- 100L; p <- 200L
X <- matrix(rnorm(n * p), n, p)
for (m in c(1L, 3L)) for (statistic in c("pearson_sum", "kendall_max", "dcov_sum")) {
  add(paste0("banded_scan(", statistic, ")"), sprintf("n=%d,p=%d,m=%d", n, p, m),
      function() banded_scan(X, m, statistics = statistic)[[statistic]],
      "whole banded_scan", function() banded_scan(X, m)[[statistic]])
}

write_peer_rows(out_file)
