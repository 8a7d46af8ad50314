# Genomics-scale calls at 1 thread and on all cores, each beside its compute
# floor, and peers on the same data: make bench-scale (minutes; not part of
# make test or make bench).
#   Rscript bench/scale.R [out.csv]
# Each row is timed once.  Rows whose full size would take many minutes run
# on fewer variables and are scaled by the ratio of pair counts (every pair
# costs the same, so time grows with p (p - 1) / 2); the size column then
# says "from p = ...".  The floor is the row's arithmetic over the machine's
# peak without FMA: `products` products at `per_cycle` per cycle and core, at
# the clock /proc/cpuinfo reports (its nominal frequency: a core that boosts
# above it makes the fractions look better than they are).
#   - dcov_sum: one product and one addition per pair and observation pair
#     (n (n - 1) / 2 of them); 16 per cycle with two 8-lane multipliers and
#     two adders (8 on AVX2).
#   - banded_scan: each product is added to the pair's sum and to the cell's
#     (two additions), 8 per cycle; the correlations beside it are O(n) per
#     pair and left out.
# The dcov_sum and banded_scan rows at n = 500, p = 5000 also run on 12
# threads (where the machine has them), with the ratio of 1 thread's time to
# 12's from two runs on the same variables (dcov_sum: both whole, at
# p = 5000, since one thread takes whole bands up to about p = 3000 and the
# tiles of several threads beyond, so a one-thread time scaled from fewer
# variables is of another shape), and the short Pearson scan (cor_max at
# n = 20, p = 10^4, the median of five calls) runs on 1, 4, 12 and all
# threads to show how it scales.
# TARNWICK_SCALE_ROUTINES (say "dcov_sum") runs only those routines' rows
# (no peers then), to run again the rows a change touched.
#   - cor_sum(kendall): the pair-bit count, per pair 2 w words of bits (w
#     words of each kind) in an AND, AND, OR, POPCNT, ADD per 8 words on 512
#     bits, two such operations per cycle: w * 5 / 8 cycles per pair.
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args)) args[1] else "scale.csv"
suppressMessages({ library(Tarnwick); library(parallel) })
options(tarnwick.progress = FALSE)

cores <- parallel::detectCores()
mhz <- as.numeric(sub(".*: ", "", grep("^cpu MHz", readLines("/proc/cpuinfo"), value = TRUE)[1]))
clock <- mhz * 1e6
pairs <- function(p) p * (p - 1) / 2
cells <- function(n) n * (n - 1) / 2
bit_words <- function(n) sum(ceiling(seq_len(n - 1) / 64))

rows <- list()
emit <- function(...) {
  r <- data.frame(...)
  rows[[length(rows) + 1]] <<- r
  print(r, row.names = FALSE)
  flush.console()
}

# One call on n x p_run data, scaled to p; floor in seconds on `threads` cores.
measure <- function(routine, n, p, p_run, threads, f, floor_cycles_per_pair) {
  set.seed(20261225)
  X <- matrix(rnorm(n * p_run), n)
  gc(verbose = FALSE)
  s <- system.time(f(X, threads))[["elapsed"]] * pairs(p) / pairs(p_run)
  floor_s <- pairs(p) * floor_cycles_per_pair / (threads * clock)
  emit(routine = routine,
       size = sprintf("n=%d,p=%d%s", n, p, if (p_run < p) sprintf(" (from p=%d)", p_run) else ""),
       threads = threads, seconds = signif(s, 4), floor_s = signif(floor_s, 3),
       of_floor = sprintf("%.0f%%", 100 * floor_s / s))
  invisible(s)
}

dcov_cycles <- function(n) cells(n) / 16
scan_cycles <- function(n) cells(n) / 8
kendall_cycles <- function(n) 2 * bit_words(n) * 5 / 16

# twelve: the p of the 12-thread run and of the one-thread run it is
# compared with.
plan <- list(
  list("dcov_sum", 100, 20000, c(4000, 20000), function(X, k) dcov_sum(X, threads = k), dcov_cycles(100)),
  list("dcov_sum", 500, 5000, c(1000, 5000), function(X, k) dcov_sum(X, threads = k), dcov_cycles(500),
       twelve = 5000),
  list("cor_sum(kendall)", 500, 20000, c(2000, 5000),
       function(X, k) cor_sum(X, "kendall", threads = k), kendall_cycles(500)),
  list("banded_scan", 500, 5000, c(1000, 2500), function(X, k) banded_scan(X, threads = k),
       scan_cycles(500), twelve = 2500))
