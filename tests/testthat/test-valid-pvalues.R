# Valid p-values on small, discrete and skewed samples: the exact laws of
# untied Spearman coefficients and of pairs with a two-valued column against
# enumeration, no false zeros, one Kendall coefficient (tau-b) in both modes,
# the dcov sum's skewness against permutations, and the combined permutation
# test's level.

pvalues_of <- function(result) vapply(result, function(t) t$p.value, 0)

# P(r^2 >= t) over every permutation of the second column, at each attainable t.
enumerated_tail <- function(x, y, method) {
  P <- all_permutations(length(x))
  r2 <- apply(P, 1, function(pi) cor(x, y[pi], method = method))^2
  t <- sort(unique(signif(r2, 10)))
  list(t = t, tail = vapply(t, function(v) mean(r2 >= v * (1 - 1e-9)), 0))
}

test_that("the exact laws agree with enumeration of every permutation", {
  set.seed(41)
  n <- 7
  X <- cbind(rnorm(n), c(0, 1, 0, 0, 1, 0, 0), c(2, 0, 1, 1, 3, 0, 1), rexp(n),
             c(0, 1, 2, 0, 1, 0, 2))
  R <- apply(X, 2, rank)
  cases <- list(
    list(law = Tarnwick:::spearman_law(R, 1), data = X, pair = c(4L, 1L), method = "spearman",
         label = "untied Spearman"),
    list(law = Tarnwick:::spearman_law(R, 1), data = X, pair = c(2L, 1L), method = "spearman",
         label = "two-valued with untied, Spearman"),
    list(law = Tarnwick:::kendall_law(R, 1), data = X, pair = c(3L, 2L), method = "kendall",
         label = "two-valued with tied, Kendall tau-b"),
    list(law = Tarnwick:::kendall_law(R, 1), data = X, pair = c(2L, 4L), method = "kendall",
         label = "two-valued with untied, Kendall tau-b"),
    list(law = Tarnwick:::pearson_law(X, 1), data = X, pair = c(3L, 2L), method = "pearson",
         label = "two-valued with counts, Pearson"),
    # Two few-valued columns (4 and 3 values): the law of their contingency table.
    list(law = Tarnwick:::pearson_law(X, 1), data = X, pair = c(5L, 3L), method = "pearson",
         label = "3 x 4 table, Pearson", moments = FALSE),
    list(law = Tarnwick:::spearman_law(R, 1), data = X, pair = c(5L, 3L), method = "spearman",
         label = "3 x 4 table, Spearman", moments = FALSE),
    list(law = Tarnwick:::kendall_law(R, 1), data = X, pair = c(5L, 3L), method = "kendall",
         label = "3 x 4 table, Kendall tau-b", moments = FALSE))
  for (case in cases) {
    i <- case$pair[1]; j <- case$pair[2]
    exact <- enumerated_tail(case$data[, i], case$data[, j], case$method)
    k <- length(exact$t)
    expect_equal(case$law$tail(exact$t, rep(i, k), rep(j, k)), exact$tail, tolerance = 1e-10,
                 info = case$label)
    if (case$method == "kendall" && !isFALSE(case$moments)) {
      P <- all_permutations(n)
      tau <- apply(P, 1, function(pi) cor(X[, i], X[pi, j], method = "kendall"))
      expect_equal(c(case$law$m4(i, j), case$law$m6(i, j)), c(mean(tau^4), mean(tau^6)),
                   tolerance = 1e-10, info = case$label)
    }
  }
})

test_that("tables beyond the enumeration budget or the size limit keep the fitted tail", {
  set.seed(49)
  big <- cbind(rep(1:10, 20), sample(rep(1:10, 20)))   # a 10 x 10 table, n = 200
  law <- Tarnwick:::pearson_law(big, 1)
  expect_null(Tarnwick:::contingency_law(1:10, rep(20L, 10), 1:10, rep(20L, 10)))
  expect_equal(law$tail(0.01, 2L, 1L), Tarnwick:::rank_tail(0.01, 1 / 199, law$m4(2L, 1L)))
})

