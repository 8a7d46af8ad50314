# The first-call cost of Kendall's untied exact table (the law a Kendall
# maximum or an untied tau pair first needs at each n): the recursion in R
# the package used before, against the C one it calls now (both uncached).
# Run from the repository root against an installed package (R_LIBS):
#   Rscript bench/kendall_table.R [out.csv]
# Each figure is the median of 21 runs, a run timing enough calls to take
# about 50 ms (the clock ticks in milliseconds); the two tables are checked
# for the same bits.
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(Tarnwick))
ns <- asNamespace("Tarnwick")

table_in_r <- function(n) {
  f <- 1
  for (j in 2:n) {
    cs <- cumsum(c(f, numeric(j - 1L)))
    f <- (cs - c(numeric(j), cs[seq_len(length(cs) - j)])) / j
  }
  N0 <- n * (n - 1) / 2
  lower <- cumsum(f)
  s <- 0:N0
  k <- floor((N0 - s) / 2)
  tail <- pmin(1, 2 * lower[k + 1L])
  tail[s == 0] <- 1
  tail
}
table_in_c <- function(n) .Call(ns$C_tw_kendall_tail_table, as.integer(n))

median_seconds <- function(f, n, runs = 21L) {
  calls <- 1L
  repeat {
    once <- system.time(for (k in seq_len(calls)) f(n))[["elapsed"]]
    if (once >= 0.05) break
    calls <- calls * 4L
  }
  median(vapply(seq_len(runs), function(r) {
    system.time(for (k in seq_len(calls)) f(n))[["elapsed"]] / calls
  }, 0))
}

rows <- do.call(rbind, lapply(c(30L, 50L, 60L, 100L, 400L), function(n) {
  stopifnot(identical(table_in_r(n), table_in_c(n)))
  r <- median_seconds(table_in_r, n); c <- median_seconds(table_in_c, n)
  data.frame(n = n, r_ms = 1e3 * r, c_ms = 1e3 * c, ratio = r / c)
}))
print(rows, row.names = FALSE, digits = 3)
if (length(args)) write.csv(rows, args[[1L]], row.names = FALSE)
