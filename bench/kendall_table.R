# The first-call cost of Kendall's untied exact table (the law a Kendall
# maximum or an untied tau pair first needs at each n), its cache emptied
# before every call.  Run from the repository root against any installed
# version (R_LIBS), so that two builds compare:
#   Rscript bench/kendall_table.R [out.csv]
# Each figure is the median of 21 runs, a run timing enough calls to take
# about 50 ms (the clock ticks in milliseconds).
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(Tarnwick))
table_of <- asNamespace("Tarnwick")$kendall_tail_table
cached <- environment(table_of)
first_call <- function(n) {
  cached$cache <- list()
  table_of(n)
}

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
  data.frame(n = n, first_call_ms = 1e3 * median_seconds(first_call, n))
}))
print(rows, row.names = FALSE, digits = 3)
if (length(args)) write.csv(rows, args[[1L]], row.names = FALSE)
