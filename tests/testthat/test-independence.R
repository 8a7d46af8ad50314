# independence_test: the standardised statistics against sums and maxima
# formed independently from cor() and plain R distance covariances, the
# meaning of `ranks`, the input errors, and a small calibration study.

pvalues_of <- function(result) vapply(result, function(t) t$p.value, 0)

test_that("each test standardises the aggregate of the pairs at least m apart", {
  set.seed(11)
  n <- 10; p <- 5; m <- 2
  X <- matrix(rnorm(n * p), n, p)
  far <- outer(seq_len(p), seq_len(p), "-") >= m
  N <- sum(far)

  # Distance covariance: the cells c_kl add the U-centred products over the
  # scanned pairs; the statistic is their sum over the root of their squares.
  centred <- lapply(seq_len(p), function(j) r_centred(X[, j]))
  cells <- matrix(0, n, n)
  for (i in seq_len(p)) for (j in seq_len(p)) if (far[i, j])
    cells <- cells + centred[[i]] * centred[[j]]
  cells <- cells[lower.tri(cells)]
  dcov_z <- sum(cells) / sqrt(sum(cells^2))

  pearson <- cor(X)[far]^2
  spearman <- cor(X, method = "spearman")[far]^2
  kendall <- cor(X, method = "kendall")[far]^2
  s2 <- c(pearson = 1 / (n - 1), spearman = 1 / (n - 1),
          kendall = 2 * (2 * n + 5) / (9 * n * (n - 1)))
  rank_z <- function(sq, s2) (sum(sq) - N * s2) / sqrt(2 * N * s2^2)
  gumbel_t <- function(sq, s2) max(sq) / s2 - 2 * log(N) + log(log(N))
  expected <- c(
    dcov_sum = dcov_z,
    pearson_sum = (sum(pearson) - N / (n - 1)) /
      sqrt(N * 2 * (n - 2) / ((n - 1)^2 * (n + 1))),
    spearman_sum = rank_z(spearman, s2[["spearman"]]),
    kendall_sum = rank_z(kendall, s2[["kendall"]]),
    pearson_max = gumbel_t(pearson, s2[["pearson"]]),
    spearman_max = gumbel_t(spearman, s2[["spearman"]]),
    kendall_max = gumbel_t(kendall, s2[["kendall"]]))

  result <- independence_test(X, m = m)
  expect_named(result, names(expected))
  statistic <- vapply(result, function(t) unname(t$statistic), 0)
  expect_equal(statistic, expected, tolerance = 1e-12)

  one_sided <- c(pnorm(expected[1:4], lower.tail = FALSE),
                 1 - exp(-exp(-expected[5:7] / 2) / sqrt(pi)))
  expect_equal(pvalues_of(result), one_sided, tolerance = 1e-12)
})

test_that("the result is a list of htest objects with N, n, p and m, shown as one table", {
  set.seed(12)
  X <- matrix(rnorm(30 * 6), 30, 6, dimnames = list(NULL, letters[1:6]))
  for (m in c(1, 3)) {
    result <- independence_test(X, m = m)
    expect_s3_class(result, "tarnwick_tests")
    for (name in names(result)) {
      test <- result[[name]]
      expect_s3_class(test, "htest")
      expect_identical(names(test$statistic), if (grepl("sum", name)) "Z" else "T")
      expect_identical(test$parameter, c(N = (6 - m) * (7 - m) / 2, n = 30, p = 6, m = m))
      expect_true(test$p.value >= 0 && test$p.value <= 1)
      expect_identical(test$data.name, "X")
    }
  }
  expect_output(print(result), "N = 6 pairs.*dcov_sum.*kendall_max")
  expect_output(print(result$pearson_sum), "Sum of squared Pearson correlations")

  chosen <- independence_test(X, statistics = c("kendall_max", "dcov_sum", "kendall_max"))
  expect_named(chosen, c("kendall_max", "dcov_sum"))
  table <- as.data.frame(chosen)
  expect_identical(table$test, c("kendall_max", "dcov_sum"))
  expect_identical(table$p.value, unname(pvalues_of(chosen)))
})

