# Thread counts far beyond the blocks of work: the native runner clamps them
# before it sizes anything (2 * threads + 2 slots once overflowed, and a
# count of 1e10 ended R with a floating-point exception).

test_that("huge thread counts give the bits of one thread", {
  set.seed(7)
  X <- matrix(rnorm(30 * 40), 30)
  for (threads in c(1e10, .Machine$integer.max, 5000)) {
    label <- format(threads)
    expect_same_bits(unlist(banded_scan(X, 2, threads = threads)[c("dcov_sum", "variance_term",
                                                                  "pearson_sum", "kendall_max")]),
                     unlist(banded_scan(X, 2, threads = 1)[c("dcov_sum", "variance_term",
                                                            "pearson_sum", "kendall_max")]))
    expect_same_bits(dcor_matrix(X, threads = threads), dcor_matrix(X, threads = 1))
    expect_same_bits(cor_matrix(X, "kendall", threads = threads),
                     cor_matrix(X, "kendall", threads = 1))
    set.seed(1)
    many <- Tarnwick:::permutation_scans(X, X, 1L, c("pearson_sum", "dcov_sum"), 5L,
                                         threads = Tarnwick:::as_threads(threads),
                                         mode = "whole")
    set.seed(1)
    one <- Tarnwick:::permutation_scans(X, X, 1L, c("pearson_sum", "dcov_sum"), 5L,
                                        threads = 1L, mode = "whole")
    expect_same_bits(many, one)
  }
  # The entry point itself, given a double beyond the range of int.
  r <- .Call(Tarnwick:::C_tw_pair_scan, t(X), t(X), nrow(X), ncol(X), 1L, "pearson", FALSE,
             FALSE, 1e10, FALSE)
  expect_same_bits(r[["pearson_sum"]], cor_sum(X))
})

# A single column has no pair but has a distance variance: the preparation
# must still hold it (reading it once crashed R).
test_that("one column's distance variance comes from the threaded preparation", {
  set.seed(3)
  x <- rnorm(20)
  own <- .C("dCOV_new", x, x, 20L, dcov = 0, product = 0, PACKAGE = "Tarnwick")$dcov
  for (threads in c(1L, 3L)) {
    expect_same_bits(.Call(Tarnwick:::C_tw_distance_variances, x, 20L, 1L, threads), own)
    expect_same_bits(dcov_matrix(matrix(x), threads = threads), matrix(own))
  }
  expect_same_bits(dcor_matrix(matrix(x)), matrix(1))
  expect_same_bits(dcor_matrix(matrix(1, 5, 1)), matrix(NaN))
})
