# independence_test: the null moments and tails against complete enumeration
# of the permutations, the statistics against cor(), the meaning of `ranks`,
# the input errors and warnings, permutation p-values, and a small seeded
# calibration check of both modes.

pvalues_of <- function(result) vapply(result, function(t) t$p.value, 0)

test_that("the null moments and tails are those of the permutation law, exactly", {
  set.seed(10)
  n <- 6
  P <- all_permutations(n)
  x <- rexp(n); y <- c(1, 1, 2, 3, 3, 3); z <- rt(n, 3)
  X <- cbind(x, y, z)
  R <- apply(X, 2, rank)
  laws <- list(pearson = list(law = Tarnwick:::pearson_law(X, 1), data = X, method = "pearson"),
               spearman = list(law = Tarnwick:::spearman_law(R, 1), data = X, method = "spearman"),
               kendall = list(law = Tarnwick:::kendall_law(R, 1), data = X, method = "kendall"))
  for (name in names(laws)) {
    case <- laws[[name]]
    for (pair in list(c(2L, 1L), c(3L, 1L))) {
      r <- apply(P, 1, function(pi)
        cor(case$data[, pair[1]], case$data[pi, pair[2]], method = case$method))
      info <- sprintf("%s, columns %d and %d", name, pair[1], pair[2])
      expect_equal(case$law$mean_sq(pair[1], pair[2]), mean(r^2), tolerance = 1e-12, info = info)
      if (name != "kendall" || pair[1] == 3L)  # tau-b's higher moments are exact only without ties
        expect_equal(case$law$m4(pair[1], pair[2]), mean(r^4), tolerance = 1e-12, info = info)
      if (name != "kendall")
        expect_equal(case$law$m6(pair[1], pair[2]), mean(r^6), tolerance = 1e-12, info = info)
    }
  }
  # Kendall's exact tail without ties, at every attainable value.
  tau <- apply(P, 1, function(pi) cor(seq_len(n), pi, method = "kendall"))
  t <- sort(unique(round(tau^2, 12)))
  expect_equal(laws$kendall$law$tail(t, rep(3L, length(t)), rep(1L, length(t))), vapply(t, function(v) mean(tau^2 >= v - 1e-9), 0),
               tolerance = 1e-12)

  # The distance covariance of one pair: exact permutation variance and third
  # cumulant, for a tied column too.
  for (pair in list(cbind(x, z), cbind(y, x))) {
    d <- apply(P, 1, function(pi) dcov_u(pair[, 1], pair[pi, 2])[["dcov"]])
    cumulants <- Tarnwick:::dcov_sum_cumulants(pair, 1L)
    expect_equal(mean(d), 0, tolerance = 1e-12)
    expect_equal(cumulants[["variance"]], mean(d^2), tolerance = 1e-12)
    expect_equal(cumulants[["third"]], mean(d^3), tolerance = 1e-10)
  }
  # Pearson's tail, fitted to the pair's permutation moments, against the
  # exact permutation tail at its 10% and 2% points.
  for (pair in list(c(3L, 1L), c(2L, 3L))) {
    r2 <- apply(P, 1, function(pi) cor(X[, pair[1]], X[pi, pair[2]]))^2
    t <- quantile(r2, c(0.9, 0.98), names = FALSE)
    expect_equal(laws$pearson$law$tail(t, rep(pair[1], 2), rep(pair[2], 2)),
                 vapply(t, function(v) mean(r2 >= v - 1e-12), 0), tolerance = 0.3,
                 info = paste(pair, collapse = ","))
  }
})

test_that("each test takes the statistics of the pairs at least m apart, tie-aware", {
  set.seed(11)
  n <- 12; p <- 5; m <- 2
  X <- matrix(rnorm(n * p), n, p)
  X[, 2] <- round(X[, 2]); X[, 4] <- round(X[, 4] * 2)
  far <- outer(seq_len(p), seq_len(p), "-") >= m
  N <- sum(far)
  expect_warning(result <- independence_test(X, m = m),
                 "12 observations: the p-values of 'pearson_max' and 'kendall_max' are conservative")
  estimate <- vapply(result, function(t) unname(t$estimate), 0)
  pearson <- cor(X)[far]^2
  spearman <- cor(X, method = "spearman")[far]^2
  kendall <- cor(X, method = "kendall")[far]^2
  expect_equal(estimate[-1], c(pearson_sum = sum(pearson), spearman_sum = sum(spearman),
                               kendall_sum = sum(kendall), pearson_max = max(pearson),
                               spearman_max = max(spearman), kendall_max = max(kendall)),
               tolerance = 1e-12)
  expect_equal(estimate[[1]], banded_scan(X, m = m)$dcov_sum)
  # The maxima: Sidak over the pairs' tails.
  law <- Tarnwick:::pearson_law(X, m)
  pairs <- which(far, arr.ind = TRUE)
  expect_equal(result$pearson_max$p.value,
               1 - prod(1 - law$tail(max(pearson), pairs[, 1], pairs[, 2])), tolerance = 1e-12)
  # One pair: every sum is that pair's square, with the maximum's p-value.
  one <- suppressWarnings(independence_test(X[, 1:2]))
  for (coefficient in c("pearson", "spearman", "kendall"))
    expect_equal(one[[paste0(coefficient, "_sum")]]$p.value,
                 one[[paste0(coefficient, "_max")]]$p.value, info = coefficient)
})

