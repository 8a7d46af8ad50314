# A short tour: the all-pairs statistics of a data set that ships with R.
library(Tarnwick)

X <- as.matrix(datasets::mtcars)
block <- as.double(t(X))
n <- nrow(X); p <- ncol(X)
ranks <- as.double(t(apply(X, 2, rank)))

aggregate <- function(routine, block)
  .C(routine, block, n, p, out = 0, PACKAGE = "Tarnwick")$out

cat(sprintf("mtcars: n = %d observations of p = %d variables, %d pairs\n\n",
            n, p, p * (p - 1) / 2))
rows <- data.frame(
  statistic = c("Pearson", "Spearman (column ranks)", "Kendall"),
  sum_of_squares = c(aggregate("pearson_l2", block), aggregate("spearman_l2", ranks),
                     aggregate("kendall_l2", block)),
  maximum_square = c(aggregate("pearson_max", block), aggregate("spearman_max", ranks),
                     aggregate("kendall_max", block)))
print(rows, digits = 6, row.names = FALSE)
