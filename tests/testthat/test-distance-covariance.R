test_that("dCOV_new matches a plain R transcription bit for bit", {
  set.seed(3)
  expect_same_bits(call_dcov_new(c(1, 2, 4, 7), c(2, 1, 5, 3)),
                   r_dcov(c(1, 2, 4, 7), c(2, 1, 5, 3)))
  expect_equal(call_dcov_new(c(1, 2, 4, 7), c(2, 1, 5, 3)), c(4 / 3, 16 / 9))
  for (n in c(4, 5, 13, 40)) {
    x <- rnorm(n); y <- x^2 + rnorm(n)
    expect_same_bits(call_dcov_new(x, y), r_dcov(x, y))
  }
  expect_same_bits(call_dcov_new(numeric(0), numeric(0)), c(NaN, NaN))
  expect_same_bits(call_dcov_new(3, 4), c(-0, 0))
  expect_same_bits(call_dcov_new(c(1, 2), c(3, 4)), c(NaN, NaN))
})

test_that("dCOV_new_m adds each observation pair's product into the accumulator", {
  x <- c(1, 2, 4, 7); y <- c(2, 1, 5, 3)
  first <- .C("dCOV_new_m", x, y, 4L, dcov = 0, cells = numeric(6), PACKAGE = "Tarnwick")
  expect_equal(first$cells, c(8, 2, 2, 2, 2, 8) / 9)
  second <- .C("dCOV_new_m", x, y, 4L, dcov = 0, cells = first$cells, PACKAGE = "Tarnwick")
  expect_same_bits(second$dcov, first$dcov)
  expect_same_bits(second$cells, first$cells + first$cells)
})

test_that("dcov_l2 adds every pair's values onto the caller's cells", {
  X <- matrix(c(1, 2, 0, 2, 1, 1, 4, 5, 1, 7, 3, 0), 4, 3, byrow = TRUE)
  r <- .C("dcov_l2", block_of(X), 4L, 3L, s = 1, v = 1, PACKAGE = "Tarnwick")
  expected <- c(1, 1)
  for (i in 2:3) for (j in 1:(i - 1)) expected <- expected + r_dcov(X[, i], X[, j])
  expect_same_bits(c(r$s, r$v), expected)
  expect_equal(r$s, 1 + 1 / 3)
})
