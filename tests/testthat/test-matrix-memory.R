# The p x p results are assembled in one matrix: the distance correlations
# of a cluster's dcov matrix are made in place when R holds no other
# reference to it, and from a copy when it does.

test_that("tw_dcor_from_dcov converts its own matrix in place and copies a shared one", {
  dcor_of <- function(M, v) .Call(Tarnwick:::C_tw_dcor_from_dcov, M, v)
  v <- c(4, 9, 0)
  dcov <- matrix(c(4, 3, 0, 3, 9, 0, 0, 0, 0), 3)
  expected <- matrix(c(1, 0.5, NaN, 0.5, 1, NaN, NaN, NaN, NaN), 3)
  own <- function() {
    M <- dcov + 0  # this frame's own matrix
    before <- tracemem(M)
    M <- .Call(Tarnwick:::C_tw_dcor_from_dcov, M, v)  # a closure's argument would share M
    untracemem(M)
    list(M, identical(before, tracemem(M)))
  }
  expect_silent(got <- own())
  expect_identical(got[[1]], expected)
  expect_true(got[[2]])
  shared <- dcov
  expect_identical(dcor_of(shared, v), expected)
  expect_identical(shared, dcov)
  expect_error(dcor_of(1:4, v), "square double matrix")
})
