# Calibration study of independence_test: empirical size under the null and
# power under dependent alternatives, at the 5% level, in both modes
# (finite-sample null laws and permutations).
#
#   Rscript tools/validate.R [PNG] [CSV]
#
# Environment: TARNWICK_VALIDATE_REPS replications per cell (default 1000;
# the largest asymptotic cells run a fifth of it, at least 100),
# TARNWICK_VALIDATE_PERMUTATIONS permutations per test in permutation mode
# (default 19), TARNWICK_VALIDATE_MODES the modes to run ("asymptotic",
# "permutation" or both, comma-separated; default both),
# TARNWICK_VALIDATE_SELECT an R condition on the columns of the cell table
# (e.g. 'law == "poisson" & n == 10') that runs only those cells,
# TARNWICK_VALIDATE_CORES parallel R processes (default: all cores but one),
# TARNWICK_VALIDATE_TABLE the CSVs of earlier runs (comma-separated, e.g. one
# per mode; a row of a later CSV replaces the same cell of an earlier one) to
# redraw instead of simulating.  Each chunk of replications
# draws from its own L'Ecuyer-CMRG stream, so the numbers do not depend on
# the number of processes.
#
# B = 19 permutations suffice to check the permutation mode: with B + 1 = 20
# exchangeable scans, p <= 0.05 exactly when the observed statistic exceeds
# all 19 permuted ones, which happens with probability 1/20 for a continuous
# statistic (less when its values tie), whatever B; a larger B sharpens the
# p-value, not the level.  The combined test is another matter: at B = 19 the
# smallest of seven p-values ties across scans and its size falls well below
# the level, so its rate here measures that coarseness, not its validity.
library(Tarnwick)
library(parallel)
options(width = 220)

args <- commandArgs(trailingOnly = TRUE)
png_path <- if (length(args) >= 1L) args[[1L]] else "man/figures/validation.png"
csv_path <- if (length(args) >= 2L) args[[2L]] else "build/validate/validation.csv"
reps <- as.integer(Sys.getenv("TARNWICK_VALIDATE_REPS", "1000"))
permutations <- as.integer(Sys.getenv("TARNWICK_VALIDATE_PERMUTATIONS", "19"))
modes <- strsplit(Sys.getenv("TARNWICK_VALIDATE_MODES", "asymptotic,permutation"), ",")[[1L]]
cores <- as.integer(Sys.getenv("TARNWICK_VALIDATE_CORES",
                               max(1L, detectCores() - 1L)))
alpha <- 0.05
alpha_1 <- 0.01   # the second level, reported for the null cells
chunk <- 25L
tests <- c("dcov_sum", "pearson_sum", "spearman_sum", "kendall_sum",
           "pearson_max", "spearman_max", "kendall_max")
# energy::mutualIndep.test, the peer, on the same samples of the permutation
# power cells with p <= energy_max_p (with the same number of permutations);
# TARNWICK_VALIDATE_ENERGY=0 leaves it out.
energy_max_p <- 20L
with_energy <- Sys.getenv("TARNWICK_VALIDATE_ENERGY", "1") != "0" &&
  requireNamespace("energy", quietly = TRUE)
columns <- c(tests, "combined", "energy")

# Null designs: five laws over a spread of (n, p), m = 1; banded nulls with
# dependent neighbours at m = 2.  Alternatives at n = 100, p = 20 and 200.
laws <- c("normal", "uniform", "exponential", "t3", "poisson")
sizes <- data.frame(n = c(10L, 10L, 30L, 30L, 50L, 100L, 100L, 200L, 500L),
                    p = c(2L, 20L, 5L, 100L, 2000L, 20L, 200L, 50L, 10L))
null_cells <- merge(data.frame(law = laws, stringsAsFactors = FALSE), sizes)
null_cells$design <- "null"; null_cells$m <- 1L; null_cells$rho <- 0
band_cells <- expand.grid(law = "normal", n = c(30L, 100L), p = c(20L, 100L),
                          rho = c(0.5, 0.8), stringsAsFactors = FALSE)
band_cells$design <- "banded null"; band_cells$m <- 2L
alternatives <- c("linear", "banded", "sparse", "dense", "non-monotone")
power_cells <- expand.grid(law = "normal", n = 100L, p = c(20L, 200L),
                           design = alternatives, stringsAsFactors = FALSE)
