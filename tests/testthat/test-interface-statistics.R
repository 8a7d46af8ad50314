# cor_sum, cor_max, dcov_u and dcov_sum against the raw routines, against
# independent R computations, and on their input errors.

test_that("cor_sum and cor_max return the raw aggregates of the prepared block", {
  set.seed(21)
  X <- matrix(rnorm(12 * 5), 12, 5)
  X[, 2] <- round(X[, 2])                      # ties
  ranked <- apply(X, 2, rank)
  cases <- list(
    list("pearson", TRUE, X), list("pearson", FALSE, X),
    list("kendall", TRUE, X), list("spearman", TRUE, ranked),
    list("spearman", FALSE, X))
  for (case in cases) for (reduction in c("_l2", "_max")) {
    f <- if (reduction == "_l2") cor_sum else cor_max
    got <- f(X, case[[1]], ranks = case[[2]], ties = "as_defined")
    expect_named(got, case[[1]])
    expect_same_bits(got, call_aggregate(paste0(case[[1]], reduction), case[[3]]))
  }
  expect_same_bits(cor_sum(as.data.frame(X), "spearman"), cor_sum(X, "spearman"))
  # By default the rank coefficients of tied columns are tau-b and the
  # mid-ranks' correlation.
  expect_equal(unname(cor_sum(X, "kendall")), sum(cor(X, method = "kendall")[lower.tri(diag(5))]^2),
               tolerance = 1e-12)
})

test_that("without ties the aggregates agree with R's cor", {
  set.seed(22)
  X <- matrix(rnorm(30 * 6), 30, 6)
  X[, 3] <- X[, 3] + X[, 1]
  for (method in c("pearson", "spearman", "kendall")) {
    C <- cor(X, method = method)
    squares <- C[lower.tri(C)]^2
    expect_equal(unname(cor_sum(X, method)), sum(squares), tolerance = 1e-12, info = method)
    expect_equal(as.vector(cor_max(X, method)), max(squares), tolerance = 1e-12, info = method)
  }
  skip_if_not_installed("pcaPP")
  tau <- vapply(2:6, function(i) pcaPP::cor.fk(X[, i], X[, 1]), 0)
  expect_equal(as.vector(cor_max(X[, c(1, 2)], "kendall")), tau[1]^2, tolerance = 1e-12)
})

test_that("ties: Kendall counts them concordant, the rank-difference formula drifts to +1", {
  X <- cbind(1:5, rep(3, 5), c(2, 1, 4, 3, 5))
  # A constant column: Kendall 1 with every column, Spearman's formula 1/2 on
  # its mid-ranks, Pearson NaN (skipped by the maximum); the warning each
  # draws is tested with the other messages.
  quietly <- function(value) suppressWarnings(value)
  expect_same_bits(quietly(cor_max(X[, 1:2], "kendall", ties = "as_defined")), 1)
  expect_same_bits(quietly(cor_sum(X[, 1:2], "spearman", ties = "as_defined")), 0.25)
  expect_same_bits(quietly(cor_sum(X, "pearson")), NaN)
  expect_same_bits(quietly(cor_max(X, "pearson")), cor_max(X[, c(1, 3)], "pearson"))
  # On tied average ranks the formula is rho sqrt(ab) + 1 - (a + b)/2, with
  # rho = cor(method = "spearman") and a, b the rank variances relative to 1..n.
  set.seed(24)
  T <- cbind(sample(1:4, 15, TRUE), sample(1:5, 15, TRUE))
  v <- apply(apply(T, 2, rank), 2, function(r) sum((r - mean(r))^2)) / (15 * (15^2 - 1) / 12)
  rho <- cor(T, method = "spearman")[2, 1]
  expect_equal(unname(cor_sum(T, "spearman", ties = "as_defined")), (rho * sqrt(prod(v)) + 1 - sum(v) / 2)^2,
               tolerance = 1e-12)
  # Fewer than two columns: no pair, so 0.
  expect_same_bits(cor_sum(X[, 1, drop = FALSE], "kendall"), 0)
  expect_same_bits(cor_max(X[, 1, drop = FALSE]), 0)
})

