# pair_tests(alpha =): the streamed Benjamini-Hochberg discoveries are the
# rows of the whole table with p.adjusted <= alpha, to the bit, whatever the
# blocks; alpha is checked like the other arguments.

screen_sample <- function() {
  set.seed(2)
  n <- 30; p <- 60
  X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("v", 1:p)))
  X[, 1:5] <- X[, 1:5] + X[, 6]
  X[, 10:14] <- rpois(n * 5, 2)                  # ties for the rank tests
  X[, 15] <- X[, 15] + 2 * X[, 10]
  X[, 20] <- rep(0:1, 15)                        # a two-valued column
  X
}

test_that("the streamed discoveries are BH's over all pairs, to the bit", {
  X <- screen_sample()
  for (method in c("pearson", "spearman", "kendall", "dcor")) {
    # Pearson's warning of the count columns is pair_tests' own business here.
    full <- suppressWarnings(pair_tests(X, method))
    R <- if (method %in% c("spearman", "kendall")) Tarnwick:::column_ranks(X) else X
    for (alpha in c(1e-8, 0.05, 0.3, 1)) {
      want <- full[full$p.adjusted <= alpha, , drop = FALSE]
      rownames(want) <- NULL
      info <- paste(method, alpha)
      expect_identical(suppressWarnings(pair_tests(X, method, alpha = alpha)), want, info = info)
      # Blocks of a few rows: many blocks in each pass.
      expect_identical(suppressWarnings(Tarnwick:::screened_pair_tests(
                         X, R, method, alpha, 2L, NULL, block_pairs = 50)),
                       want, info = paste(info, "small blocks"))
    }
  }
  expect_identical(nrow(pair_tests(X, "kendall", alpha = 1e-300)), 0L)
  # With permutations: the whole table, filtered.
  set.seed(5); all <- pair_tests(X, "spearman", permutations = 19)
  set.seed(5)
  expect_identical(pair_tests(X, "spearman", permutations = 19, alpha = 0.5),
                   `rownames<-`(all[all$p.adjusted <= 0.5, ], NULL))
})

test_that("alpha must be one false discovery rate in (0, 1]", {
  X <- screen_sample()
  for (alpha in list(0, -0.1, 1.5, NA_real_, NaN, c(0.1, 0.2), "0.05", TRUE, Inf))
    expect_error(pair_tests(X, "kendall", alpha = alpha), "'alpha' must be a single false discovery rate",
                 info = deparse(alpha))
})
