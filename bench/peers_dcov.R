# The installed package's distance covariance against energy::dcovU on the
# same data, through .C as a user would call it.
#   Rscript bench/peers_dcov.R <out.csv>
# dcov_l2 sums, over all pairs of variables, the same unbiased U-statistic
# that dcovU computes for one pair; the peer is that sum formed in R.
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "peers_dcov.csv"
suppressMessages({ library(Tarnwick); library(energy); library(bench) })

dcov_sum <- function(block, n, p)
  .C("dcov_l2", block, as.integer(n), as.integer(p), dcov_sum = 0, product_sum = 0,
     NAOK = TRUE, PACKAGE = "Tarnwick")$dcov_sum

dcov_pair <- function(x, y, n)
  .C("dCOV_new", x, y, as.integer(n), dcov = 0, product = 0, NAOK = TRUE,
     PACKAGE = "Tarnwick")$dcov

dcovU_sum <- function(X) {
  s <- 0
  for (i in 2:ncol(X)) for (j in 1:(i - 1)) s <- s + energy::dcovU(X[, i], X[, j])
  s
}

source("bench/peer_timing.R")

set.seed(20261223)
for (size in list(c(200L, 30L), c(1000L, 10L))) {
  n <- size[1]; p <- size[2]
  X <- matrix(rnorm(n * p), n, p); block <- as.double(t(X))
  add("dcov_l2", sprintf("n=%d,p=%d", n, p), function() dcov_sum(block, n, p),
      "energy::dcovU loop", function() dcovU_sum(X))
}

n <- 3000L
x <- rnorm(n); y <- rnorm(n)
add("dCOV_new", sprintf("n=%d", n), function() dcov_pair(x, y, n),
    "energy::dcovU", function() energy::dcovU(x, y))

write_peer_rows(out_file)
