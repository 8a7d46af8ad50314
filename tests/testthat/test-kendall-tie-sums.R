# The tied Kendall law's sums over the pairs (C, O(p) memory) against the R
# loop over the rows and R's mean over every pair, bit for bit.
test_that("tied Kendall moment sums in C have the bits of the R loop and mean()", {
  set.seed(11)
  n <- 15
  counts <- matrix(rpois(n * 40, 3), n)
  counts <- counts[, apply(counts, 2, function(x) length(unique(x)) > 2)]
  mixed <- cbind(counts, matrix(rnorm(n * 5), n))   # tied and untied columns
  for (X in list(counts, mixed)) for (m in c(1L, 3L)) {
    law <- Tarnwick:::kendall_law(X, m)
    p <- ncol(X)
    expect_false(is.null(law$tie_sums))
    pairs <- Tarnwick:::scanned_pair_indices(p, m)
    expect_identical(law$coefficient_variance, mean(law$mean_sq(pairs$i, pairs$j)))
    loop <- law; loop$tie_sums <- NULL
    expected <- Tarnwick:::sum_cumulants(loop, p, m)
    for (threads in c(1L, 2L, 7L)) {
      law$threads <- threads
      expect_identical(Tarnwick:::sum_cumulants(law, p, m), expected)
    }
  }
})

test_that("a two-valued column keeps the loop, and the mean stays exact", {
  set.seed(12)
  n <- 12
  X <- cbind(matrix(rpois(n * 8, 4), n), rep(0:1, length.out = n))
  law <- Tarnwick:::kendall_law(X, 1L)
  expect_null(law$tie_sums)
  pairs <- Tarnwick:::scanned_pair_indices(ncol(X), 1L)
  expect_identical(law$coefficient_variance, mean(law$mean_sq(pairs$i, pairs$j)))
})
