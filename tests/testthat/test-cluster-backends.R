# BiocParallel back-ends and future plans serve every cluster-capable call
# with the bits of one process.

backend_calls <- list(
  function(cl) cor_sum(X, "kendall", cl = cl),
  function(cl) cor_max(X, "spearman", cl = cl),
  function(cl) dcov_sum(X, cl = cl),
  function(cl) banded_scan(X, 2, cl = cl),
  function(cl) cor_matrix(X, cl = cl),
  function(cl) dcor_matrix(X, cl = cl),
  function(cl) pair_tests(X, "dcor", cl = cl),
  function(cl) { set.seed(5); independence_test(X, permutations = 39, cl = cl) })

expect_backend_bits <- function(cl, what) {
  for (k in seq_along(backend_calls)) {
    expect_identical(backend_calls[[k]](cl), references[[k]], info = paste(what, "call", k))
  }
}

set.seed(2)
X <- matrix(rnorm(25 * 9), 25)
references <- lapply(backend_calls, function(f) f(NULL))

test_that("a BiocParallel snow back-end gives the bits of one process", {
  skip_if_not_installed("BiocParallel")
  param <- BiocParallel::SnowParam(2)
  BiocParallel::bpstart(param)
  on.exit(BiocParallel::bpstop(param))
  expect_backend_bits(param, "SnowParam(2)")
  expect_backend_bits(BiocParallel::SerialParam(), "SerialParam()")
})

test_that("a future multisession plan gives the bits of one process", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  expect_backend_bits("future", "multisession, 2 workers")
  future::plan(future::sequential)
  expect_backend_bits("future", "sequential")
})

test_that("cl is refused as neither a cluster nor a back-end", {
  expect_error(cor_sum(X, cl = "futures"),
               "'cl' must be a cluster made by parallel::makeCluster\\(\\), a BiocParallel back-end")
})
