# A short tour of the user functions: the all-pairs statistics of a data set
# that ships with R, then banded scans of a sample whose variables depend only
# on their neighbours.
library(Tarnwick)

X <- datasets::mtcars
cat(sprintf("mtcars: n = %d observations of p = %d variables, %d pairs\n\n",
            nrow(X), ncol(X), ncol(X) * (ncol(X) - 1) / 2))
methods <- c("pearson", "spearman", "kendall")
aggregates <- data.frame(
  coefficient = methods,
  sum_of_squares = vapply(methods, function(m) cor_sum(X, m), 0),
  largest_square = vapply(methods, function(m) cor_max(X, m), 0))
print(aggregates, digits = 6, row.names = FALSE)
cat("\n(Kendall's largest square is exactly 1: 'am' and 'gear' have no discordant\n",
    "pair once ties count as concordant.)\n\n", sep = "")
d <- dcov_sum(X)
cat(sprintf("dcov_sum: sum of unbiased squared distance covariances %.6g,\n", d[["dcov_sum"]]),
    sprintf("          sum of products of distance variances      %.6g\n\n",
            d[["variance_product_sum"]]), sep = "")

# X_j = Z_j + Z_{j+1}: each variable shares one noise term with each
# neighbour and nothing with the others, so only pairs one apart depend.
set.seed(2024)
n <- 200; p <- 30
Z <- matrix(rnorm(n * (p + 1)), n, p + 1)
S <- Z[, 1:p] + Z[, 2:(p + 1)]
scans <- lapply(1:5, function(m) banded_scan(S, m = m))
banded <- data.frame(
  m = vapply(scans, `[[`, 0, "m"),
  pairs = vapply(scans, `[[`, 0L, "pairs"),
  dcov_sum = vapply(scans, `[[`, 0, "dcov_sum"),
  variance_term = vapply(scans, `[[`, 0, "variance_term"),
  pearson_sum = vapply(scans, `[[`, 0, "pearson_sum"),
  kendall_sum = vapply(scans, `[[`, 0, "kendall_sum"),
  spearman_sum = vapply(scans, `[[`, 0, "spearman_sum"),
  pearson_max = vapply(scans, `[[`, 0, "pearson_max"),
  kendall_max = vapply(scans, `[[`, 0, "kendall_max"),
  spearman_max = vapply(scans, `[[`, 0, "spearman_max"))
cat(sprintf(paste0("Banded scans of n = %d observations of p = %d variables, ",
                   "X_j = Z_j + Z_(j+1):\nthe pairs one apart are dependent ",
                   "(correlation 1/2); from m = 2 on only independent pairs remain.\n\n"),
            n, p))
old <- options(width = 150)
print(banded, digits = 4, row.names = FALSE)
options(old)
cat("\nOne scan, printed:\n\n")
print(scans[[2]])
