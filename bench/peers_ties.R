# Tied data: the engine's tau-b against its tau-a on the same data (the
# cost of the tie bookkeeping) and against pcaPP::cor.fk (Knight's tau-b),
# at n = 100, p = 2000 with 100 Poisson count columns among normal ones, on
# all cores and on one thread; and the calls that tau-b serves at scale
# (cor_sum on untied data, pair_tests and independence_test on tied data).
#   R_LIBS=build/Rlib Rscript bench/peers_ties.R <out.csv>
# Our rows are medians of bench::mark (at least a second of runs); the peer
# and the pair_tests rows one run each (they take seconds).  The ratio is the
# other time over ours.
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "peers_ties.csv"
suppressMessages({ library(Tarnwick); library(pcaPP); library(bench) })
source("bench/peer_timing.R")
options(tarnwick.progress = FALSE)
cores <- parallel::detectCores()

counts_among_normal <- function(n, p, tied, seed) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  X[, tied] <- rpois(n * length(tied), 3)
  X
}
X <- counts_among_normal(100, 2000, seq(1, 2000, by = 20), 1)
tau_b <- function(threads) cor_matrix(X, "kendall", ties = "corrected", threads = threads)
tau_a <- function(threads) cor_matrix(X, "kendall", ties = "as_defined", threads = threads)
close_to <- function(a, b) {
  d <- max(abs(a - b))
  if (d <= 1e-12) "1e-12" else sprintf("DIFFER %.2g", d)
}
size <- "n=100 p=2000 100 tied"
for (threads in unique(c(1L, cores))) {
  ours <- median_ms(function() tau_b(threads))
  theirs <- median_ms(function() tau_a(threads))
  row(sprintf("tau-b matrix, %d threads", threads), size, ours,
      sprintf("tau-a matrix, %d threads", threads), theirs,
      if (identical(tau_b(threads), tau_b(1L))) "bits" else "DIFFER")
}
peer <- elapsed_ms(function() cor.fk(X))
row(sprintf("tau-b matrix, %d threads", cores), size, median_ms(function() tau_b(cores)),
    "pcaPP::cor.fk", peer$ms, close_to(tau_b(cores), peer$value))

untied <- counts_among_normal(100, 1900, integer(), 2)
ours <- median_ms(function() cor_sum(untied, "kendall", ties = "corrected"))
row("cor_sum kendall corrected", "n=100 p=1900 no ties", ours, "cor_sum tau-a",
    median_ms(function() cor_sum(untied, "kendall", ties = "as_defined")),
    if (identical(cor_sum(untied, "kendall", ties = "corrected"),
                  cor_sum(untied, "kendall", ties = "as_defined"))) "bits" else "DIFFER")

tied_tests <- counts_among_normal(200, 1300, seq(1, 1300, by = 130), 3)
mine <- elapsed_ms(function() pair_tests(tied_tests, "kendall"))
matrix_only <- elapsed_ms(function() cor_matrix(tied_tests, "kendall"))
row("pair_tests kendall", "n=200 p=1300 10 tied", mine$ms, "its tau-b matrix alone",
    matrix_only$ms, "")

tied_test <- counts_among_normal(200, 1000, seq(1, 1000, by = 100), 4)
untied_test <- counts_among_normal(200, 1000, integer(), 4)
row("independence_test", "n=200 p=1000 10 tied",
    elapsed_ms(function() independence_test(tied_test))$ms, "the same, no ties",
    elapsed_ms(function() independence_test(untied_test))$ms, "")

write_peer_rows(out_file)
rows <- do.call(rbind, peer_rows$rows)
rows$ratio <- round(rows$other_ms / rows$ours_ms, 2)
print(rows, row.names = FALSE)
