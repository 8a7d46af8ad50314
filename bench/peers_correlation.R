# The installed package's correlation statistics against R's own cor and
# pcaPP::cor.fk on the same data, through .C as a user would call them.
#   Rscript bench/peers_correlation.R <out.csv>
# kendall itself is not host-callable; kendall_l2 of a two-variable block is
# exactly kendall(x, y)^2, so that is what is timed for it.
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "peers_correlation.csv"
suppressMessages({ library(Tarnwick); library(pcaPP); library(bench) })

aggregate <- function(routine, block, n, p)
  .C(routine, block, as.integer(n), as.integer(p), out = 0, NAOK = TRUE,
     PACKAGE = "Tarnwick")$out

source("bench/peer_timing.R")

set.seed(20261222)
for (n in c(20000L, 100000L)) {
  x <- rnorm(n); y <- rnorm(n)
  block <- as.double(rbind(x, y))   # observation-major, two variables
  add("kendall", paste0("n=", n, " (kendall_l2, p=2)"),
      function() aggregate("kendall_l2", block, n, 2L),
      "pcaPP::cor.fk", function() cor.fk(x, y)^2)
}

n <- 300L; p <- 60L
X <- matrix(rnorm(n * p), n, p); block <- as.double(t(X))
add("kendall_l2", sprintf("n=%d,p=%d", n, p), function() aggregate("kendall_l2", block, n, p),
    "pcaPP::cor.fk", function() { K <- cor.fk(X); sum(K[lower.tri(K)]^2) })
add("kendall_l2", sprintf("n=%d,p=%d", n, p), function() aggregate("kendall_l2", block, n, p),
    "R cor(kendall)", function() { K <- cor(X, method = "kendall"); sum(K[lower.tri(K)]^2) })

n <- 400L; p <- 300L
X <- matrix(rnorm(n * p), n, p); block <- as.double(t(X))
add("pearson_l2", sprintf("n=%d,p=%d", n, p), function() aggregate("pearson_l2", block, n, p),
    "R cor", function() { C <- cor(X); sum(C[lower.tri(C)]^2) })
R <- apply(X, 2, rank); rblock <- as.double(t(R))
add("spearman_l2", sprintf("n=%d,p=%d", n, p), function() aggregate("spearman_l2", rblock, n, p),
    "R cor(spearman)", function() { C <- cor(X, method = "spearman"); sum(C[lower.tri(C)]^2) })

write_peer_rows(out_file)