power_cells$m <- 1L; power_cells$rho <- 0
# The data users bring where smooth tails fail: small n (the Spearman
# maximum's discrete law, the dcov sum's skewness), rare binary and
# three-level columns, columns of mixed laws (normal, Cauchy and
# Bernoulli(0.1)), Poisson(0.7) counts, and skewed banded data (lognormal
# MA(2) columns, a null for m = 3).
discrete_cells <- data.frame(
  design = "null",
  law = c("normal", "normal", "normal", "bernoulli", "bernoulli", "bernoulli", "ordinal3",
          "mixed", "poisson0.7"),
  n = c(8L, 10L, 16L, 30L, 50L, 100L, 10L, 100L, 40L),
  p = c(50L, 100L, 50L, 20L, 30L, 10L, 20L, 30L, 10L), stringsAsFactors = FALSE)
discrete_cells$m <- 1L; discrete_cells$rho <- 0
skewed_band_cells <- data.frame(design = "lognormal banded null", law = "lognormal",
                                n = c(100L, 300L), p = 30L, m = 3L, rho = 0,
                                stringsAsFactors = FALSE)
cells <- rbind(null_cells[c("design", "law", "n", "p", "m", "rho")],
               band_cells[c("design", "law", "n", "p", "m", "rho")],
               discrete_cells, skewed_band_cells,
               power_cells[c("design", "law", "n", "p", "m", "rho")])
cells$mode <- "asymptotic"
# Permutation mode: the m = 1 cells small enough to scan B + 1 times.
perm <- cells[cells$m == 1L & as.double(cells$n)^2 * cells$p^2 <= 200^2 * 50^2, ]
perm$mode <- "permutation"
cells <- rbind(cells, perm)
cells <- cells[cells$mode %in% modes, ]
select <- Sys.getenv("TARNWICK_VALIDATE_SELECT")
if (nzchar(select)) cells <- cells[eval(str2lang(select), cells), ]
rownames(cells) <- NULL
# The costliest asymptotic cells (p = 2000) run a fifth of the replications.
# So do the n = 500 cells: they were costly while the distance-covariance
# sum's third cumulant took O(n^3) per column; it takes O(n^2) now (about 32 s
# per 200 replications), but the published table was run with this rule, so
# it stays until the table is run again.
cells$reps <- ifelse(cells$mode == "asymptotic" &
                       (cells$n >= 500L | as.double(cells$n)^2 * cells$p^2 > 100^2 * 200^2),
                     max(min(reps, 100L), reps %/% 5L), reps)

draw_law <- function(law, n, p) {
  switch(law,
         normal = matrix(stats::rnorm(n * p), n, p),
         uniform = matrix(stats::runif(n * p), n, p),
         exponential = matrix(stats::rexp(n * p), n, p),
         t3 = matrix(stats::rt(n * p, df = 3), n, p),
         poisson = matrix(stats::rpois(n * p, 1), n, p),
         poisson0.7 = matrix(stats::rpois(n * p, 0.7), n, p),
         lognormal = matrix(exp(stats::rnorm(n * p)), n, p),
         bernoulli = matrix(stats::rbinom(n * p, 1, 0.1), n, p),
         ordinal3 = matrix(sample(3L, n * p, TRUE, c(0.6, 0.3, 0.1)), n, p),
         mixed = {
           kind <- rep_len(1:3, p)
           Z <- matrix(stats::rnorm(n * p), n, p)
           Z[, kind == 2L] <- stats::rcauchy(n * sum(kind == 2L))
           Z[, kind == 3L] <- stats::rbinom(n * sum(kind == 3L), 1, 0.1)
           Z
         })
}

# A sample of one cell.
draw <- function(cell) {
  n <- cell$n; p <- cell$p
  Z <- draw_law(cell$law, n, p)
  # A discrete column that happens to be constant is redrawn (the tests
  # refuse constant columns).
  while (any(constant <- apply(Z, 2L, function(z) all(z == z[1L]))))
    Z[, constant] <- draw_law(cell$law, n, p)[, constant]
  switch(cell$design,
         null = Z,
         # X_j = Z_j + rho Z_(j+1): neighbours dependent, columns two apart not.
         "banded null" = {
           W <- matrix(stats::rnorm(n * (p + 1L)), n, p + 1L)
           W[, 1:p] + cell$rho * W[, 2:(p + 1L)]
         },
         # X_j = W_j + W_(j+1) + W_(j+2), W lognormal: columns three apart
         # independent.
         "lognormal banded null" = {
           W <- matrix(exp(stats::rnorm(n * (p + 2L))), n, p + 2L)
           W[, 1:p] + W[, 2:(p + 1L)] + W[, 3:(p + 2L)]
         },
         # Five columns sharing a factor.
         linear = { Z[, 1:5] <- Z[, 1:5] + 0.35 * stats::rnorm(n); Z },
         banded = {
           W <- matrix(stats::rnorm(n * (p + 1L)), n, p + 1L)
           W[, 1:p] + 0.2 * W[, 2:(p + 1L)]
         },
         # One dependent pair among p(p - 1)/2.
         sparse = { Z[, 2] <- 0.55 * Z[, 1] + Z[, 2]; Z },
         # Every column shares one weak factor.
         dense = Z + 0.12 * stats::rnorm(n),
         # Uncorrelated but dependent: X_2 = X_1^2 + noise.
         "non-monotone" = { Z[, 2] <- Z[, 1]^2 + 0.7 * Z[, 2]; Z })
}

