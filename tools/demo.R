# The package's main job in a minute: is anything dependent in a wide sample,
# which pairs, how fast, and with the same bits on any number of threads.
# Every figure printed is computed in this run.  A warning ends the demo with
# an error: the demo must run clean.
options(warn = 2, width = 100)
suppressPackageStartupMessages(library(Tarnwick))
started <- proc.time()[["elapsed"]]

# The threads this process may run on: the CPU affinity mask where the
# platform has one (taskset, a container's cpuset), else the package default.
cores <- tarnwick_threads()
allowed <- parallel::mcaffinity()
if (length(allowed) && length(allowed) < cores) {
  cores <- length(allowed)
  tarnwick_threads(cores)
}

# Results are read by name, never by position: a missing field is an error
# that names it.
field <- function(x, name) {
  if (!name %in% names(x)) stop(sprintf("no '%s' among %s", name,
                                        paste(names(x), collapse = ", ")))
  x[[name]]
}
seconds <- function(expr) system.time(expr)[["elapsed"]]
format_p <- function(p) ifelse(is.na(p), "-", format.pval(p, digits = 2, eps = 1e-300))
heading <- function(...) cat("\n", ..., "\n", sep = "")
show <- function(table) print(table, row.names = FALSE, right = FALSE)

# An expression-like sample: n = 100 tissue samples of p = 2000 genes on a
# log scale.  Three modules of co-expressed genes follow their own regulators;
# U2 responds to U1 in a U shape (high and low U1 both raise it), which no
# correlation coefficient sees; the other 1908 genes are noise.
set.seed(21)
n <- 100; p <- 2000
modules <- c(A = 40, B = 30, C = 20)
loadings <- c(A = 0.8, B = 0.7, C = 0.9)
genes <- list()
for (m in names(modules)) {
  regulator <- rnorm(n)
  genes[[m]] <- sapply(seq_len(modules[[m]]),
                       function(k) loadings[[m]] * regulator + rnorm(n))
  colnames(genes[[m]]) <- paste0(m, seq_len(modules[[m]]))
}
u <- rnorm(n)
planted <- do.call(cbind, unname(genes))
noise_genes <- p - ncol(planted) - 2
noise <- matrix(rnorm(n * noise_genes), n, noise_genes,
                dimnames = list(NULL, sprintf("G%04d", seq_len(noise_genes))))
X <- cbind(planted, U1 = u, U2 = u^2 + rnorm(n, sd = 0.4), noise)
X <- 8 + sweep(X, 2, runif(p, 0.5, 2), `*`)   # gene-specific scales
module <- sub("[0-9]+$", "", colnames(X))
truly_dependent <- function(a, b) module[a] == module[b] & module[a] != "G"

within <- vapply(c(modules, U = 2), function(k) k * (k - 1) / 2, 0)
cat(sprintf("Sample: n = %d samples of p = %d genes, %s pairs of genes, %s of them dependent\n",
            n, p, format(p * (p - 1) / 2, big.mark = ","), sum(within)))
show(data.frame(genes = c(names(modules), "U1, U2", "G0001 ..."),
                count = c(modules, 2, noise_genes),
                dependence = c(sprintf("module, loading %.1f", loadings), "U-shaped",
                               "none"),
                dependent_pairs = c(within, 0)))

# 1. Is anything dependent?  The seven tests of one scan, by their
# asymptotic laws; then the cheaper four by permutations of each column
# (exact at any n), with the smallest of their p-values calibrated by the
# same permutations.  The same tests on the noise genes alone show what no
# dependence looks like.
permuted <- c("pearson_sum", "spearman_sum", "pearson_max", "spearman_max")
B <- 99
is_noise <- module == "G"
global <- list(sample = independence_test(X),
               noise = independence_test(X[, is_noise]))
set.seed(1)
by_permutation <- list(
  sample = independence_test(X, statistics = permuted, permutations = B),
  noise = independence_test(X[, is_noise], statistics = permuted, permutations = B))