test_that("no false zeros: |r| = 1 gets the probability of its arrangement", {
  set.seed(3)
  X <- matrix(rnorm(8 * 50), 8)
  X[, 2] <- X[, 1] + 0.001 * rnorm(8)
  spike <- replace(numeric(30), 9, 1)
  pair <- function(result) result[result$i == 2 & result$j == 1, ]
  cases <- list(
    list(got = pair(pair_tests(X[, 1:3], "spearman"))$p.value, exact = 2 / factorial(8),
         label = "Spearman rho = 1, n = 8"),
    list(got = pair(pair_tests(X[, 1:3], "kendall"))$p.value, exact = 2 / factorial(8),
         label = "Kendall tau = 1, n = 8"),
    list(got = suppressWarnings(independence_test(X, statistics = "spearman_max"))$spearman_max$p.value,
         exact = -expm1(1225 * log1p(-2 / factorial(8))), label = "Spearman maximum, Sidak"))
  for (method in c("pearson", "spearman", "kendall"))
    cases[[length(cases) + 1L]] <- list(
      got = suppressWarnings(pair_tests(cbind(spike, y = spike), method))$p.value, exact = 1 / 30,
      label = paste("two single spikes,", method))
  for (case in cases) expect_equal(case$got, case$exact, tolerance = 1e-10, info = case$label)

  set.seed(1)
  four <- cbind(spike, y = spike, z = rnorm(30), w = rnorm(30))
  maxima <- pvalues_of(suppressWarnings(independence_test(four)))[c("pearson_max", "spearman_max",
                                                                  "kendall_max")]
  expect_equal(unname(maxima), rep(1 / 30, 3), tolerance = 1e-10)
})

test_that("pair_tests' Pearson t-test never returns NaN, adjusts over every pair, and warns off normality", {
  spike <- replace(numeric(30), 9, 1)
  set.seed(42)
  X <- cbind(spike, y = spike, z = rnorm(30), w = rnorm(30))
  result <- suppressWarnings(pair_tests(X, "pearson"))
  expect_false(anyNA(result$p.value) || anyNA(result$statistic))
  expect_equal(result$p.adjusted, p.adjust(result$p.value, "BH"))
  expect_equal(result$estimate[result$i == 2 & result$j == 1], 1)
  expect_warning(pair_tests(matrix(rexp(40 * 6), 40, 6)), "skewed or heavy-tailed.*\"spearman\"")
  expect_silent(pair_tests(matrix(rnorm(40 * 6), 40, 6)))
})

test_that("rare binary columns: the three maxima share one exact law and hold their level", {
  draw <- function(n, p) {
    X <- matrix(rbinom(n * p, 1, 0.1), n)
    while (any(k <- colSums(X) == 0)) X[, k] <- rbinom(n * sum(k), 1, 0.1)
    X
  }
  set.seed(4)
  one <- suppressWarnings(independence_test(draw(50, 30)))
  maxima <- pvalues_of(one)[c("pearson_max", "spearman_max", "kendall_max")]
  expect_equal(maxima[[1]], maxima[[3]])
  expect_equal(maxima[[2]], maxima[[3]])
  expect_gt(maxima[[1]], 0.2)           # 999 permutations of max tau_b^2 give 0.36
  set.seed(43)
  p_values <- t(replicate(150, pvalues_of(suppressWarnings(independence_test(
    draw(50, 10), statistics = c("kendall_sum", "spearman_max", "kendall_max"))))))
  size <- colMeans(p_values <= 0.05)
  expect_true(all(size <= 0.05 + 3 * sqrt(0.05 * 0.95 / 150)), info = paste(names(size), size))
})