test_that("dcov_u and dcov_sum equal plain R double loops bit for bit", {
  set.seed(23)
  X <- matrix(rnorm(9 * 4), 9, 4)
  X[, 4] <- X[, 1]^2
  got <- dcov_u(X[, 1], X[, 4])
  expect_named(got, c("dcov", "variance_product"))
  expect_same_bits(got, r_dcov(X[, 1], X[, 4]))
  expect_same_bits(got, call_dcov_new(X[, 1], X[, 4]))
  expect_same_bits(dcov_u(X[, 1, drop = FALSE], data.frame(v = X[, 4])), got)
  worked <- dcov_u(c(1L, 2L, 4L, 7L), c(2L, 1L, 5L, 3L))
  expect_same_bits(worked, r_dcov(c(1, 2, 4, 7), c(2, 1, 5, 3)))
  expect_equal(unname(worked), c(4 / 3, 16 / 9), tolerance = 1e-15)
  s <- c(0, 0)
  for (i in 2:4) for (j in 1:(i - 1)) s <- s + r_dcov(X[, i], X[, j])
  got <- dcov_sum(X)
  expect_named(got, c("dcov_sum", "variance_product_sum"))
  expect_same_bits(got, s)
  expect_same_bits(dcov_sum(X[, 1, drop = FALSE]), c(0, 0))
  skip_if_not_installed("energy")
  expect_equal(unname(dcov_u(X[, 1], X[, 4])[1]), unname(energy::dcovU(X[, 1], X[, 4])),
               tolerance = 1e-12)
})

# A data frame of two compact integer sequences: 2.4e9 values, no memory.
huge_frame <- function() {
  n <- 1.2e9
  structure(list(a = seq_len(n), b = seq_len(n)), class = "data.frame",
            row.names = c(NA_integer_, -as.integer(n)))
}

statistic_errors <- list(
  list(quote(cor_sum(1:10)), "cor_sum", "'X' must be a matrix or data frame.*not an integer vector of length 10"),
  list(quote(cor_max(matrix(TRUE, 1, 3))), "cor_max", "'X' has 1 observation \\(row\\); a correlation coefficient needs at least 2"),
  list(quote(cor_sum(huge_frame())), "cor_sum", "'X' has 1,200,000,000 x 2 = 2,400,000,000 values, more than the 2,147,483,647"),
  list(quote(cor_sum(data.frame(a = 1:3, b = c("x", "y", "z")))), "cor_sum", "column 2 \\('b'\\) is of class 'character'"),
  list(quote(cor_max(cbind(1:3, c(1, NaN, 3)), "kendall")), "cor_max", "'X' has NaN in column 2, row 2"),
  list(quote(cor_sum(cbind(1:3, 1:3), "spearman", ranks = NA)), "cor_sum", "'ranks' must be TRUE or FALSE, not NA"),
  list(quote(cor_sum(cbind(1:3, 1:3), "spearman", ranks = c(TRUE, FALSE))), "cor_sum", "'ranks' must be TRUE or FALSE, not a logical vector of length 2"),
  list(quote(cor_sum(cbind(1:3, 1:3), "tau")), "cor_sum", "'method' must be one of \"pearson\", \"spearman\" or \"kendall\", not \"tau\""),
  list(quote(dcov_u(matrix(1:8, 4), 1:4)), "dcov_u", "'x' must be a numeric vector \\(one variable\\), not an integer matrix of dimension 4 x 2; .*dcov_sum"),
  list(quote(dcov_u(1:4, letters[1:4])), "dcov_u", "'y' must be a numeric vector, not a character vector"),
  list(quote(dcov_u(factor(1:4), 1:4)), "dcov_u", "'x' must be a numeric vector, not a factor of length 4"),
  list(quote(dcov_u(1:5, 1:4)), "dcov_u", "'x' and 'y' must have the same length, not 5 and 4"),
  list(quote(dcov_u(1:3, 1:3)), "dcov_u", "'x' has 3 values; distance covariance needs at least 4"),
  list(quote(dcov_u(double(46342), double(46342))), "dcov_u", "'x' has 46,342 values; distance covariance is defined for at most 46341"),
  list(quote(dcov_u(c(1, 2, Inf, 4), 1:4)), "dcov_u", "'x' has Inf at position 3"),
  list(quote(dcov_u(1:4, c(1, NA, 3, 4))), "dcov_u", "'y' has a missing value \\(NA\\) at position 2"),
  list(quote(dcov_sum(1:10)), "dcov_sum", "'X' must be a matrix or data frame"),
  list(quote(dcov_sum(matrix(1:6, 3))), "dcov_sum", "'X' has 3 observations \\(rows\\); distance covariance needs at least 4"),
  list(quote(dcov_sum(matrix(0, 46342, 2))), "dcov_sum", "at most 46341"),
  list(quote(dcov_sum(cbind(u = 1:4, v = c(1, 2, 3, NaN)))), "dcov_sum", "'X' has NaN in column 2 \\('v'\\), row 4")
)

test_that("bad input stops each function with a message saying what to fix", {
  expect_input_errors(statistic_errors)
})