test_that("the result is a list of htest objects with N, n, p and m, shown as one table", {
  set.seed(12)
  X <- matrix(rnorm(30 * 9), 30, 9, dimnames = list(NULL, letters[1:9]))
  for (m in c(1, 3)) {
    result <- independence_test(X, m = m)
    expect_s3_class(result, "tarnwick_tests")
    for (name in names(result)) {
      test <- result[[name]]
      expect_s3_class(test, "htest")
      expect_identical(names(test$statistic), if (grepl("sum", name)) "Z" else "T")
      expect_identical(test$parameter, c(N = (9 - m) * (10 - m) / 2, n = 30, p = 9, m = m))
      expect_true(test$p.value >= 0 && test$p.value <= 1)
      expect_identical(test$data.name, "X")
    }
  }
  expect_output(print(result), "N = 21 pairs.*dcov_sum.*kendall_max")
  expect_output(print(independence_test(X[, 1:2], statistics = "pearson_sum")),
                "N = 1 pair scanned")
  expect_output(print(result$pearson_sum), "Sum of squared Pearson correlations")

  chosen <- independence_test(X, statistics = c("kendall_max", "dcov_sum", "kendall_max"))
  expect_named(chosen, c("kendall_max", "dcov_sum"))
  table <- as.data.frame(chosen)
  expect_identical(table$test, c("kendall_max", "dcov_sum"))
  expect_identical(table$p.value, unname(pvalues_of(chosen)))
})

