# Calibration study of independence_test: empirical size under the null and
# power under a banded alternative, at the 5% level.
#
#   Rscript tools/validate.R [PNG] [CSV]
#
# Environment: TARNWICK_VALIDATE_REPS replications per cell (default 1000),
# TARNWICK_VALIDATE_CORES parallel R processes (default: all cores but one),
# TARNWICK_VALIDATE_TABLE the CSV of an earlier run to redraw instead of
# simulating.  Each chunk of 50 replications draws from its own L'Ecuyer-CMRG
# stream, so the numbers do not depend on the number of processes.
library(Tarnwick)
library(parallel)
options(width = 200)

args <- commandArgs(trailingOnly = TRUE)
png_path <- if (length(args) >= 1L) args[[1L]] else "man/figures/validation.png"
csv_path <- if (length(args) >= 2L) args[[2L]] else "build/validate/validation.csv"
reps <- as.integer(Sys.getenv("TARNWICK_VALIDATE_REPS", "1000"))
cores <- as.integer(Sys.getenv("TARNWICK_VALIDATE_CORES",
                               max(1L, detectCores() - 1L)))
alpha <- 0.05
chunk <- 50L
tests <- c("dcov_sum", "pearson_sum", "spearman_sum", "kendall_sum",
           "pearson_max", "spearman_max", "kendall_max")

# Each data cell is one sampling design; every replicate sample is tested at
# each separation of `ms`, so one cell gives one table row per separation.
null_cells <- expand.grid(n = c(50L, 100L, 200L), p = c(20L, 100L),
                          law = c("normal", "t3"), stringsAsFactors = FALSE)
null_cells$design <- "null"; null_cells$rho <- 0
# X_j = Z_j + rho Z_{j+1}: neighbours are dependent, variables two or more
# apart are not, so m = 1 measures power and m = 2 size.
band_cells <- expand.grid(rho = c(0, 0.1, 0.2, 0.3, 0.4), n = 100L, p = c(20L, 100L),
                          stringsAsFactors = FALSE)
band_cells$design <- "banded"; band_cells$law <- "normal"
cells <- rbind(null_cells[names(band_cells)], band_cells)
separations <- function(design) if (design == "null") c(1L, 3L) else c(1L, 2L)

draw <- function(cell) {
  n <- cell$n; p <- cell$p
  if (cell$design == "banded") {
    Z <- matrix(stats::rnorm(n * (p + 1L)), n, p + 1L)
    return(Z[, 1:p] + cell$rho * Z[, 2:(p + 1L)])
  }
  switch(cell$law,
         normal = matrix(stats::rnorm(n * p), n, p),
         t3 = matrix(stats::rt(n * p, df = 3), n, p))
}

# One task: `count` replications of one cell from stream `seed`, giving the
# rejections at each separation (a matrix: separations x tests).
run_task <- function(task) {
  started <- proc.time()[["elapsed"]]
  assign(".Random.seed", task$seed, envir = globalenv())
  cell <- cells[task$cell, ]
  ms <- separations(cell$design)
  rejected <- matrix(0L, length(ms), length(tests), dimnames = list(ms, tests))
  for (r in seq_len(task$count)) {
    X <- draw(cell)
    for (k in seq_along(ms)) {
      result <- independence_test(X, m = ms[k])
      p_values <- vapply(result[tests], function(t) t$p.value, 0)
      rejected[k, ] <- rejected[k, ] + (p_values <= alpha)
    }
  }
  attr(rejected, "seconds") <- proc.time()[["elapsed"]] - started
  rejected
}