test_that("Kendall's coefficient is tau-b in both modes, and the output says so", {
  set.seed(44)
  C <- matrix(rpois(40 * 3, 0.7), 40, 3)
  tau2 <- cor(C, method = "kendall")[lower.tri(diag(3))]^2
  asymptotic <- independence_test(C, statistics = c("kendall_sum", "kendall_max", "spearman_max"))
  set.seed(1)
  permuted <- independence_test(C, statistics = c("kendall_sum", "kendall_max", "spearman_max"),
                                permutations = 39)
  for (result in list(asymptotic, permuted)) {
    expect_equal(unname(result$kendall_sum$estimate), sum(tau2), tolerance = 1e-12)
    expect_equal(unname(result$kendall_max$estimate), max(tau2), tolerance = 1e-12)
    expect_match(names(result$kendall_max$estimate), "Kendall tau-b")
    expect_match(names(result$spearman_max$estimate), "Spearman \\(mid-rank\\)")
  }
  # The permuted tau-b statistics come from the same permutations as the scan's.
  set.seed(1)
  null <- t(replicate(39, {
    o <- Tarnwick:::permuted_order(Tarnwick:::permutation_draws(40, 3, 1), 40, 3)
    r <- cor(matrix(C[o], 40, 3), method = "kendall")[lower.tri(diag(3))]^2
    c(sum(r), max(r))
  }))
  # The maximum's ties between scans are broken by the sum.
  at_least <- function(v, o) v >= o * (1 - 1e-12)
  above <- function(v, o) v > o * (1 + 1e-12)
  as_extreme_max <- above(null[, 2], max(tau2)) |
    (at_least(null[, 2], max(tau2)) & at_least(null[, 1], sum(tau2)))
  expect_equal(c(permuted$kendall_sum$p.value, permuted$kendall_max$p.value),
               (1 + c(sum(at_least(null[, 1], sum(tau2))), sum(as_extreme_max))) / 40)
  # T of the maximum is standardised by tau-b's tie-corrected variance.
  law <- Tarnwick:::kendall_law(apply(C, 2, rank), 1)
  variance <- mean(law$mean_sq(c(2, 3, 3), c(1, 1, 2)))
  expect_equal(unname(asymptotic$kendall_max$statistic),
               max(tau2) / variance - 2 * log(3) + log(log(3)), tolerance = 1e-12)
})

test_that("the dcov sum's third cumulant, triangles included, matches permutations", {
  set.seed(45)
  n <- 10; p <- 30
  X <- matrix(rnorm(n * p), n, p)
  cumulants <- Tarnwick:::dcov_sum_cumulants(X, 1L)
  predicted <- cumulants[["third"]] / cumulants[["variance"]]^1.5
  null <- Tarnwick:::permutation_scans(X, X, 1L, "dcov_sum", 3000L, threads = 2L)[, 1]
  observed <- mean((null - mean(null))^3) / mean((null - mean(null))^2)^1.5
  # About 0.48 with the triangles, 0.03 without; the standard error of a
  # sample skewness of 3000 values is about 0.05 here.
  expect_gt(predicted, 0.35)
  expect_lt(abs(observed - predicted), 0.15)
  expect_equal(cumulants[["variance"]], var(null), tolerance = 0.1)
})

test_that("the dcov sum's tail holds at small n and few pairs", {
  # The three-cumulant gamma tail at the 5% and 1% points of 20000
  # permutation scans: within 0.91-1.04 of them here, where leaving out the
  # triangles gives 0.73-0.80 at 1% and leaving out the pairs' own third
  # cumulants 0.12-0.36 at 1%.
  set.seed(53)
  cases <- list(list(X = matrix(rnorm(10 * 3), 10), label = "normal, n = 10, p = 3"),
                list(X = matrix(rexp(16 * 5), 16), label = "exponential, n = 16, p = 5"))
  for (case in cases) {
    cumulants <- Tarnwick:::dcov_sum_cumulants(case$X, 1L)
    null <- Tarnwick:::permutation_scans(case$X, case$X, 1L, "dcov_sum", 20000L, threads = 2L)[, 1]
    for (level in c(0.05, 0.01)) {
      t <- quantile(null, 1 - level, names = FALSE)
      ratio <- Tarnwick:::pearson3_upper(t, cumulants) / mean(null >= t)
      expect_true(ratio > 0.85 && ratio < 1.2,
                  info = sprintf("%s: %.3f times the permutations' tail at %g", case$label, ratio, level))
    }
  }
})

