# The streamed BH screen of pair_tests(alpha =) at genomics scale: n = 100,
# p = 20000 (about 2e8 pairs), 200 planted dependent pairs among normal
# columns, q = 0.05; one run each (minutes).  Peak memory is the process's
# maximum resident set, which R reports through /proc (Linux).
#   R_LIBS=build/Rlib Rscript bench/screen.R [p] [method]
args <- commandArgs(trailingOnly = TRUE)
p <- if (length(args) >= 1) as.integer(args[1]) else 20000L
method <- if (length(args) >= 2) args[2] else "pearson"
suppressMessages(library(Tarnwick))
options(tarnwick.progress = FALSE)
set.seed(20000)
n <- 100L
X <- matrix(rnorm(n * p), n, p)
X[, 1:200] <- X[, 1:200] + X[, 201:400]
input_mb <- 8 * n * p / 2^20
peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}
before <- peak_mb()
t <- system.time(found <- pair_tests(X, method, alpha = 0.05))[["elapsed"]]
planted <- sum(found$i - found$j == 200L)
cat(sprintf(paste("pair_tests(alpha = 0.05), %s, n = %d, p = %d (%.3g pairs): %d discoveries",
                  "(%d planted), %.1f s, peak resident %.0f MB (%.0f MB before the call;",
                  "input %.0f MB)\n"),
            method, n, p, p * (p - 1) / 2, nrow(found), planted, t, peak_mb(), before, input_mb))
