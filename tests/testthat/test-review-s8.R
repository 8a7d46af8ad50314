# Faults found using the package as a genomics user would.

test_that("the discoveries of pair_tests(alpha =) report their own level and the pairs tested", {
  # The streamed table holds only the rows with p.adjusted <= alpha: print
  # once counted them at 0.05 whatever alpha was, and summary counted the
  # discoveries at levels above alpha (and the "coefficients of all pairs")
  # from those rows alone.
  set.seed(3)
  X <- matrix(rnorm(50 * 40), 50)
  X[, 2] <- X[, 1] + rnorm(50)
  whole <- pair_tests(X, "spearman")
  for (alpha in c(0.01, 0.2)) {
    found <- pair_tests(X, "spearman", alpha = alpha)
    expect_equal(attr(found, "alpha"), alpha)
    expect_output(print(found), sprintf("alpha = %s.*of 780 pairs tested", alpha))
    s <- summary(found)
    expect_equal(s$pairs, 780)
    expect_true(all(as.numeric(names(s$discoveries)) <= alpha))
    expect_equal(unname(s$discoveries),
                 vapply(as.numeric(names(s$discoveries)),
                        function(l) sum(whole$p.adjusted < l), 0L))
    expect_identical(rownames(s$estimate), "dependent")
  }
  # No discovery at all: the quantiles keep their labels.
  none <- summary(pair_tests(X[, 5:10], "spearman", alpha = 0.01))
  expect_identical(colnames(none$estimate), c("0%", "25%", "50%", "75%", "100%"))
})