test_that("maxima that tie between permuted scans stay exact: ties broken by the sum", {
  set.seed(48)
  n <- 8; p <- 6
  X <- apply(matrix(rnorm(n * p), n), 2, rank)
  scans <- Tarnwick:::permutation_scans(X, X, 1L, c("kendall_max", "kendall_sum"), 199L,
                                        threads = 1L)
  expect_true(anyDuplicated(scans[, "kendall_max"]) > 0)   # tau takes 29 values at n = 8
  untied <- Tarnwick:::scan_p_values(scans[, "kendall_max"])
  broken <- Tarnwick:::scan_p_values(scans[, "kendall_max"], scans[, "kendall_sum"])
  # Over the 199 exchangeable scans, at every level a: a fraction of at most a
  # of them has p <= a (valid), and near a with the ties broken (9 distinct
  # p-values without: 0.020 of the scans at 5%, none at 1%).
  levels <- seq_len(199) / 199
  expect_true(all(vapply(levels, function(a) mean(broken <= a + 1e-12), 0) <= levels + 1e-12))
  expect_true(all(broken <= untied))
  expect_gt(mean(broken <= 0.05), 0.04)
  expect_gt(mean(broken <= 0.01), 0)
  expect_lt(mean(untied <= 0.05), 0.03)
})

test_that("the combined permutation test rejects at its level", {
  set.seed(46)
  reps <- 300
  p_values <- replicate(reps, independence_test(matrix(rnorm(15 * 4), 15, 4),
                                                 permutations = 19)$combined$p.value)
  # Before ties were broken the smallest p-value tied across many of the 20
  # scans and the rate was near 0.01.
  expect_gt(mean(p_values <= 0.05), 0.05 - 3 * sqrt(0.05 * 0.95 / reps))
  expect_lt(mean(p_values <= 0.05), 0.05 + 3 * sqrt(0.05 * 0.95 / reps))
})

test_that("warnings name every test that cannot hold its level on the data given", {
  set.seed(47)
  rare <- cbind(replace(numeric(30), c(3, 17), 1), matrix(rnorm(30 * 3), 30))
  W <- matrix(exp(rnorm(100 * 12)), 100, 12)
  lognormal_band <- W[, 1:10] + W[, 2:11] + W[, 3:12]
  cases <- list(
    list(X = rare, statistics = c("spearman_max", "kendall_max", "spearman_sum"), m = 1,
         pattern = "column 1 of 'X' is two-valued.*'spearman_max' and 'kendall_max' are conservative"),
    list(X = matrix(rnorm(8 * 50), 8), statistics = "spearman_max", m = 1,
         pattern = "smallest p-value 'spearman_max' can give \\(at rho = 1\\) is 0.059"),
    list(X = lognormal_band, statistics = c("pearson_sum", "spearman_sum"), m = 3,
         pattern = "m = 3 on skewed.*'pearson_sum' and 'spearman_sum'"))
  for (case in cases)
    expect_warning(independence_test(case$X, m = case$m, statistics = case$statistics),
                   case$pattern, info = case$pattern)
  # The same tests where they hold: a common binary value, more observations
  # or fewer pairs, normal banded data.
  common <- cbind(rep(0:1, 15), matrix(rnorm(30 * 3), 30))
  expect_silent(independence_test(common, statistics = c("spearman_max", "kendall_max")))
  expect_silent(independence_test(matrix(rnorm(8 * 5), 8), statistics = "spearman_max"))
  Z <- matrix(rnorm(100 * 12), 100, 12)
  expect_silent(independence_test(Z[, 1:10] + Z[, 2:11] + Z[, 3:12], m = 3,
                                  statistics = c("pearson_sum", "spearman_sum")))
})

# The unbiased distance covariance of (x, y[pi]) for every permutation pi in
# the rows of P: sum over k != l of A_kl B_pi(k)pi(l), over n(n - 3).
permuted_dcov <- function(x, y, P) {
  a <- r_centred(x); b <- r_centred(y); n <- length(x)
  S <- numeric(nrow(P))
  for (k in seq_len(n)[-1]) for (l in seq_len(k - 1)) S <- S + a[k, l] * b[cbind(P[, k], P[, l])]
  2 * S / (n * (n - 3))
}

pair_cumulants <- function(x, y) {
  X <- cbind(x, y)
  moments <- Tarnwick:::distance_moments(X)
  cumulants <- Tarnwick:::distance_pair_cumulants(moments, 1L, 2L, nrow(X),
                                                  Tarnwick:::distance_fourth_moments(X, moments))
  vapply(cumulants, unname, 0)
}

