# The far tail of pair_tests(method = "dcor") under the null: the share of
# pair p-values at or below 0.1, 0.05, 0.01, 0.001 and 1e-4 over seeded
# samples of independent columns (p = 50, so 1225 pairs per sample), for four
# laws and n = 30, 50, 100.  A calibrated tail gives each share its level.
# Beside pair_tests' p-values (the Pearson law of four cumulants, "four_")
# the same pairs' upper tails of the gamma law of the first three cumulants
# ("three_"), the earlier tail, on the same samples; and for each the share
# of samples in which BH at q = 0.05 over the 1225 pairs declares any pair
# dependent (the family-wise error, 0.05 or a little less when every column
# is independent).
#   Rscript tools/validate-dcor-pairs.R [REPS] [CORES] [CSV]
# REPS samples per cell (default 1000: 1.2 million p-values, standard error
# about 3e-5 at 0.001 and 9e-6 at 1e-4 for independent pairs; the pairs of a
# sample share columns, so somewhat more), CORES parallel R processes
# (default 3).  Each chunk of samples draws from its own L'Ecuyer-CMRG stream.
library(Tarnwick)
library(parallel)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1L]]) else 1000L
cores <- if (length(args) >= 2L) as.integer(args[[2L]]) else 3L
csv <- if (length(args) >= 3L) args[[3L]] else ""
p <- 50L
levels <- c(0.1, 0.05, 0.01, 0.001, 1e-4)
cells <- expand.grid(law = c("normal", "exponential", "t3", "uniform"), n = c(30L, 50L, 100L),
                     stringsAsFactors = FALSE)
draw <- function(law, n) {
  matrix(switch(law, normal = rnorm(n * p), exponential = rexp(n * p), t3 = rt(n * p, 3),
                uniform = runif(n * p)), n, p)
}
RNGkind("L'Ecuyer-CMRG")
set.seed(2024)
start <- Sys.time()
out <- do.call(rbind, lapply(seq_len(nrow(cells)), function(k) {
  chunks <- split(seq_len(reps), rep_len(seq_len(4L * cores), reps))
  seeds <- vector("list", length(chunks)); s <- .Random.seed
  for (c in seq_along(chunks)) { seeds[[c]] <- s; s <- nextRNGStream(s) }
  assign(".Random.seed", s, envir = globalenv())
  counts <- mclapply(seq_along(chunks), function(c) {
    assign(".Random.seed", seeds[[c]], envir = globalenv())
    rowSums(vapply(chunks[[c]], function(r) {
      X <- draw(cells$law[k], cells$n[k])
      result <- pair_tests(X, "dcor", threads = 1L)
      cumulants <- Tarnwick:::distance_pair_cumulants(Tarnwick:::distance_moments(X),
                                                      result$i, result$j, nrow(X))
      three <- Tarnwick:::gamma_upper(result$statistic,
                                      cumulants$third / cumulants$variance^1.5)
      c(vapply(levels, function(a) sum(result$p.value <= a), 0),
        vapply(levels, function(a) sum(three <= a), 0),
        any(result$p.adjusted <= 0.05), any(stats::p.adjust(three, "BH") <= 0.05))
    }, numeric(2L * length(levels) + 2L)))
  }, mc.cores = cores)
  pairs <- reps * choose(p, 2)
  total <- Reduce(`+`, counts)
  shares <- total[seq_len(2L * length(levels))] / pairs
  data.frame(law = cells$law[k], n = cells$n[k], pairs = pairs,
             t(stats::setNames(shares, c(paste0("four_", levels), paste0("three_", levels)))),
             four_bh_fwer = total[[2L * length(levels) + 1L]] / reps,
             three_bh_fwer = total[[2L * length(levels) + 2L]] / reps)
}))
print(out, digits = 3, row.names = FALSE)
cat(sprintf("%.0f s on %d processes\n", as.double(difftime(Sys.time(), start, units = "secs")), cores))
if (nzchar(csv)) utils::write.csv(out, csv, row.names = FALSE)
