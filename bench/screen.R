# The streamed screens at genomics scale, one run each (minutes):
#   screen: pair_tests(alpha = 0.05) at n = 100, p = 20000 (about 2e8
#     pairs), 200 planted dependent pairs among normal columns, on this
#     process and on a cluster of `workers` R processes (each counting and
#     filtering its own blocks);
#   top: top_pairs(k = 1000) on the same sample;
#   permutations: pair_tests("dcor", permutations = 999) at n = 100,
#     p = 400 with 200 planted pairs, BH over the permutation p-values and
#     Westfall-Young's step-down (adjust = "westfall_young"), alpha = 0.05,
#     and the step-down on the cluster, whose workers count batches of the
#     permutations.
# Peak memory is the process's maximum resident set (the master's; Linux
# /proc), reset before each call where the kernel allows it.
#   R_LIBS=build/Rlib Rscript bench/screen.R [p] [method] [sections] [workers]
# sections: a comma-separated subset of screen,cluster,top,permutations (by
# default the screen alone, whose one line bench/peers_tails.R reads).  One
# line per call: what it found, its time and the peak.
args <- commandArgs(trailingOnly = TRUE)
p <- if (length(args) >= 1) as.integer(args[1]) else 20000L
method <- if (length(args) >= 2) args[2] else "pearson"
sections <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else "screen"
workers <- if (length(args) >= 4) as.integer(args[4]) else 4L
suppressMessages(library(Tarnwick))
options(tarnwick.progress = FALSE)
peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}
# Writing 5 to clear_refs resets the peak (Linux 4.0 on) to what the process
# holds.
reset_peak <- function() try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
# found: what the result holds, as a phrase.
measure <- function(label, expr, found) {
  gc(); reset_peak()
  before <- peak_mb()
  t <- system.time(value <- expr)[["elapsed"]]
  cat(sprintf("%s: %s, %.1f s, peak resident %.0f MB (%.0f MB at the start)\n", label,
              found(value), t, peak_mb(), before))
  invisible(value)
}

set.seed(20000)
n <- 100L
X <- matrix(rnorm(n * p), n, p)
X[, 1:200] <- X[, 1:200] + X[, 201:400]
size <- sprintf("%s, n = %d, p = %d (%.3g pairs, input %.0f MB)", method, n, p, p * (p - 1) / 2,
                8 * n * p / 2^20)
planted <- function(found) sum(found$i - found$j == 200L)
discoveries <- function(found) sprintf("%d discoveries (%d planted)", nrow(found), planted(found))
if ("screen" %in% sections)
  measure(sprintf("pair_tests(alpha = 0.05), %s", size), pair_tests(X, method, alpha = 0.05),
          discoveries)
if ("cluster" %in% sections) {
  cl <- parallel::makeCluster(workers)
  threads <- max(1L, floor(tarnwick_threads() / workers))
  measure(sprintf("pair_tests(alpha = 0.05), %s, cluster of %d workers x %d threads", size,
                  workers, threads),
          pair_tests(X, method, alpha = 0.05, cl = cl, threads = threads), discoveries)
  parallel::stopCluster(cl)
}
if ("top" %in% sections)
  measure(sprintf("top_pairs(k = 1000), %s", size), top_pairs(X, method, k = 1000),
          function(top) sprintf("%d pairs (%d planted), smallest |estimate| %.3f", nrow(top),
                                planted(top), min(abs(top$estimate))))
if ("permutations" %in% sections) {
  set.seed(400)
  Xs <- matrix(rnorm(100 * 400), 100, 400)
  # 200 planted pairs (2k, 2k - 1), dependent but hardly correlated.
  odd <- seq(1, 400, by = 2)
  Xs[, odd + 1] <- Xs[, odd]^2 + 0.5 * Xs[, odd + 1]
  planted_odd <- function(found) sprintf("%d discoveries (%d planted)", nrow(found),
                                         sum(found$i == found$j + 1 & found$j %% 2 == 1))
  for (adjust in c("BH", "westfall_young")) {
    set.seed(1)
    measure(sprintf("pair_tests(\"dcor\", permutations = 999, adjust = \"%s\", alpha = 0.05), n = 100, p = 400",
                    adjust),
            withCallingHandlers(
              pair_tests(Xs, "dcor", permutations = 999, adjust = adjust, alpha = 0.05),
              tarnwick_few_permutations = function(w) {
                cat("  warning:", conditionMessage(w), "\n")
                invokeRestart("muffleWarning")
              }), planted_odd)
  }
  # The workers count batches of the permutations.
  cl <- parallel::makeCluster(workers)
  threads <- max(1L, floor(tarnwick_threads() / workers))
  set.seed(1)
  measure(sprintf(paste("pair_tests(\"dcor\", permutations = 999, adjust = \"westfall_young\",",
                        "alpha = 0.05), n = 100, p = 400, cluster of %d workers x %d threads"),
                  workers, threads),
          pair_tests(Xs, "dcor", permutations = 999, adjust = "westfall_young", alpha = 0.05,
                     cl = cl, threads = threads), planted_odd)
  parallel::stopCluster(cl)
}