test_that("the distance covariance's fourth cumulant is that of its permutation law", {
  set.seed(50)
  cases <- list(
    list(x = rnorm(6), y = rexp(6), label = "n = 6, every permutation"),
    list(x = c(1, 1, 2, 3, 5, 5, 8), y = rt(7, 3), label = "n = 7 with ties, every permutation"),
    list(x = rexp(7), y = runif(7), label = "n = 7, every permutation"),
    list(x = rt(30, 3), y = rexp(30), B = 20000, label = "n = 30, 20000 permutations"))
  for (case in cases) {
    n <- length(case$x)
    P <- if (is.null(case$B)) all_permutations(n) else t(replicate(case$B, sample.int(n)))
    S <- permuted_dcov(case$x, case$y, P)
    m2 <- mean(S^2)
    observed <- c(variance = m2, third = mean(S^3), fourth = mean(S^4) - 3 * m2^2)
    predicted <- pair_cumulants(case$x, case$y)
    if (is.null(case$B)) {
      expect_equal(predicted[names(observed)], observed, tolerance = 1e-9, info = case$label)
    } else {
      # Skewness and excess kurtosis: about 2 and 7 here, each with a standard
      # error near a tenth of its value over 20000 draws.
      expect_equal(predicted[["fourth"]] / predicted[["variance"]]^2,
                   observed[["fourth"]] / m2^2, tolerance = 0.2, info = case$label)
      expect_equal(predicted[["third"]] / predicted[["variance"]]^1.5,
                   observed[["third"]] / m2^1.5, tolerance = 0.1, info = case$label)
    }
  }
})

# Q, T, t, Y, F, W and R of a column's U-centred distance matrix A the
# direct way: the full A'A.
moments_direct <- function(x) {
  A <- r_centred(x)
  A2 <- crossprod(A)
  S <- A * A
  c(Q = sum(S), T = sum(S * A), t = sum(A2 * A),
    Y = sum(A2 * A2), F = sum(S * S), W = sum(S * A2), R = sum(rowSums(S)^2), t = sum(A2 * A))
}

test_that("the columns' cumulant sums agree with the full square of A, on any thread count", {
  set.seed(52)
  columns <- list(normal = rnorm(30), ties = c(1, 1, 2, 3, 5, 5, 8, 8, 8, 13),
                  two_valued = rep(c(0, 1), c(21, 9)), outlier = c(rnorm(29), 40),
                  far_outlier = c(rnorm(29), 1e7),
                  constant = rep(2, 30), n4 = c(0.3, -1, 2, 0.5), n5 = rexp(5),
                  vanishing = c(0, 0, 0, 0, 1))
  for (name in names(columns)) {
    x <- columns[[name]]
    X <- cbind(x, rev(x))
    moments <- Tarnwick:::distance_moments(X, threads = 1L)
    # t twice: from the rows of D, and from A with the fourth sums.
    got <- cbind(moments, Tarnwick:::distance_fourth_moments(X, moments, threads = 1L))
    if (moments[1, "Q"] == 0) {
      expect_true(all(got == 0), info = name)
      next
    }
    expected <- moments_direct(x)
    # T, t and W can vanish (they do at n = 4) and are then rounding noise:
    # measured against their Cauchy-Schwarz bounds from Q, Y and F.  t comes
    # from a difference of larger terms, kept within 1e-10 of Q^1.5; at the
    # far outlier the entries of A themselves carry rounding of the
    # distances' size, for the direct sums too.
    scale <- abs(expected)
    scale[c("T", "t")] <- expected[["Q"]]^1.5
    scale[["W"]] <- sqrt(expected[["Y"]] * expected[["F"]])
    scale[[8]] <- expected[["Q"]]^1.5
    tolerance <- if (name == "far_outlier") 1e-8 else c(1e-12, 1e-12, 1e-10, rep(1e-12, 5))
    for (k in 1:2)
      expect_true(all(abs(got[k, ] - expected) / scale < tolerance), label = paste(name, k))
  }
  # One column per block: the same bits whatever the thread count.
  X <- matrix(rt(40 * 9, 3), 40)
  moments <- Tarnwick:::distance_moments(X, threads = 1L)
  expect_identical(Tarnwick:::distance_moments(X, threads = 4L), moments)
  one <- Tarnwick:::distance_fourth_moments(X, moments, threads = 1L)
  expect_identical(Tarnwick:::distance_fourth_moments(X, moments, threads = 4L), one)
  expect_identical(one[, "R"] > 0, moments[, "Q"] > 0)
  # Beyond 1000 observations t is not summed from A in distance_moments: on
  # a far outlying column it is unknown, and dcov_sum over few pairs says
  # its law leaves the pairs' third cumulants out.
  far <- cbind(c(rnorm(1200), 1e7), rnorm(1201))
  expect_identical(is.na(Tarnwick:::distance_moments(far, threads = 1L)[, "t"]), c(TRUE, FALSE))
  expect_warning(independence_test(far, statistics = "dcov_sum"), "1 pair scanned")
  # The n x n scratch of each thread is checked before work: fewer threads
  # where all would not fit, a refusal with the figure where one would not.
  withr::with_options(list(tarnwick.memory_limit = 8 * (40^2 + 40) * 2.5),
                      expect_identical(Tarnwick:::distance_fourth_moments(X, moments, 8L), one))
  withr::with_options(list(tarnwick.memory_limit = 1000),
                      expect_error(Tarnwick:::distance_fourth_moments(X, moments, 1L),
                                   "13.1 kB of working memory per thread"))
})

