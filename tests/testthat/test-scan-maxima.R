# Scans of maxima only: each block's maximum is taken where the block is
# computed and joined in pair order, and the sums nobody asked for are not
# folded.  Values, pair indices and ties must be those of the full scan on
# any thread count.

test_that("a scan of maxima alone gives the full scan's maxima and pairs", {
  set.seed(25)
  X <- matrix(rnorm(12 * 300), 12)
  X[, 40] <- X[, 7]            # tied maxima of 1: the later pair must win
  X[, 200] <- -X[, 7]
  full <- banded_scan(X, m = 2, threads = 1L)
  for (threads in c(1L, 4L)) {
    only <- banded_scan(X, m = 2, statistics = c("pearson_max", "spearman_max", "kendall_max"),
                        threads = threads)
    for (s in c("pearson_max", "spearman_max", "kendall_max")) expect_same_bits(only[[s]], full[[s]])
    expect_identical(only$max_pairs, full$max_pairs)
    expect_identical(cor_max(X, threads = threads), cor_max(X, threads = 1L))
  }
  expect_identical(unname(full$max_pairs["pearson", ]), c(200L, 40L))
})

test_that("the scan folds only the coefficient sums it is asked for", {
  set.seed(26)
  X <- matrix(rnorm(10 * 30), 10)
  call <- function(statistics)
    .Call(Tarnwick:::C_tw_pair_scan, t(X), t(X), nrow(X), ncol(X), 1L, statistics, FALSE, FALSE,
          2L, FALSE)
  all <- call(c("pearson", "kendall"))
  some <- call(structure(c("pearson", "kendall"), sums = "kendall"))
  expect_true(is.na(some[["pearson_sum"]]))
  expect_same_bits(some[c("kendall_sum", "pearson_max", "pearson_index", "kendall_max")],
                   all[c("kendall_sum", "pearson_max", "pearson_index", "kendall_max")])
  expect_same_bits(all[["pearson_sum"]], cor_sum(X))
})
