# Follow-up of make validate: 4000 more replications (fresh seeds) of the
# null cells that fell outside [0.03, 0.07] in its last run, one test each, to
# tell Monte-Carlo noise from a real departure (standard error 0.0034).
#   Rscript tools/validate-recheck.R out.csv
# TARNWICK_VALIDATE_CORES parallel R processes (default 6).
library(Tarnwick); library(parallel)
options(tarnwick.threads = 1L)
out <- commandArgs(TRUE)[1]
cores <- as.integer(Sys.getenv("TARNWICK_VALIDATE_CORES", "6"))
cells <- read.csv(text = "
law,n,p,test,B,reps
exponential,30,100,pearson_max,19,4000
uniform,30,100,pearson_max,0,4000
exponential,500,10,dcov_sum,0,4000
t3,500,10,pearson_sum,0,4000
normal,500,10,spearman_max,0,4000
normal,500,10,kendall_max,0,4000
poisson,50,2000,spearman_sum,0,4000
t3,50,2000,spearman_max,0,4000
", stringsAsFactors = FALSE)
draw_law <- function(law, n, p) switch(law,
  normal = matrix(rnorm(n * p), n, p), uniform = matrix(runif(n * p), n, p),
  exponential = matrix(rexp(n * p), n, p), t3 = matrix(rt(n * p, 3), n, p),
  poisson = { Z <- matrix(rpois(n * p, 1), n, p)
    while (any(k <- apply(Z, 2L, function(z) all(z == z[1L])))) Z[, k] <- rpois(n * sum(k), 1); Z })
RNGkind("L'Ecuyer-CMRG"); set.seed(20261224)
seed <- .Random.seed; tasks <- list()
for (i in seq_len(nrow(cells))) for (s in seq(1, cells$reps[i], by = 25)) {
  tasks[[length(tasks) + 1]] <- list(cell = i, seed = seed, count = min(25, cells$reps[i] - s + 1))
  seed <- nextRNGStream(seed)
}
started <- proc.time()[["elapsed"]]
res <- mclapply(tasks, function(task) {
  assign(".Random.seed", task$seed, envir = globalenv())
  cell <- cells[task$cell, ]
  sum(vapply(seq_len(task$count), function(r) {
    X <- draw_law(cell$law, cell$n, cell$p)
    suppressWarnings(independence_test(X, statistics = cell$test, permutations = cell$B))[[cell$test]]$p.value <= 0.05
  }, NA))
}, mc.cores = cores, mc.preschedule = FALSE)
cell_of <- vapply(tasks, `[[`, 0, "cell")
cells$rejected <- vapply(seq_len(nrow(cells)), function(i) sum(unlist(res[cell_of == i])), 0)
cells$size <- cells$rejected / cells$reps
cells$se <- sqrt(0.05 * 0.95 / cells$reps)
print(cells, row.names = FALSE)
cat(sprintf("%.0f s elapsed\n", proc.time()[["elapsed"]] - started))
write.csv(cells, out, row.names = FALSE)