test_that("ranks = FALSE hands the values to the rank statistics as they stand", {
  set.seed(13)
  X <- matrix(rnorm(25 * 5), 25, 5)
  ranked <- apply(X, 2, rank)
  # Columns that already hold ranks: both settings agree to the bit.
  expect_identical(independence_test(ranked, ranks = FALSE), independence_test(ranked))
  # Raw values: Kendall's tau depends only on order, Spearman's formula does not.
  expect_warning(raw <- independence_test(X, ranks = FALSE), "not a permutation of 1..25")
  ranked_result <- independence_test(X)
  kendall <- c("kendall_sum", "kendall_max", "dcov_sum", "pearson_sum", "pearson_max")
  expect_identical(raw[kendall], ranked_result[kendall])
  expect_false(isTRUE(all.equal(raw$spearman_sum$statistic,
                                ranked_result$spearman_sum$statistic)))
  expect_silent(independence_test(X, ranks = FALSE, statistics = "kendall_sum"))
})

test_that("bad input stops with a message naming the fault", {
  set.seed(14)
  X <- matrix(rnorm(20 * 4), 20, 4)
  constant <- X; constant[, 3] <- 2
  missing <- X; missing[5, 2] <- NA
  cases <- list(
    list(quote(independence_test(letters)), "must be a matrix or data frame"),
    list(quote(independence_test(X[1:3, ])), "3 observations.*at least 4"),
    list(quote(independence_test(X[, 1, drop = FALSE])), "1 column.*at least 2 variables"),
    list(quote(independence_test(missing)), "missing value.*column 2, row 5"),
    list(quote(independence_test(constant)), "constant column 3"),
    list(quote(independence_test(X, m = 1.5)), "'m' must be a single whole number"),
    list(quote(independence_test(X, m = 0)), "'m' must be at least 1"),
    list(quote(independence_test(X, m = 4)), "no pair of columns at least 4 apart among 4"),
    list(quote(independence_test(X, statistics = "pearson")), "unknown test 'pearson'"),
    list(quote(independence_test(X, statistics = character())), "'statistics' must be"),
    list(quote(independence_test(X, ranks = NA)), "'ranks' must be TRUE or FALSE"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("ties and a single pair are flagged, not hidden", {
  set.seed(15)
  X <- matrix(round(rnorm(20 * 3), 1), 20, 3)
  expect_warning(independence_test(X), "tied values")
  expect_silent(independence_test(X, statistics = c("dcov_sum", "pearson_sum")))
  Y <- matrix(rnorm(20 * 3), 20, 3)
  expect_warning(single <- independence_test(Y, m = 2), "at least 2")
  expect_identical(single$kendall_sum$parameter[["N"]], 1)
  expect_true(is.na(single$kendall_max$p.value))
  expect_false(is.na(single$kendall_sum$p.value))
})

test_that("the sum-type tests hold their level and detect a banded dependence", {
  set.seed(16)
  sums <- c("dcov_sum", "pearson_sum", "spearman_sum", "kendall_sum")
  reps <- 400; n <- 30; p <- 15
  null_p <- t(replicate(reps, pvalues_of(
    independence_test(matrix(rnorm(n * p), n, p), statistics = sums))))
  # Four Monte-Carlo standard errors around the nominal level, and around 1/2
  # for the mean of uniform p-values.
  size <- colMeans(null_p <= 0.05)
  expect_true(all(abs(size - 0.05) < 4 * sqrt(0.05 * 0.95 / reps)),
              info = paste(names(size), size, collapse = " "))
  centre <- colMeans(null_p)
  expect_true(all(abs(centre - 0.5) < 4 * sqrt(1 / (12 * reps))),
              info = paste(names(centre), centre, collapse = " "))

  banded <- function() {
    Z <- matrix(rnorm(n * (p + 1)), n, p + 1)
    Z[, 1:p] + 0.6 * Z[, 2:(p + 1)]
  }
  power <- rowMeans(replicate(50, pvalues_of(
    independence_test(banded(), statistics = sums)) <= 0.05))
  expect_true(all(power >= 0.95), info = paste(names(power), power, collapse = " "))
})