simulate <- function() {
  RNGkind("L'Ecuyer-CMRG")
  set.seed(20240901)
  seed <- .Random.seed
  tasks <- list()
  for (i in seq_len(nrow(cells))) {
    for (start in seq(1L, reps, by = chunk)) {
      tasks[[length(tasks) + 1L]] <- list(cell = i, count = min(chunk, reps - start + 1L),
                                          seed = seed)
      seed <- nextRNGStream(seed)
    }
  }
  # Largest samples first, so that the processes finish together.
  cost <- vapply(tasks, function(t) cells$n[t$cell]^2 * cells$p[t$cell]^2, 0)
  tasks <- tasks[order(cost, decreasing = TRUE)]

  cat(sprintf("independence_test calibration: %d cells, %d replications each, %d processes\n",
              nrow(cells), reps, cores))
  started <- proc.time()[["elapsed"]]
  counts <- mclapply(tasks, run_task, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(counts, inherits, NA, what = "try-error")
  if (any(failed)) stop("a simulation task failed: ", counts[[which(failed)[1L]]])
  elapsed <- proc.time()[["elapsed"]] - started
  compute <- sum(vapply(counts, function(c) attr(c, "seconds"), 0))
  cat(sprintf("%.0f s elapsed on %d processes (%.0f s of simulation in all)\n",
              elapsed, cores, compute))

  rows <- list()
  for (i in seq_len(nrow(cells))) {
    total <- Reduce(`+`, counts[vapply(tasks, function(t) t$cell == i, NA)])
    ms <- separations(cells$design[i])
    for (k in seq_along(ms)) {
      rate <- total[k, ] / reps
      role <- if (cells$design[i] == "null" || ms[k] > 1L || cells$rho[i] == 0) "size"
              else "power"
      # Monte-Carlo standard error: of a size, at the nominal level; of a
      # power, the largest over the row's tests.
      se <- if (role == "size") sqrt(alpha * (1 - alpha) / reps)
            else max(sqrt(rate * (1 - rate) / reps))
      rows[[length(rows) + 1L]] <- data.frame(
        design = cells$design[i], law = cells$law[i], rho = cells$rho[i], n = cells$n[i],
        p = cells$p[i], m = ms[k], measures = role, t(rate), se = se, reps = reps,
        check.names = FALSE)
    }
  }
  table <- do.call(rbind, rows)
  table <- table[order(table$design != "null", table$law, table$p, table$n, table$rho,
                       table$m), ]
  rownames(table) <- NULL
  dir.create(dirname(csv_path), recursive = TRUE, showWarnings = FALSE)
  utils::write.csv(table, csv_path, row.names = FALSE)
  table
}

# TARNWICK_VALIDATE_TABLE names the CSV of an earlier run: the table and the
# plot are then made from it, without simulating.
saved <- Sys.getenv("TARNWICK_VALIDATE_TABLE")
table <- if (nzchar(saved)) utils::read.csv(saved, check.names = FALSE) else simulate()
reps <- table$reps[1L]

shown <- table[setdiff(names(table), "reps")]
shown[c(tests, "se")] <- lapply(shown[c(tests, "se")], sprintf, fmt = "%.3f")
cat(sprintf(paste("\nRejection rates at the %g level (%d replications per row;",
                  "se: Monte-Carlo standard error)\n\n"), alpha, reps))
print(shown, row.names = FALSE, right = TRUE)

# The same table in Markdown, for the README.
markdown_path <- sub("\\.csv$", ".md", csv_path)
dir.create(dirname(markdown_path), recursive = TRUE, showWarnings = FALSE)
writeLines(c(
  paste0("| ", paste(names(shown), collapse = " | "), " |"),
  paste0("|", strrep("---|", ncol(shown))),
  apply(shown, 1L, function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |"))),
  markdown_path)

# The plot: size under the null per test, and power and size under the banded
# alternative against rho, one panel per p.
palette <- c("black", "#D55E00", "#0072B2", "#009E73", "#E69F00", "#56B4E9", "#CC79A7")
names(palette) <- tests
dir.create(dirname(png_path), recursive = TRUE, showWarnings = FALSE)
grDevices::png(png_path, width = 1500, height = 520, res = 110)
graphics::par(mfrow = c(1L, 3L), mar = c(7, 4.2, 3, 1), las = 1)

# Sizes above `top` (the Pearson maximum under heavy tails) are drawn at the
# top edge as triangles, with their range written beside them.
null <- table[table$design == "null", ]
band <- 1.96 * sqrt(alpha * (1 - alpha) / reps)
top <- 0.15
graphics::plot(NA, xlim = c(0.5, length(tests) + 0.5), ylim = c(0, top), xaxt = "n",
               xlab = "", ylab = "empirical size",
               main = sprintf("Size under the null, level %g", alpha))
graphics::rect(0, alpha - band, length(tests) + 1, alpha + band, col = "grey88",
               border = NA)
graphics::abline(h = alpha, lty = 2)
graphics::axis(1, at = seq_along(tests), labels = tests, las = 2)
offset <- seq(-0.33, 0.33, length.out = nrow(null))
for (k in seq_along(tests)) {
  size <- null[[tests[k]]]
  over <- size > top
  graphics::points(k + offset, pmin(size, top),
                   col = ifelse(null$law == "normal", "#0072B2", "#D55E00"),
                   pch = ifelse(over, 17, ifelse(null$m == 1L, 16, 1)),
                   cex = 0.5 + null$n / 200, xpd = NA)
  if (any(over))
    graphics::text(k, top * 0.9, sprintf("%d above,\nup to %.2f", sum(over), max(size[over])),
                   cex = 0.8, col = "grey20")
}
graphics::legend("topleft", bty = "n", cex = 0.85,
                 legend = c("normal", "t (3 df)", "m = 1", "m = 3", "off scale",
                            "grey: 95% Monte-Carlo band", "symbol size: n = 50, 100, 200"),
                 col = c("#0072B2", "#D55E00", "grey30", "grey30", "grey30", NA, NA),
                 pch = c(15, 15, 16, 1, 17, NA, NA))

for (p in sort(unique(table$p[table$design == "banded"]))) {
  cell <- table[table$design == "banded" & table$p == p, ]
  graphics::plot(NA, xlim = range(cell$rho), ylim = c(0, 1), xlab = expression(rho),
                 ylab = "rejection rate",
                 main = sprintf("Banded: n = %d, p = %d", cell$n[1L], p))
  graphics::abline(h = alpha, col = "grey60")
  for (test in tests) {
    for (m in unique(cell$m)) {
      line <- cell[cell$m == m, ]
      graphics::lines(line$rho, line[[test]], col = palette[[test]],
                      lty = if (m == 1L) 1 else 2, type = "b", pch = 16, cex = 0.6)
    }
  }
  graphics::legend("left", bty = "n", cex = 0.85, lty = c(rep(1, length(tests)), 1, 2),
                   col = c(palette, "grey30", "grey30"),
                   legend = c(tests, "m = 1 (power)", "m = 2 (size)"))
}
invisible(grDevices::dev.off())
cat(sprintf("wrote %s, %s and %s\n", csv_path, markdown_path, png_path))