test_that("ranks = FALSE hands the values to the rank statistics as they stand", {
  set.seed(13)
  X <- matrix(rnorm(25 * 7), 25, 7)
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
    list(quote(independence_test(X, statistics = "pearson")), "'statistics' must name one or more of"),
    list(quote(independence_test(X, statistics = character())), "'statistics' must name.*not a character vector of length 0"),
    list(quote(independence_test(X, ranks = NA)), "'ranks' must be TRUE or FALSE"),
    list(quote(independence_test(X, permutations = -1)), "'permutations' must be a single whole"),
    list(quote(independence_test(X, permutations = 9.5)), "'permutations' must be a single whole"),
    list(quote(independence_test(X, m = 2, permutations = 99)),
         "needs m = 1: permuting each column on its own"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("warnings mark the p-values that cannot be trusted, and only those", {
  set.seed(15)
  normal <- matrix(rnorm(40 * 7), 40, 7)
  expect_silent(independence_test(normal))
  expect_silent(independence_test(round(normal)))          # ties are handled, not flagged
  expect_warning(independence_test(matrix(rexp(40 * 7), 40, 7)), "skewed or heavy-tailed.*'pearson_max'")
  expect_silent(independence_test(matrix(rexp(40 * 7), 40, 7), statistics = "spearman_max"))
  # The tied Spearman maximum over very many pairs.
  counts <- matrix(rpois(20 * 500, 2), 20, 500)
  expect_warning(independence_test(counts, statistics = c("spearman_max", "kendall_max")),
                 "tied columns and 124,750 pairs.*'spearman_max'")
  expect_silent(independence_test(counts[, 1:400], statistics = "spearman_max"))
  # Light tails are carried by the permutation moments, so uniform data pass.
  expect_silent(independence_test(matrix(runif(40 * 7), 40, 7)))
  # Below 20 observations the Pearson and Kendall maxima over several pairs
  # are conservative; one pair, or the other tests, are not.
  small <- matrix(rnorm(12 * 5), 12, 5)
  expect_warning(independence_test(small, statistics = c("kendall_max", "spearman_max")),
                 "12 observations: the p-value of 'kendall_max' is conservative.*permutations")
  expect_silent(independence_test(small, statistics = c("spearman_max", "pearson_sum")))
  expect_silent(independence_test(small[, 1:2]))
  # Few pairs: the distance-covariance sum takes its third cumulant, except
  # where that would cost too much (n^2 p beyond 2e8), and then it warns.
  expect_silent(independence_test(normal[, 1:4]))
  large <- matrix(rnorm(8200 * 3), 8200, 3)
  expect_warning(independence_test(large, statistics = "dcov_sum"), "3 pairs scanned.*permutations")
  expect_silent(independence_test(large, statistics = "kendall_sum"))
  # A column with two values placed symmetrically about all the others also
  # has zero U-centred distances (its computed variance is rounding noise).
  # One value apart against a two-valued column: r^2 is the same under every
  # permutation, so its tail is 1 at that value.
  lone <- cbind(c(2, rep(0, 9)), c(0, 1, 0, 0, 1, 0, 1, 0, 1, 1), rnorm(10))
  r2 <- cor(lone[, 1], lone[, 2])^2
  for (law in list(Tarnwick:::pearson_law(lone, 1), Tarnwick:::spearman_law(apply(lone, 2, rank), 1)))
    expect_identical(law$tail(c(r2, 1.01 * r2), c(2L, 2L), c(1L, 1L)), c(1, 0))
  lone_p <- pvalues_of(suppressWarnings(independence_test(lone)))
  expect_true(all(lone_p >= 0 & lone_p <= 1), info = paste(lone_p, collapse = " "))
  twin <- cbind(c(1, 0, 1, 4, 1, 1, 1, 1, 1, 1), rnorm(10))
  expect_identical(independence_test(twin, statistics = "dcov_sum")$dcov_sum$p.value, 1)
  # A column with one value apart from all the others has zero U-centred
  # distances: its distance covariances are 0 under every permutation.
  odd <- cbind(c(2, rep(0, 9)), rnorm(10))
  expect_identical(independence_test(odd, statistics = "dcov_sum")$dcov_sum$p.value, 1)
})

test_that("permutation p-values are reproducible, on the (1 + B) grid, with a combined test", {
  set.seed(17)
  X <- matrix(rpois(25 * 5, 1), 25, 5)
  set.seed(1); first <- independence_test(X, permutations = 49)
  set.seed(1); again <- independence_test(X, permutations = 49, threads = 3)
  expect_identical(first, again)
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  set.seed(1); clustered <- independence_test(X, permutations = 49, cl = cl)
  expect_identical(first, clustered)
  expect_named(first, c(Tarnwick:::independence_statistics, "combined"))
  p_values <- vapply(first, function(t) t$p.value, 0)
  expect_equal(p_values * 50, round(p_values * 50))
  expect_identical(first$kendall_sum$parameter[["permutations"]], 49)
  expect_lte(p_values[["combined"]], 1)
  expect_gte(p_values[["combined"]], min(p_values[-8]))

  # A strong dependence is found at the smallest attainable p-value.
  Z <- matrix(rnorm(25 * 5), 25, 5); Z[, 2] <- Z[, 1] + 0.1 * Z[, 2]
  strong <- independence_test(Z, permutations = 19, statistics = c("dcov_sum", "kendall_max"))
  expect_identical(vapply(strong, function(t) t$p.value, 0),
                   c(dcov_sum = 0.05, kendall_max = 0.05, combined = 0.05))
})

test_that("both modes hold their level where the old limits did not", {
  set.seed(16)
  reps <- 200
  within <- function(p_values, info) {
    size <- colMeans(p_values <= 0.05)
    expect_true(all(abs(size - 0.05) < 4 * sqrt(0.05 * 0.95 / reps)),
                info = paste(info, paste(names(size), size, collapse = " ")))
  }
  # Asymptotic: small n, many pairs, and a banded null with strongly dependent
  # neighbours (the plug-in variance of the sums).
  within(t(replicate(reps, pvalues_of(suppressWarnings(
    independence_test(matrix(rnorm(20 * 12), 20, 12)))))), "normal, n = 20")
  banded <- function() {
    Z <- matrix(rnorm(40 * 13), 40, 13)
    Z[, 1:12] + 0.8 * Z[, 2:13]
  }
  sums <- c("dcov_sum", "pearson_sum", "spearman_sum", "kendall_sum")
  # (The skewness warning may fire on a normal sample now and then.)
  within(t(replicate(reps, pvalues_of(suppressWarnings(
    independence_test(banded(), m = 2, statistics = sums))))), "banded, m = 2")
  # Permutations: heavily tied counts, where the rank limits used to reject always.
  within(t(replicate(reps, pvalues_of(independence_test(
    matrix(rpois(20 * 4, 1), 20, 4), permutations = 19)))), "Poisson(1), permutations")

  power <- rowMeans(replicate(40, pvalues_of(
    independence_test(banded(), statistics = sums)) <= 0.05))
  expect_true(all(power >= 0.95), info = paste(names(power), power, collapse = " "))
})
