# Size of independence_test's 'dcov_sum' in asymptotic mode at small n and
# few pairs, where its null law is furthest from normal: the cells
# n = 8, 10, 16, 30 by p = 2, 3, 5, 20 on five laws, each at 5%, 1% and 0.1%.
#
#   Rscript tools/validate-dcov-sum.R [CSV]
#
# Environment: TARNWICK_VALIDATE_REPS replications per cell (default 2000),
# TARNWICK_VALIDATE_CORES parallel R processes (default 4),
# TARNWICK_VALIDATE_SELECT an R condition on the cell table (e.g. 'n == 10').
# Each cell draws from its own L'Ecuyer-CMRG stream, so the numbers do not
# depend on the number of processes.
library(Tarnwick)
library(parallel)
options(width = 160)

args <- commandArgs(trailingOnly = TRUE)
csv_path <- if (length(args) >= 1L) args[[1L]] else "build/validate/validation-dcov-sum.csv"
reps <- as.integer(Sys.getenv("TARNWICK_VALIDATE_REPS", "2000"))
cores <- as.integer(Sys.getenv("TARNWICK_VALIDATE_CORES", "4"))
levels <- c(0.05, 0.01, 0.001)

cells <- expand.grid(n = c(8L, 10L, 16L, 30L), p = c(2L, 3L, 5L, 20L),
                     law = c("normal", "uniform", "exponential", "t3", "poisson"),
                     stringsAsFactors = FALSE)
select <- Sys.getenv("TARNWICK_VALIDATE_SELECT")
if (nzchar(select)) cells <- cells[eval(str2lang(select), cells), , drop = FALSE]
rownames(cells) <- NULL

draw <- function(law, n, p) {
  one <- function(k) switch(law,
                            normal = stats::rnorm(k), uniform = stats::runif(k),
                            exponential = stats::rexp(k), t3 = stats::rt(k, 3),
                            poisson = stats::rpois(k, 1))
  X <- matrix(one(n * p), n, p)
  # Constant columns are refused by the tests: redraw them.
  while (any(constant <- apply(X, 2L, function(z) all(z == z[1L]))))
    X[, constant] <- one(n * sum(constant))
  X
}

run_cell <- function(task) {
  options(tarnwick.threads = 1L)
  assign(".Random.seed", task$seed, envir = globalenv())
  cell <- cells[task$cell, ]
  warned <- 0
  p_values <- vapply(seq_len(reps), function(r) {
    X <- draw(cell$law, cell$n, cell$p)
    said <- FALSE
    test <- withCallingHandlers(
      independence_test(X, statistics = "dcov_sum")$dcov_sum,
      warning = function(w) {
        if (grepl("'dcov_sum'", conditionMessage(w), fixed = TRUE)) said <<- TRUE
        invokeRestart("muffleWarning")
      })
    warned <<- warned + said
    test$p.value
  }, 0)
  c(stats::setNames(vapply(levels, function(a) mean(p_values <= a), 0),
                    paste0("size_", levels)), warned = warned / reps)
}

RNGkind("L'Ecuyer-CMRG")
set.seed(20261225)
seed <- .Random.seed
tasks <- vector("list", nrow(cells))
for (i in seq_len(nrow(cells))) {
  tasks[[i]] <- list(cell = i, seed = seed)
  seed <- nextRNGStream(seed)
}
started <- proc.time()[["elapsed"]]
out <- mclapply(tasks, run_cell, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(out, inherits, NA, what = "try-error")
if (any(failed)) stop("a task failed: ", out[[which(failed)[1L]]])
table <- cbind(cells, reps = reps, do.call(rbind, out))
dir.create(dirname(csv_path), recursive = TRUE, showWarnings = FALSE)
utils::write.csv(table, csv_path, row.names = FALSE)
print(table, digits = 3)
cat(sprintf("%.0f s on %d processes\n", proc.time()[["elapsed"]] - started, cores))
