# Tie-aware coefficients of cor_sum, cor_max and cor_matrix (ties = "corrected") against
# cor(), and their relation to the default coefficients.

test_that("ties = \"corrected\" gives cor()'s Spearman and Kendall (tau-b) coefficients", {
  set.seed(21)
  n <- 30
  tied <- cbind(round(rnorm(n)), rpois(n, 2), sample(3, n, TRUE), rnorm(n))
  untied <- matrix(rnorm(n * 4), n, 4)
  lower <- function(C) C[lower.tri(C)]
  for (case in list(list(X = tied, label = "tied"), list(X = untied, label = "untied"))) {
    for (method in c("spearman", "kendall")) {
      r2 <- lower(cor(case$X, method = method))^2
      info <- paste(case$label, method)
      expect_equal(cor_sum(case$X, method, ties = "corrected"), setNames(sum(r2), method),
                   tolerance = 1e-12, info = info)
      mx <- cor_max(case$X, method, ties = "corrected")
      expect_equal(as.vector(mx), max(r2), tolerance = 1e-12, info = info)
      # The pair behind it, as for the other coefficients: the last of the
      # largest squares in pair order (greatest i, then greatest j).
      top <- which(abs(cor(case$X, method = method)^2 - max(r2)) < 1e-12 &
                     lower.tri(diag(4)), arr.ind = TRUE)
      last <- unname(top[order(top[, 1], top[, 2]), , drop = FALSE][nrow(top), ])
      expect_identical(attr(mx, "pair"), c(i = last[1], j = last[2]), info = info)
      expect_equal(cor_matrix(case$X, method, ties = "corrected"), cor(case$X, method = method),
                   tolerance = 1e-12, info = info)
    }
  }
  # Without ties the corrected coefficients are the library's own, to the bit.
  for (f in list(cor_sum, cor_max)) for (method in c("kendall", "spearman"))
    expect_identical(f(untied, method, ties = "corrected"), f(untied, method, ties = "as_defined"),
                     info = method)
  expect_identical(cor_matrix(untied, "kendall"), cor_matrix(untied, "kendall", ties = "as_defined"))
  # They are the default, also for Kendall with ranks = FALSE (tau-b needs
  # only the order); Spearman's formula on values as they stand is not.
  expect_identical(cor_sum(tied, "kendall"), cor_sum(tied, "kendall", ties = "corrected"))
  expect_identical(cor_matrix(tied, "spearman"), cor_matrix(tied, "spearman", ties = "corrected"))
  expect_identical(cor_sum(tied, "kendall", ranks = FALSE), cor_sum(tied, "kendall"))
  expect_identical(cor_sum(tied, "spearman", ranks = FALSE),
                   cor_sum(tied, "spearman", ranks = FALSE, ties = "as_defined"))
  expect_identical(cor_max(tied, "spearman", ties = "corrected", threads = 3),
                   cor_max(tied, "spearman", ties = "corrected", threads = 1))
  # With ties they are not: tau-a counts tied pairs as concordant.
  expect_gt(cor_sum(tied, "kendall", ties = "as_defined"), 2 * cor_sum(tied, "kendall", ties = "corrected"))
  # Pearson's coefficient has no tie correction.
  expect_identical(cor_sum(tied, ties = "corrected"), cor_sum(tied))
})

test_that("a constant column makes the corrected coefficients undefined, and says so", {
  X <- cbind(a = c(1, 2, 3, 4, 5), b = c(2, 2, 2, 2, 2), c = c(5, 3, 4, 1, 2))
  for (method in c("spearman", "kendall")) {
    expect_warning(s <- cor_sum(X, method, ties = "corrected"), "constant column 2 \\('b'\\)")
    expect_true(is.nan(s), info = method)
    expect_warning(mx <- cor_max(X, method, ties = "corrected"), "undefined")
    expect_equal(as.vector(mx), cor(X[, 1], X[, 3], method = method)^2, info = method)
    expect_identical(attr(mx, "pair"), c(i = 3L, j = 1L), info = method)
    expect_warning(M <- cor_matrix(X, method, ties = "corrected"), "constant column 2 \\('b'\\)")
    expect_true(all(is.nan(M[2, ])) && all(is.nan(M[, 2])), info = method)
    expect_equal(M[3, 1], cor(X[, 3], X[, 1], method = method), info = method)
  }
  expect_error(cor_sum(X, "spearman", ranks = FALSE, ties = "corrected"), "use ranks = TRUE")
  expect_error(cor_sum(X, "kendall", ties = "tau_b"), "'ties' must be one of")
})