only <- Sys.getenv("TARNWICK_SCALE_ROUTINES")
only <- if (nzchar(only)) strsplit(only, ",")[[1]] else NULL
if (!is.null(only)) plan <- Filter(function(row) row[[1]] %in% only, plan)
for (row in plan) {
  one <- measure(row[[1]], row[[2]], row[[3]], row[[4]][1], 1L, row[[5]], row[[6]])
  measure(row[[1]], row[[2]], row[[3]], row[[4]][2], cores, row[[5]], row[[6]])
  if (!is.null(row$twelve) && cores >= 12) {
    if (row$twelve != row[[4]][1])
      one <- measure(row[[1]], row[[2]], row[[3]], row$twelve, 1L, row[[5]], row[[6]])
    twelve <- measure(row[[1]], row[[2]], row[[3]], row$twelve, 12L, row[[5]], row[[6]])
    emit(routine = row[[1]], size = sprintf("n=%d,p=%d%s", row[[2]], row[[3]],
                                            if (row$twelve < row[[3]]) sprintf(" (from p=%d)", row$twelve) else ""),
         threads = NA, seconds = NA, floor_s = NA,
         of_floor = sprintf("12 threads %.1fx 1 thread", one / twelve))
  }
}

# n = 500, p = 20000 run at full size on all cores (about a minute and a
# half on 15 cores).
if (is.null(only) || "dcov_sum" %in% only)
  measure("dcov_sum", 500, 20000, 20000, cores, function(X, k) dcov_sum(X, threads = k),
          dcov_cycles(500))

if (!is.null(only)) {
  write.csv(do.call(rbind, rows), out_file, row.names = FALSE)
  quit(save = "no")
}

# The short Pearson scan: 5e7 pairs of 20 observations, whose maximum the
# threads must share for the calls to scale.
set.seed(20261227)
Xs <- matrix(rnorm(20 * 10000), 20)
for (k in unique(pmin(c(1L, 4L, 12L, cores), cores))) {
  t <- median(replicate(5, system.time(cor_max(Xs, threads = k))[["elapsed"]]))
  emit(routine = "cor_max(pearson)", size = "n=20,p=10000", threads = k, seconds = signif(t, 3),
       floor_s = NA, of_floor = NA)
}

# Peers on the same data, at the same threads where they take threads.
peer <- function(routine, size, ours_s, other, other_s, agree) {
  emit(routine = routine, size = size, threads = NA, seconds = signif(ours_s, 4),
       floor_s = NA, of_floor = sprintf("%s %.4g s (%.1fx), %s", other, other_s,
                                        other_s / ours_s, agree))
}
timed <- function(f) {
  gc(verbose = FALSE)
  t <- system.time(v <- f())[["elapsed"]]
  list(s = t, v = v)
}
close_to <- function(a, b) {
  d <- max(abs(a - b))
  if (d <= 1e-12 * max(1, max(abs(b)))) "agree to 1e-12" else sprintf("differ by %.2g", d)
}
set.seed(20261226)
X <- matrix(rnorm(500 * 5000), 500)
if (requireNamespace("WGCNA", quietly = TRUE)) {
  for (k in unique(c(1L, cores))) {
    ours <- timed(function() cor_matrix(X, threads = k))
    theirs <- timed(function() WGCNA::cor(X, nThreads = k))
    peer("cor_matrix(pearson)", sprintf("n=500,p=5000, %d threads", k), ours$s,
         "WGCNA::cor", theirs$s, close_to(unclass(ours$v), unclass(theirs$v)))
  }
}
if (requireNamespace("pcaPP", quietly = TRUE)) {
  Xk <- X[, 1:300]
  ours <- timed(function() cor_matrix(Xk, "kendall", threads = 1L))
  theirs <- timed(function() pcaPP::cor.fk(Xk))
  peer("cor_matrix(kendall)", "n=500,p=300, 1 thread", ours$s, "pcaPP::cor.fk", theirs$s,
       close_to(unclass(ours$v), unclass(theirs$v)))
}
if (requireNamespace("energy", quietly = TRUE)) {
  # energy's unbiased estimate per pair (dcovU, the statistic dcov_sum adds
  # up), in a loop over the pairs of 40 variables (780 pairs), against
  # dcov_sum on the same 40 at 1 thread (its time the mean of 50 calls).
  Xd <- X[, 1:40]
  ours <- timed(function() dcov_sum(Xd, threads = 1L))
  ours$s <- system.time(for (r in 1:50) dcov_sum(Xd, threads = 1L))[["elapsed"]] / 50
  theirs <- timed(function() {
    s <- 0
    for (i in 2:40) for (j in 1:(i - 1)) s <- s + energy::dcovU(Xd[, i], Xd[, j])
    s
  })
  peer("dcov_sum", "n=500,p=40 (780 pairs), 1 thread", ours$s, "energy::dcovU loop",
       theirs$s, close_to(unclass(ours$v)[1], theirs$v))
}
write.csv(do.call(rbind, rows), out_file, row.names = FALSE)
