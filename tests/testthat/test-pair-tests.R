# pair_tests: each pair's statistic and p-value against cor.test() and
# the distance correlation's exact permutation law, the Benjamini-Hochberg column, the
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

test_that("the distance correlation's p-value follows its permutation law", {
  set.seed(32)
  n <- 7
  X <- cbind(rexp(n), rt(n, 3), c(0, 0, 1, 1, 1, 2, 5), rnorm(n))
  X[, 4] <- X[, 1] + 0.3 * X[, 4]
  result <- pair_tests(X, "dcor")
  expect_equal(result$p.value[1], 0.0133805, tolerance = 1e-6)
  expect_equal(result$statistic, result$estimate * sqrt(n * (n - 3) / 2))
  if (requireNamespace("energy", quietly = TRUE))
    expect_equal(result$estimate, unname(mapply(function(i, j) energy::bcdcor(X[, i], X[, j]),
                                         result$i, result$j)), tolerance = 1e-10)
  # Against the exact tail over all 5040 permutations, each pair at its own
  # estimate.
  grid <- as.matrix(expand.grid(rep(list(seq_len(n)), n)))
  grid <- grid[apply(grid, 1, function(r) !anyDuplicated(r)), ]
  for (k in seq_len(nrow(result))) {
    x <- X[, result$i[k]]; y <- X[, result$j[k]]
    null <- apply(grid, 1, function(pi) dcov_u(x, y[pi])[["dcov"]])
    observed <- dcov_u(x, y)[["dcov"]]
    exact <- mean(null >= observed - 1e-12 * abs(observed))
    # Within a factor of 2 at n = 7 (a normal tail, without the skewness,
    # is off by factors of 5 and 11 at the two smallest).
    expect_lt(abs(log(result$p.value[k] / exact)), log(2),
              label = sprintf("log ratio to the exact tail, pair (%d, %d)", result$i[k], result$j[k]))
  }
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
    # 39 permutations are too few for BH over 6 pairs, which is said.
    few <- "tarnwick_few_permutations"
    set.seed(1); first <- suppressWarnings(pair_tests(X, method, permutations = 39), classes = few)
    set.seed(1); again <- suppressWarnings(pair_tests(X, method, permutations = 39, threads = 2),
                                           classes = few)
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
