test_that("aggregates agree bit for bit with plain R loops", {
  set.seed(1)
  samples <- list(
    normal = matrix(rnorm(40 * 6), 40, 6),
    ranks = apply(matrix(rnorm(25 * 5), 25, 5), 2, rank),
    ties = matrix(sample(0:3, 30 * 4, replace = TRUE), 30, 4),
    with_nan = { X <- matrix(rnorm(20 * 4), 20, 4); X[3, 2] <- NaN; X[5, 4] <- Inf; X }
  )
  cases <- list(
    pearson_l2 = list(r_pearson, r_sum), pearson_max = list(r_pearson, r_max),
    spearman_l2 = list(r_spearman, r_sum), spearman_max = list(r_spearman, r_max),
    kendall_l2 = list(r_kendall, r_sum), kendall_max = list(r_kendall, r_max))
  for (sample_name in names(samples)) for (routine in names(cases)) {
    X <- samples[[sample_name]]
    expected <- r_all_pairs(X, cases[[routine]][[1]], cases[[routine]][[2]])
    expect_same_bits(call_aggregate(routine, X), expected)
  }
})

test_that("aggregates give the worked results and overwrite their output", {
  expect_same_bits(call_aggregate("pearson_l2", cbind(c(1, 2), c(1, 2))), 0.9999999999999998)
  expect_same_bits(call_aggregate("spearman_max", cbind(1:3, 3:1)), 1)
  expect_same_bits(call_aggregate("kendall_l2", cbind(1:3, c(1, 1, 2))), 1)
  const <- cbind(c(5, 5, 5), 1:3, 3:1)
  expect_same_bits(call_aggregate("pearson_l2", const), NaN)
  expect_same_bits(call_aggregate("pearson_max", const), 0.9999999999999998)
  empty <- matrix(numeric(0), 0, 3)
  for (routine in c("pearson_l2", "spearman_l2", "kendall_l2"))
    expect_same_bits(call_aggregate(routine, empty), NaN)
  for (routine in c("pearson_max", "spearman_max", "kendall_max")) {
    expect_same_bits(call_aggregate(routine, empty), 0)
    expect_same_bits(call_aggregate(routine, matrix(1:4, 4, 1)), 0)
  }
})

test_that("a large pearson_l2 agrees with R's cor up to rounding", {
  set.seed(2)
  X <- matrix(rnorm(200 * 30), 200, 30)
  C <- cor(X)
  expect_equal(call_aggregate("pearson_l2", X), sum(C[lower.tri(C)]^2), tolerance = 1e-12)
  K <- cor(X[, 1:6], method = "kendall")
  expect_equal(call_aggregate("kendall_max", X[, 1:6]), max(K[lower.tri(K)]^2),
               tolerance = 1e-12)
})
