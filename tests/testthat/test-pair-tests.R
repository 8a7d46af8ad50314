# pair_tests: each pair's statistic and p-value against cor.test() and
# energy's distance-correlation t-test, the Benjamini-Hochberg column, the
# permutation p-values and the input errors.

test_that("every pair gets the statistic and p-value of the per-pair test", {
  set.seed(31)
  n <- 12
  X <- matrix(rnorm(n * 4), n, 4, dimnames = list(NULL, c("a", "b", "c", "d")))
  X[, 3] <- X[, 1] + 0.6 * X[, 3]
  for (method in c("pearson", "kendall", "spearman")) {
    result <- pair_tests(X, method)
    expect_identical(nrow(result), 6L)
    expect_true(all(result$i > result$j))
    expect_false(is.unsorted(result$p.value), info = method)
    expect_identical(result$var_i, colnames(X)[result$i])
    expect_equal(result$p.adjusted, p.adjust(result$p.value, "BH"))
    for (k in seq_len(nrow(result))) {
      reference <- cor.test(X[, result$i[k]], X[, result$j[k]], method = method,
                            exact = if (method == "pearson") NULL else TRUE)
      info <- sprintf("%s (%d, %d)", method, result$i[k], result$j[k])
      expect_equal(result$estimate[k], unname(reference$estimate), tolerance = 1e-12, info = info)
      # Spearman's tail is near-exact (R's is exact by enumeration up to n = 9,
      # Edgeworth beyond): agreement to a few per cent.
      expect_equal(result$p.value[k], reference$p.value,
                   tolerance = if (method == "spearman") 0.05 else 1e-10, info = info)
    }
  }
})

test_that("the distance correlation takes the t-test of Szekely and Rizzo", {
  skip_if_not_installed("energy")
  set.seed(32)
  n <- 40
  X <- matrix(rnorm(n * 3), n, 3)
  X[, 2] <- X[, 1]^2 + X[, 2]
  result <- pair_tests(X, "dcor")
  for (k in seq_len(nrow(result))) {
    reference <- energy::dcorT.test(X[, result$i[k]], X[, result$j[k]])
    info <- sprintf("(%d, %d)", result$i[k], result$j[k])
    expect_equal(result$estimate[k], unname(reference$estimate), tolerance = 1e-10, info = info)
    expect_equal(result$statistic[k], unname(reference$statistic), tolerance = 1e-10, info = info)
    expect_equal(result$p.value[k], unname(reference$p.value), tolerance = 1e-10, info = info)
  }
  expect_identical(c(result$i[1], result$j[1]), c(2L, 1L))
})

test_that("ties are handled: tau-b and mid-rank Spearman with tie-corrected laws", {
  set.seed(33)
  X <- matrix(rpois(30 * 3, 1), 30, 3)
  kendall <- pair_tests(X, "kendall")
  expect_equal(kendall$estimate, cor(X, method = "kendall")[cbind(kendall$i, kendall$j)],
               tolerance = 1e-12)
  # The tie-corrected normal test of cor.test (exact = FALSE, no continuity
  # correction) agrees to the accuracy of a normal tail.
  for (k in 1:3) {
    reference <- cor.test(X[, kendall$i[k]], X[, kendall$j[k]], method = "kendall", exact = FALSE)
    expect_equal(kendall$p.value[k], reference$p.value, tolerance = 0.1, info = k)
  }
})

test_that("permutation p-values are reproducible and on the (1 + B) grid", {
  set.seed(34)
  X <- matrix(rexp(25 * 4), 25, 4)
  X[, 4] <- X[, 2] + 0.2 * X[, 4]
  for (method in c("pearson", "dcor")) {
    set.seed(1); first <- pair_tests(X, method, permutations = 39)
    set.seed(1); again <- pair_tests(X, method, permutations = 39, threads = 2)
    expect_identical(first, again)
    expect_equal(first$p.value * 40, round(first$p.value * 40))
    expect_identical(c(first$i[1], first$j[1], first$p.value[1]), c(4, 2, 1 / 40), info = method)
  }
})

test_that("bad input stops with a message naming the fault", {
  X <- matrix(rnorm(20 * 3), 20, 3)
  constant <- X; constant[, 2] <- 1
  cases <- list(
    list(quote(pair_tests(X, "distance")), "'method' must be one of"),
    list(quote(pair_tests(X[, 1, drop = FALSE])), "at least 2 variables"),
    list(quote(pair_tests(X[1:3, ], "dcor")), "at least 4"),
    list(quote(pair_tests(constant)), "constant column 2"),
    list(quote(pair_tests(X, permutations = -2)), "'permutations' must be"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})
