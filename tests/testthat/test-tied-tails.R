# The maximum's p-value on tied columns: the pairs with a two-valued column
# summed in C (tw_two_valued_sidak) with the bits of the same sum in R (for
# Pearson's, Spearman's and tau-b's laws), the
# class table of tau-b's tied columns with the bits of every pair's own tail,
# and the range of the pairs' moments by cells (tw_fitted_tail_range) equal
# to the range over every pair.

tied_cases <- function() {
  set.seed(2326)
  counts <- function(n, p) matrix(rpois(n * p, rep(exp(runif(p, log(0.3), log(20))), each = n)), n)
  keep <- function(X) {
    X <- X[, apply(X, 2L, function(x) length(unique(x)) > 1L), drop = FALSE]
    storage.mode(X) <- "double"
    X
  }
  list(
    binary_normal = keep(cbind(matrix(rbinom(30 * 6, 1, 0.3), 30), matrix(rnorm(30 * 40), 30))),
    counts_n12 = keep(counts(12, 80)),
    counts_n20 = keep(counts(20, 90)),
    # Two-valued columns of one count, sharing their laws.
    binary_only = keep(matrix(rbinom(16 * 30, 1, 0.5), 16)),
    mixed_n40 = keep(cbind(matrix(rnorm(40 * 60), 40), counts(40, 40))),
    # Wide count ranges: subset-sum laws beyond their budget, fitted tails.
    wide_n100 = keep(cbind(matrix(rbinom(100 * 3, 1, 0.2), 100), counts(100, 25) * 7)))
}

test_that("the Sidak sum over pairs with a two-valued column has the bits of R's sum of the exact tails", {
  for (name in names(tied_cases())) {
    X <- tied_cases()[[name]]; R <- Tarnwick:::column_ranks(X); p <- ncol(X)
    for (coefficient in c("pearson", "spearman", "kendall")) {
      law <- Tarnwick:::law_of(coefficient, X, R, 1L)
      # Pairs of two few-valued columns (exact table laws) stay in R.
      if (is.null(law$native$skip) || Tarnwick:::table_laws(X)$any) next
      for (g in c(1L, 4L)) for (t in c(0.05, 0.4, 0.8, 0.97)) {
        label <- sprintf("%s %s g = %d t = %g", name, coefficient, g, t)
        fast <- vapply(c(1L, 2L, 7L), function(k) {
          total <- law$skipped_sidak(t, g, law$native, k)
          if (is.null(total)) NA_real_ else total
        }, 0)
        left <- Tarnwick:::pairs_touching(law$native$skip, p, g)
        expect_identical(fast, rep(sum(log1p(-law$tail(t, left$i, left$j))), 3L), label = label)
      }
    }
  }
})

test_that("tied maxima have the same p-value bits on 1, 2 and 7 threads", {
  for (name in names(tied_cases())) {
    X <- tied_cases()[[name]]
    p_values <- vapply(c(1L, 2L, 7L), function(k) vapply(
      suppressWarnings(independence_test(X, statistics = c("pearson_max", "spearman_max", "kendall_max"),
                                         threads = k)),
      function(test) test$p.value, 0), numeric(3))
    expect_identical(p_values[, c(2, 3)], p_values[, c(1, 1)], label = name)
  }
})

test_that("the class table of tied tau-b columns has the bits of every pair's own tail", {
  set.seed(2327)
  # Few tie patterns among many columns, so that the table is taken.
  X <- cbind(matrix(rnorm(25 * 60), 25), matrix(rpois(25 * 6, 2), 25)[, rep(1:6, 10)])
  R <- Tarnwick:::column_ranks(X); p <- ncol(X)
  law <- Tarnwick:::law_of("kendall", R, R, 1L)
  native <- law$native
  classes <- Tarnwick:::column_classes(cbind(native$ties, native$skip, native$untied))
  expect_lte(length(classes$representative)^2, p * (p - 1) / 16)
  for (t in c(0.05, 0.3, 0.7)) {
    native$untied_tail <- native$exact_tail(t)
    every_pair <- .Call(Tarnwick:::C_tw_pair_tails, t, c(native, exact_sidak = TRUE), 1L, NULL, NULL, 1L)
    for (k in c(1L, 2L, 7L))
      expect_identical(.Call(Tarnwick:::C_tw_pair_tails, t, c(native, classes), 1L, NULL, NULL, k),
                       every_pair, label = sprintf("t = %g, threads = %d", t, k))
  }
})

test_that("the range of the pairs' moments by cells is the range over every pair", {
  set.seed(2328)
  cases <- c(tied_cases(), list(
    normal = matrix(rnorm(20 * 400), 20),
    skewed = cbind(matrix(rexp(30 * 200), 30), matrix(rnorm(30 * 100), 30)),
    counts_wide = matrix(rpois(50 * 500, 4), 50)))
  for (name in names(cases)) {
    X <- cases[[name]]; R <- Tarnwick:::column_ranks(X)
    for (coefficient in c("pearson", "spearman", "kendall")) {
      native <- Tarnwick:::law_of(coefficient, X, R, 1L)$native
      if (native$kind == "score") native$coordinate <- Tarnwick:::fourth_power_factor()
      for (g in c(1L, 7L)) {
        label <- sprintf("%s %s g = %d", name, coefficient, g)
        cells <- .Call(Tarnwick:::C_tw_fitted_tail_range, c(native, report_cells = TRUE), g, 2L)
        every_pair <- .Call(Tarnwick:::C_tw_fitted_tail_range, c(native, exact_range = TRUE), g, 2L)
        expect_identical(as.vector(cells), as.vector(every_pair), label = label)
        if (ncol(X) >= 400) expect_true(isTRUE(attr(cells, "cells")), label = label)
      }
    }
  }
})

test_that("tau-b's mean E r^2 over the scanned pairs has the bits of R's mean", {
  for (name in names(tied_cases())) {
    X <- tied_cases()[[name]]; R <- Tarnwick:::column_ranks(X)
    for (m in c(1L, 3L)) {
      law <- Tarnwick:::law_of("kendall", X, R, m)
      pairs <- Tarnwick:::scanned_pair_indices(ncol(X), m)
      expect_identical(law$coefficient_variance, mean(law$mean_sq(pairs$i, pairs$j)),
                       label = sprintf("%s m = %d", name, m))
    }
  }
})