p_of <- function(tests, rows) vapply(rows, function(r)
  if (r %in% names(tests)) field(tests[[r]], "p.value") else NA_real_, 0)
rows <- c(names(global$sample), setdiff(names(by_permutation$sample), names(global$sample)))
heading(sprintf("Global test: are the %d genes mutually independent? (p-values)", p))
show(data.frame(
  test = rows,
  statistic = vapply(rows, function(r) if (r %in% names(global$sample))
    sprintf("%s = %.1f", names(field(global$sample[[r]], "statistic")),
            field(global$sample[[r]], "statistic")) else "", ""),
  asymptotic = format_p(p_of(global$sample, rows)),
  permutations = format_p(p_of(by_permutation$sample, rows)),
  noise_asymptotic = format_p(p_of(global$noise, rows)),
  noise_permutations = format_p(p_of(by_permutation$noise, rows))))
cat(sprintf(paste0("(permutations: %d, smallest possible p-value 1/%d; 'noise': the same ",
                   "tests on the %d noise genes alone,\n where each p-value is uniform: ",
                   "one in twenty falls below 0.05 by chance)\n"), B, B + 1, sum(is_noise)))

# 2. Which pairs?  A test for each of the 1,999,000 pairs, p-values adjusted
# by Benjamini-Hochberg; declared dependent at 5%.  Spearman's coefficient
# sees the modules; the distance correlation also sees the U shape.
screens <- list(spearman = pair_tests(X, method = "spearman"),
                dcor = pair_tests(X, method = "dcor"))
discoveries <- function(screen) {
  found <- field(screen, "p.adjusted") < 0.05
  true <- truly_dependent(field(screen, "i"), field(screen, "j"))
  is_u <- paste(module[field(screen, "i")], module[field(screen, "j")]) == "U U"
  data.frame(found = sum(found), true = sum(found & true), false = sum(found & !true),
             missed = sum(!found & true),
             U1_U2_rank = which(is_u), U1_U2_found = found[is_u])
}
heading("Pair screen: the pairs behind the rejection (BH-adjusted p < 0.05)")
show(cbind(method = names(screens), do.call(rbind, lapply(screens, discoveries))))
top <- head(screens$dcor, 5)
heading("The first five pairs of the distance-correlation screen (smallest p-values)")
show(data.frame(pair = paste(colnames(X)[field(top, "i")], colnames(X)[field(top, "j")],
                             sep = " - "),
                dcor = signif(field(top, "estimate"), 3),
                p.adjusted = format_p(field(top, "p.adjusted"))))

# 3. Threads: the scan behind the global tests, the matrix behind the
# distance-correlation screen and the sum without the p x p values, each on
# one thread and on all (the median of three runs), the two results compared
# bit for bit; then the same comparison of the tests' own results.
timed <- function(label, run) {
  one <- all <- numeric(3)
  for (k in 1:3) {
    one[k] <- seconds(r1 <- run(1))
    all[k] <- seconds(rn <- run(cores))
  }
  data.frame(call = label, one_thread_s = median(one), all_threads_s = median(all),
             speedup = sprintf("%.2fx", median(one) / median(all)),
             identical = identical(r1, rn))
}
heading(sprintf("Threads: 1 against %d (median of 3 runs each; identical() of the results)",
                cores))
show(rbind(
  timed("banded_scan(X)", function(t) banded_scan(X, threads = t)),
  timed("dcor_matrix(X)", function(t) dcor_matrix(X, threads = t)),
  timed("dcov_sum(X)", function(t) dcov_sum(X, threads = t))))

heading(sprintf("Bit identity of the user-level results: 1 thread against %d", cores))
show(data.frame(
  call = c("independence_test(X) p-values", "pair_tests(X, \"spearman\")"),
  identical = c(
    identical(p_of(independence_test(X, threads = 1), names(global$sample)),
              p_of(global$sample, names(global$sample))),
    identical(pair_tests(X, method = "spearman", threads = 1), screens$spearman))))

cat(sprintf("\nDemo done in %.0f s on %d threads.\n", proc.time()[["elapsed"]] - started,
            cores))
