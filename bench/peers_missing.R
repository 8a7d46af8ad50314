# Missing values and genes in rows through the R functions as a user calls
# them: pairwise and complete deletion against R's cor() with the same `use`,
# the pairwise matrix against the complete-data one (the price of the holes),
# and a transposed matrix against a manual t().  "1e-12": every entry within
# 1e-12 of R's (the coefficients lie in [-1, 1]); "bits": identical results
# (for the pairwise matrices, the entries of two complete columns).
#   Rscript bench/peers_missing.R <out.csv>
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "peers_missing.csv"
suppressMessages({ library(Tarnwick); library(bench) })

source("bench/peer_timing.R")

agree_all <- function(a, b) {
  ok <- is.na(a) == is.na(b) & (is.na(a) | abs(a - b) <= 1e-12)
  if (all(ok)) "1e-12" else "DIFFER"
}

set.seed(20261225)
n <- 100L; p <- 2000L
X <- matrix(rnorm(n * p), n, p)
holed <- sample(p, p / 10)                       # a tenth of the columns, one hole each
Xm <- X
Xm[cbind(sample(n, length(holed), TRUE), holed)] <- NA
size <- sprintf("n=%d,p=%d, %d columns with a hole", n, p, length(holed))

for (use in c("pairwise.complete.obs", "complete.obs")) {
  ours <- cor_matrix(Xm, use = use)
  row(sprintf("cor_matrix(use = \"%s\")", use), size,
      median_ms(function() cor_matrix(Xm, use = use)),
      sprintf("stats::cor(use = \"%s\")", use),
      median_ms(function() stats::cor(Xm, use = use)), agree_all(ours, stats::cor(Xm, use = use)))
}
for (method in c("pearson", "kendall")) {
  holes <- cor_matrix(Xm, method, use = "pairwise.complete.obs")
  full <- cor_matrix(X, method)
  row(sprintf("cor_matrix(%s, use = \"pairwise.complete.obs\")", method), size,
      median_ms(function() cor_matrix(Xm, method, use = "pairwise.complete.obs")),
      "the same on complete data", median_ms(function() cor_matrix(X, method)),
      same_bits(holes[-holed, -holed], full[-holed, -holed]))
}
D <- Xm[, 1:500]
row("dcor_matrix(use = \"pairwise.complete.obs\")",
    sprintf("n=%d,p=500, %d columns with a hole", n, sum(holed <= 500)),
    median_ms(function() dcor_matrix(D, use = "pairwise.complete.obs")),
    "the same on complete data", median_ms(function() dcor_matrix(X[, 1:500])),
    same_bits(dcor_matrix(D, use = "pairwise")[-holed[holed <= 500], -holed[holed <= 500]],
              dcor_matrix(X[, 1:500])[-holed[holed <= 500], -holed[holed <= 500]]))

G <- t(X)                                         # genes in rows
row("cor_matrix(G, transposed = TRUE)", sprintf("p=%d genes x n=%d samples", p, n),
    median_ms(function() cor_matrix(G, transposed = TRUE)), "cor_matrix(t(G))",
    median_ms(function() cor_matrix(t(G))), same_bits(cor_matrix(G, transposed = TRUE), cor_matrix(t(G))))

write_peer_rows(out_file)
