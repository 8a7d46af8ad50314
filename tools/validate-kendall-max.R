# The size of independence_test's Kendall maximum (asymptotic mode), at many
# more replications than make validate's 1000 a cell, to tell Monte-Carlo
# noise from a real departure.
#
#   Rscript tools/validate-kendall-max.R [CSV]
#
# Kendall's tau between independent continuous columns is distribution-free,
# so every untied null sample of the same n and p gives the maximum the same
# null law: uniform columns stand for all of them.  The banded cells are
# make validate's (X_j = Z_j + rho Z_(j+1), tested at m = 2), where the three
# maxima are run on the same samples.
#
# Without ties a pair's p-value is exact, and the maximum's is the Sidak
# combination of the pairs' exact tails; its size would be exactly the
# level it attains, 1 - (1 - P(|S| >= s*))^N at the least attainable
# score s* whose p-value is at or below the level, if the pairs were
# independent.  Under the null they are pairwise independent (two pairs
# sharing a column are), so the inclusion-exclusion terms of one and two
# pairs are those of independent pairs and the attained level is the size
# up to the terms of three pairs, of order p^3 q^2 for a per-pair tail q
# (below 1e-4 here).  Each Kendall row gives that level (attained5,
# attained1) beside the simulated size.
#
# Environment: TARNWICK_VALIDATE_REPS replications per untied cell (default
# 20000), TARNWICK_VALIDATE_BANDED_REPS per banded cell (default 5000),
# TARNWICK_VALIDATE_SELECT an R condition on the columns of the cell table
# (design, n, p, m, rho), TARNWICK_VALIDATE_CORES parallel R processes
# (default 4), TARNWICK_VALIDATE_SEED the seed (default 20261225; give a
# run that adds to an earlier one another seed).  Each chunk of replications draws from its own L'Ecuyer-CMRG
# stream, so the numbers do not depend on the number of processes.
library(Tarnwick)
library(parallel)
options(tarnwick.threads = 1L, width = 200)

out <- commandArgs(TRUE)[1L]
if (is.na(out)) out <- "build/validate/kendall-max.csv"
reps <- as.integer(Sys.getenv("TARNWICK_VALIDATE_REPS", "20000"))
banded_reps <- as.integer(Sys.getenv("TARNWICK_VALIDATE_BANDED_REPS", "5000"))
cores <- as.integer(Sys.getenv("TARNWICK_VALIDATE_CORES", "4"))
chunk <- 250L

untied <- expand.grid(n = c(30L, 50L, 100L, 200L), p = c(10L, 20L, 50L))
untied <- data.frame(design = "untied null", untied, m = 1L, rho = 0, reps = reps)
banded <- expand.grid(n = c(30L, 100L), p = c(20L, 100L), rho = c(0.5, 0.8))
banded <- data.frame(design = "banded null", banded[c("n", "p")], m = 2L,
                     rho = banded$rho, reps = banded_reps)
cells <- rbind(untied, banded)
select <- Sys.getenv("TARNWICK_VALIDATE_SELECT")
if (nzchar(select)) cells <- cells[eval(str2lang(select), cells), ]
rownames(cells) <- NULL

maxima <- c("pearson_max", "spearman_max", "kendall_max")
statistics_of <- function(cell) if (cell$design == "banded null") maxima else "kendall_max"

draw <- function(cell) {
  n <- cell$n; p <- cell$p
  if (cell$design == "untied null") return(matrix(stats::runif(n * p), n, p))
  W <- matrix(stats::rnorm(n * (p + 1L)), n, p + 1L)
  W[, 1:p] + cell$rho * W[, 2:(p + 1L)]
}

run_task <- function(task) {
  assign(".Random.seed", task$seed, envir = globalenv())
  cell <- cells[task$cell, ]
  statistics <- statistics_of(cell)
  matrix(vapply(seq_len(task$count), function(r) {
    tests <- suppressWarnings(independence_test(draw(cell), m = cell$m,
                                                statistics = statistics))
    vapply(statistics, function(s) tests[[s]]$p.value, 0)
  }, numeric(length(statistics))), nrow = length(statistics))
}

RNGkind("L'Ecuyer-CMRG")
seed_value <- as.integer(Sys.getenv("TARNWICK_VALIDATE_SEED", "20261225"))
set.seed(seed_value)
seed <- .Random.seed
tasks <- list()
for (i in seq_len(nrow(cells))) for (start in seq(1L, cells$reps[i], by = chunk)) {
  tasks[[length(tasks) + 1L]] <- list(cell = i, seed = seed,
                                      count = min(chunk, cells$reps[i] - start + 1L))
  seed <- nextRNGStream(seed)
}
started <- proc.time()[["elapsed"]]
res <- mclapply(tasks, run_task, mc.cores = cores, mc.preschedule = FALSE)
if (any(failed <- vapply(res, inherits, NA, what = "try-error")))
  stop("a simulation task failed: ", res[[which(failed)[1L]]])
cell_of <- vapply(tasks, `[[`, 0, "cell")
# The level the Kendall maximum attains with independent pairs (see above).
attained <- function(n, N, alpha) {
  sidak <- -expm1(N * log1p(-Tarnwick:::kendall_tail_table(n)))
  sidak[which(sidak <= alpha)[1L]]
}
rows <- list()
for (i in seq_len(nrow(cells))) {
  P <- do.call(cbind, res[cell_of == i])   # one row per test, one column per sample
  for (k in seq_len(nrow(P))) {
    R <- ncol(P)
    s5 <- mean(P[k, ] <= 0.05); s1 <- mean(P[k, ] <= 0.01)
    rows[[length(rows) + 1L]] <- data.frame(
      cells[i, c("design", "n", "p", "m", "rho")], test = statistics_of(cells[i, ])[k],
      reps = R, size5 = s5, se5 = sqrt(s5 * (1 - s5) / R), size1 = s1,
      se1 = sqrt(s1 * (1 - s1) / R))
    N <- Tarnwick:::scanned_pairs(cells$p[i], cells$m[i])
    kendall <- statistics_of(cells[i, ])[k] == "kendall_max"
    rows[[length(rows)]]$attained5 <- if (kendall) attained(cells$n[i], N, 0.05) else NA
    rows[[length(rows)]]$attained1 <- if (kendall) attained(cells$n[i], N, 0.01) else NA
  }
}
table <- do.call(rbind, rows)
table$seed <- seed_value
print(table, row.names = FALSE, digits = 3)
cat(sprintf("%.0f s elapsed on %d processes\n", proc.time()[["elapsed"]] - started, cores))
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
write.csv(table, out, row.names = FALSE)