test_that("the four-cumulant tail follows a pair's permutation law into the far tail", {
  set.seed(51)
  n <- 40
  x <- rexp(n); y <- rt(n, 3)
  z <- permuted_dcov(x, y, t(replicate(2e5, sample.int(n))))
  cumulants <- pair_cumulants(x, y)
  z <- z / sqrt(cumulants[["variance"]])
  skew <- cumulants[["third"]] / cumulants[["variance"]]^1.5
  kurtosis <- cumulants[["fourth"]] / cumulants[["variance"]]^2
  # Within a quarter of the permutations' tail down to 0.001; beyond, where
  # 40 of the 2e5 permutations lie, no lighter than 0.8 of it (the type VI
  # law's tail is polynomial, heavier than the permutations' far out).
  cases <- list(list(level = 0.01, range = c(0.8, 1.25)), list(level = 0.001, range = c(0.8, 1.25)),
                list(level = 2e-4, range = c(0.8, 2)))
  for (case in cases) {
    t <- sort(z, decreasing = TRUE)[case$level * length(z)]
    ratio <- Tarnwick:::pearson_upper(t, skew, kurtosis) / mean(z >= t)
    expect_true(ratio >= case$range[1] && ratio <= case$range[2],
                info = sprintf("ratio %.3f to the permutation tail at %g", ratio, case$level))
  }
})

test_that("the Pearson tail decreases in z and joins its neighbours at the boundaries", {
  # The inverse gamma of shape 20 has skewness 4 sqrt(18) / 17 and excess
  # kurtosis 534 / 272: the line between type VI and type IV.
  five <- c(skew = 4 * sqrt(18) / 17, kurtosis = 534 / 272)
  cases <- list(
    list(skew = 2, kurtosis = 6.8, label = "type VI"),
    list(skew = 2, kurtosis = 6, gamma = TRUE, label = "on the gamma line"),
    list(skew = 2, kurtosis = 5, gamma = TRUE, label = "below the gamma line (type I)"),
    list(skew = 0, kurtosis = 1, gamma = TRUE, label = "no skewness: the normal tail"),
    list(skew = 1, kurtosis = 3, label = "above the inverse-gamma line (type IV)"),
    list(skew = five[["skew"]], kurtosis = five[["kurtosis"]] * (1 - 1e-7),
         next_to = five[["kurtosis"]] * (1 + 1e-7), label = "either side of the type V line"))
  z <- seq(-3, 30, by = 0.25)
  for (case in cases) {
    tail <- Tarnwick:::pearson_upper(z, rep(case$skew, length(z)), rep(case$kurtosis, length(z)))
    expect_true(all(diff(tail) <= 0) && all(tail >= 0 & tail <= 1), info = case$label)
    if (isTRUE(case$gamma))
      expect_identical(tail, Tarnwick:::gamma_upper(z, rep(case$skew, length(z))), info = case$label)
    else
      expect_true(all(tail[z > 8] > Tarnwick:::gamma_upper(z[z > 8], case$skew)), info = case$label)
    if (!is.null(case$next_to))
      expect_equal(Tarnwick:::pearson_upper(z, rep(case$skew, length(z)),
                                            rep(case$next_to, length(z))),
                   tail, tolerance = 1e-4, info = case$label)
  }
})
