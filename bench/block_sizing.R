# The calls whose time the pair blocks' shape decides, at 1 thread, 12 and
# all cores, with the ratios over 1 thread: make bench-blocks.
#   Rscript bench/block_sizing.R out.csv [label]
# Each row is timed once, with whichever Tarnwick R_LIBS gives (the label
# names it, so that two builds measured in one run can share a file).  Rows
# whose full size would take minutes run on fewer variables and are scaled
# by the ratio of pair counts (the size column then says "from p = ...");
# a 1-vs-12 ratio is only taken between rows run on the same p.
# cpu_seconds is the process's CPU time over all its threads, likewise
# scaled: on a machine that other work shares, the threads' own cost, which
# preemption does not inflate (elapsed time on fewer free cores than threads
# says little about the code).
# TARNWICK_BENCH_ROUTINES (say "dcov_sum,banded_scan") runs only those
# routines' rows, TARNWICK_BENCH_MAX_P only rows run on at most that many
# variables.
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "block_sizing.csv"
label <- if (length(args) > 1) args[2] else "this build"
suppressMessages(library(Tarnwick))
options(tarnwick.progress = FALSE)
cores <- parallel::detectCores()
pairs <- function(p) p * (p - 1) / 2

calls <- list(
  dcov_sum = function(X, k) dcov_sum(X, threads = k),
  banded_scan = function(X, k) banded_scan(X, threads = k),
  "cor_sum(kendall)" = function(X, k) cor_sum(X, "kendall", threads = k))
# routine, n, p, p_run, threads
plan <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
routine            n   p     p_run threads
dcov_sum           500 5000  1000  1
dcov_sum           500 5000  2500  1
dcov_sum           500 5000  2500  12
dcov_sum           500 5000  2500  all
dcov_sum           500 5000  3500  1
dcov_sum           500 20000 5000  all
dcov_sum           100 20000 4000  1
dcov_sum           100 20000 20000 all
banded_scan        500 5000  1000  1
banded_scan        500 5000  1000  12
banded_scan        500 5000  1000  all
banded_scan        500 5000  2500  all
cor_sum(kendall)   500 20000 5000  1
cor_sum(kendall)   500 20000 5000  12
cor_sum(kendall)   500 20000 5000  all")
if (nzchar(Sys.getenv("TARNWICK_BENCH_QUICK")))  # the rows a slow build runs in minutes
  plan <- plan[!(plan$routine == "dcov_sum" & plan$n == 500 & plan$p_run == 2500 &
                 plan$threads == "1"), ]

only <- Sys.getenv("TARNWICK_BENCH_ROUTINES")
if (nzchar(only)) plan <- plan[plan$routine %in% strsplit(only, ",")[[1]], ]
max_p <- suppressWarnings(as.numeric(Sys.getenv("TARNWICK_BENCH_MAX_P")))
if (!is.na(max_p)) plan <- plan[plan$p_run <= max_p, ]

rows <- list()
for (r in seq_len(nrow(plan))) {
  row <- plan[r, ]
  threads <- if (row$threads == "all") cores else as.integer(row$threads)
  set.seed(20261225)
  X <- matrix(rnorm(row$n * row$p_run), row$n)
  gc(verbose = FALSE)
  t <- system.time(calls[[row$routine]](X, threads))
  s <- t[["elapsed"]]
  rows[[r]] <- data.frame(
    build = label, routine = row$routine,
    size = sprintf("n=%d,p=%d%s", row$n, row$p,
                   if (row$p_run < row$p) sprintf(" (from p=%d)", row$p_run) else ""),
    p_run = row$p_run, threads = threads,
    seconds = signif(s * pairs(row$p) / pairs(row$p_run), 4),
    cpu_seconds = signif((t[["user.self"]] + t[["sys.self"]]) * pairs(row$p) / pairs(row$p_run), 4))
  print(rows[[r]], row.names = FALSE)
  flush.console()
}
res <- do.call(rbind, rows)
# 1 vs 12 threads and vs all cores on the same data.
for (routine in unique(res$routine)) for (size in unique(res$size[res$routine == routine])) {
  same <- res$routine == routine & res$size == size
  one <- res[same & res$threads == 1, ]
  for (k in unique(c(12, cores))) {
    many <- res[same & res$threads == k, ]
    if (nrow(one) == 1 && nrow(many) == 1)
      cat(sprintf("%s %s %s: %d threads %.1fx over 1\n", label, routine, size, k,
                  one$seconds / many$seconds))
  }
}
write.csv(res, out_file, row.names = FALSE)