# One task: `count` replications of one cell from stream `seed`: rejections
# per test and, per test, the replications in which a warning concerned it.
run_task <- function(task) {
  started <- proc.time()[["elapsed"]]
  # One thread per process: the processes already fill the cores.
  options(tarnwick.threads = 1L)
  assign(".Random.seed", task$seed, envir = globalenv())
  cell <- cells[task$cell, ]
  B <- if (cell$mode == "permutation") permutations else 0L
  rejected <- rejected_1 <- warned <- stats::setNames(numeric(length(columns)), columns)
  for (r in seq_len(task$count)) {
    X <- draw(cell)
    messages <- character()
    result <- withCallingHandlers(
      independence_test(X, m = cell$m, permutations = B),
      warning = function(w) {
        messages <<- c(messages, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    p_values <- vapply(result, function(t) t$p.value, 0)
    if (with_energy && B > 0L && !grepl("null", cell$design) && cell$p <= energy_max_p)
      p_values[["energy"]] <- energy::mutualIndep.test(X, R = B)$p.value
    rejected[names(p_values)] <- rejected[names(p_values)] + (p_values <= alpha)
    rejected_1[names(p_values)] <- rejected_1[names(p_values)] + (p_values <= alpha_1)
    # Every warning names the tests it concerns.
    for (test in tests)
      warned[[test]] <- warned[[test]] + any(grepl(sprintf("'%s'", test), messages, fixed = TRUE))
  }
  list(rejected = rejected, rejected_1 = rejected_1, warned = warned,
       seconds = proc.time()[["elapsed"]] - started)
}

simulate <- function() {
  RNGkind("L'Ecuyer-CMRG")
  set.seed(20240901)
  seed <- .Random.seed
  tasks <- list()
  for (i in seq_len(nrow(cells))) {
    for (start in seq(1L, cells$reps[i], by = chunk)) {
      tasks[[length(tasks) + 1L]] <- list(cell = i, seed = seed,
                                          count = min(chunk, cells$reps[i] - start + 1L))
      seed <- nextRNGStream(seed)
    }
  }
  # Costliest first, so that the processes finish together.
  cost <- vapply(tasks, function(t) {
    cell <- cells[t$cell, ]
    (as.double(cell$n)^2 * cell$p^2 + 50 * cell$n * cell$p) *
      (if (cell$mode == "permutation") permutations + 1 else 1)
  }, 0)
  tasks <- tasks[order(cost, decreasing = TRUE)]

  cat(sprintf("independence_test calibration: %d cells, %d tasks, %d processes\n",
              nrow(cells), length(tasks), cores))
  started <- proc.time()[["elapsed"]]
  counts <- mclapply(tasks, run_task, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(counts, inherits, NA, what = "try-error")
  if (any(failed)) stop("a simulation task failed: ", counts[[which(failed)[1L]]])
  elapsed <- proc.time()[["elapsed"]] - started
  compute <- sum(vapply(counts, function(c) c$seconds, 0))
  cat(sprintf("%.0f s elapsed on %d processes (%.0f s of simulation in all)\n",
              elapsed, cores, compute))

  rows <- list()
  for (i in seq_len(nrow(cells))) {
    mine <- counts[vapply(tasks, function(t) t$cell == i, NA)]
    rate <- Reduce(`+`, lapply(mine, `[[`, "rejected")) / cells$reps[i]
    warned <- Reduce(`+`, lapply(mine, `[[`, "warned")) / cells$reps[i]
    rate_1 <- Reduce(`+`, lapply(mine, `[[`, "rejected_1")) / cells$reps[i]
    if (cells$mode[i] == "asymptotic") rate[["combined"]] <- rate_1[["combined"]] <- NA
    if (!(with_energy && cells$mode[i] == "permutation" && !grepl("null", cells$design[i]) &&
          cells$p[i] <= energy_max_p)) rate[["energy"]] <- rate_1[["energy"]] <- NA
    role <- if (grepl("null", cells$design[i])) "size" else "power"
    rows[[length(rows) + 1L]] <- data.frame(
      cells[i, c("mode", "design", "law", "n", "p", "m", "rho", "reps")], measures = role,
      t(rate), stats::setNames(as.list(rate_1), paste0("at1_", columns)),
      stats::setNames(as.list(warned[tests]), paste0("warned_", tests)),
      seconds = sum(vapply(mine, `[[`, 0, "seconds")), check.names = FALSE)
  }
  table <- do.call(rbind, rows)
  rownames(table) <- NULL
  attr(table, "elapsed") <- elapsed
  dir.create(dirname(csv_path), recursive = TRUE, showWarnings = FALSE)
  utils::write.csv(table, csv_path, row.names = FALSE)
  table
}

# TARNWICK_VALIDATE_TABLE names the CSV of an earlier run: the table and the
# plot are then made from it, without simulating.
saved <- Sys.getenv("TARNWICK_VALIDATE_TABLE")
table <- if (nzchar(saved)) {
  pieces <- lapply(strsplit(saved, ",")[[1L]], utils::read.csv, check.names = FALSE)
  table <- do.call(rbind, pieces)
  # A row of a later piece replaces the same cell of an earlier one.
  key <- do.call(paste, table[c("mode", "design", "law", "n", "p", "m", "rho")])
  table[!duplicated(key, fromLast = TRUE), ]
} else simulate()

# The share of replications in which the function warned about `test`.
warned_of <- function(table, test) {
  column <- table[[paste0("warned_", test)]]
  if (is.null(column)) rep(0, nrow(table)) else column
}

# A size outside [0.03, 0.07] in a cell where the function warned about that
# test (in most replications) is marked "w"; the target does not cover it.
# Tables of earlier runs may lack the newer columns.
for (column in c(columns, paste0("at1_", columns)))
  if (is.null(table[[column]])) table[[column]] <- NA_real_
shown <- table[c("mode", "design", "law", "n", "p", "m", "rho", "reps", "measures")]
for (test in columns) {
  value <- ifelse(is.na(table[[test]]), "", sprintf("%.3f", table[[test]]))
  # Null cells show the size at 5% / at 1% (the latter where it was run).
  at1 <- table[[paste0("at1_", test)]]
  if (!is.null(at1)) {
    both <- table$measures == "size" & !is.na(at1)
    value[both] <- sprintf("%s / %.3f", value[both], at1[both])
  }
  warned <- warned_of(table, test)
  value[table$mode == "asymptotic" & warned > 0.5] <-
    paste0(value[table$mode == "asymptotic" & warned > 0.5], "w")
  shown[[test]] <- value
}
cat(sprintf(paste("\nRejection rates at the %g level (reps replications per row; Monte-Carlo",
                  "standard error of a size: %.3f at 1000, %.3f at 200; w: the function warned",
                  "that this p-value cannot be trusted)\n\n"), alpha,
            sqrt(alpha * (1 - alpha) / 1000), sqrt(alpha * (1 - alpha) / 200)))
print(shown, row.names = FALSE, right = TRUE)

size_rows <- table$measures == "size"
off <- lapply(tests, function(test) {
  warned <- warned_of(table, test)
  bad <- size_rows & (table[[test]] < 0.03 | table[[test]] > 0.07) &
    !(table$mode == "asymptotic" & warned > 0.5)
  if (!any(bad)) return(NULL)
  cells <- sprintf("%s %s %s n=%d p=%d m=%d %.3f", table$mode[bad], table$design[bad],
                   table$law[bad], table$n[bad], table$p[bad], table$m[bad], table[[test]][bad])
  sprintf("%s (%d): %s%s", test, sum(bad), paste(utils::head(cells, 8L), collapse = "; "),
          if (sum(bad) > 8L) "; ..." else "")
})
off <- unlist(off)
cat(sprintf("\nUnwarned sizes outside [0.03, 0.07]: %d\n", length(off)))
if (length(off)) cat(paste0("  ", off, "\n"), sep = "")
# At 1% the target is [0.003, 0.02]; permutation cells need B >= 99 to reach it.
off_1 <- unlist(lapply(tests, function(test) {
  at1 <- table[[paste0("at1_", test)]]
  if (is.null(at1)) return(NULL)
  warned <- warned_of(table, test)
  reachable <- table$mode == "asymptotic" | permutations >= 99
  bad <- size_rows & reachable & !is.na(at1) & (at1 < 0.003 | at1 > 0.02) &
    !(table$mode == "asymptotic" & warned > 0.5)
  if (!any(bad)) return(NULL)
  sprintf("%s (%d): %s", test, sum(bad), paste(sprintf("%s %s %s n=%d p=%d %.3f", table$mode[bad],
    table$design[bad], table$law[bad], table$n[bad], table$p[bad], at1[bad]), collapse = "; "))
}))
cat(sprintf("Unwarned sizes at 1%% outside [0.003, 0.02]: %d\n", length(off_1)))
if (length(off_1)) cat(paste0("  ", off_1, "\n"), sep = "")

# The same table in Markdown, for VALIDATION.md.
markdown_path <- sub("\\.csv$", ".md", csv_path)
dir.create(dirname(markdown_path), recursive = TRUE, showWarnings = FALSE)
writeLines(c(
  paste0("| ", paste(names(shown), collapse = " | "), " |"),
  paste0("|", strrep("---|", ncol(shown))),
  apply(shown, 1L, function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |"))),
  markdown_path)

# The plot: sizes per test in each mode (marked where the function warned),
# and power per alternative.
palette <- c(normal = "#0072B2", uniform = "#009E73", exponential = "#E69F00",
             t3 = "#D55E00", poisson = "#CC79A7")
dir.create(dirname(png_path), recursive = TRUE, showWarnings = FALSE)
grDevices::png(png_path, width = 1650, height = 560, res = 110)
graphics::par(mfrow = c(1L, 3L), mar = c(7.5, 4.2, 3, 1), las = 1)
top <- 0.15
for (mode in c("asymptotic", "permutation")) {
  null <- table[table$mode == mode & size_rows, ]
  graphics::plot(NA, xlim = c(0.5, length(tests) + 0.5), ylim = c(0, top), xaxt = "n",
                 xlab = "", ylab = "empirical size",
                 main = sprintf("Size at level %g, %s p-values", alpha, mode))
  graphics::rect(0, 0.03, length(tests) + 1, 0.07, col = "grey90", border = NA)
  graphics::abline(h = alpha, lty = 2)
  graphics::axis(1, at = seq_along(tests), labels = tests, las = 2)
  offset <- seq(-0.35, 0.35, length.out = max(2L, nrow(null)))
  for (k in seq_along(tests)) {
    size <- null[[tests[k]]]
    warned <- warned_of(null, tests[k]) > 0.5
    colour <- ifelse(grepl("banded", null$design), "grey40",
                     ifelse(is.na(palette[null$law]), "grey70", palette[null$law]))
    graphics::points(k + offset[seq_along(size)], pmin(size, top), col = colour, cex = 0.8,
                     pch = ifelse(size > top, 17, ifelse(warned & mode == "asymptotic", 4, 16)),
                     xpd = NA)
  }
  graphics::legend("topleft", bty = "n", cex = 0.8, ncol = 2,
                   legend = c(names(palette), "banded null (m = 2)", "warned", "off scale",
                              "grey: [0.03, 0.07]"),
                   col = c(palette, "grey40", "grey30", "grey30", NA),
                   pch = c(rep(16, length(palette) + 1L), 4, 17, NA))
}
power <- table[table$measures == "power", ]
graphics::plot(NA, xlim = c(0.5, length(alternatives) + 0.5), ylim = c(0, 1), xaxt = "n",
               xlab = "", ylab = "rejection rate",
               main = "Power, n = 100: p = 20 filled, 200 open; permutations as triangles")
graphics::axis(1, at = seq_along(alternatives), labels = alternatives, las = 2)
shapes <- c(asymptotic = 0, permutation = 1)
test_colours <- c("black", "#D55E00", "#0072B2", "#009E73", "#E69F00", "#56B4E9", "#CC79A7",
                  "grey50", "#F0E442")
names(test_colours) <- columns
spread <- seq(-0.35, 0.35, length.out = length(columns))
for (a in seq_along(alternatives)) {
  for (k in seq_along(columns)) {
    rows <- power[power$design == alternatives[a] & !is.na(power[[columns[k]]]), ]
    graphics::points(rep(a + spread[k], nrow(rows)), rows[[columns[k]]], col = test_colours[k],
                     pch = ifelse(rows$p == 20L, 16, 1) + ifelse(rows$mode == "permutation", 1, 0),
                     cex = 0.9)
  }
}
graphics::legend("topright", bty = "n", cex = 0.75, legend = columns, col = test_colours, pch = 16)
invisible(grDevices::dev.off())
cat(sprintf("wrote %s, %s and %s\n", csv_path, markdown_path, png_path))
