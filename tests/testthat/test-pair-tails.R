# The per-pair null tails computed in C (tw_pair_tails) against the same laws
# computed in R: the Sidak total of a maximum and each pair's tail at its own
# value, on untied, tied, two-valued, small and light-tailed samples, with
# the same bits for any thread count.

tail_cases <- function() {
  set.seed(23)
  list(
    untied = matrix(rnorm(30 * 25), 30),
    tied = cbind(matrix(rnorm(25 * 12), 25), matrix(rpois(25 * 8, 1.5), 25)),
    two_valued = cbind(matrix(rnorm(30 * 8), 30), matrix(rbinom(30 * 4, 1, 0.3), 30)),
    small = cbind(matrix(rnorm(8 * 8), 8), matrix(rpois(8 * 4, 2), 8)),
    uniform = matrix(runif(15 * 20), 15),
    # Few classes of alike rank columns: their tails come from a table.
    few_tied = cbind(matrix(rnorm(20 * 40), 20), matrix(rpois(20 * 3, 1), 20)[, c(1, 2, 3, 1)]))
}

in_r <- function(law) { law$native <- NULL; law }

exact_sidak <- function(law) { law$native$exact_sidak <- TRUE; law }

test_that("the exact Sidak total of a maximum matches R's tails, with the same bits for 1, 2 and 7 threads", {
  for (name in names(tail_cases())) {
    X <- tail_cases()[[name]]; R <- Tarnwick:::column_ranks(X); p <- ncol(X)
    # Pairs with a two-valued column, or of two few-valued ones (exact table
    # laws), are added apart in R.
    two_valued <- any(Tarnwick:::distinct_values(X) == 2L) || Tarnwick:::table_laws(X)$any
    for (coefficient in c("pearson", "spearman", "kendall")) for (m in c(1L, 3L)) {
      law <- Tarnwick:::law_of(coefficient, X, R, m)
      expect_false(is.null(law$native))
      # Every pair through the per-pair road, also where one tail serves all.
      law$identical_columns <- FALSE
      for (t in c(0.02, 0.25, 0.6)) {
        label <- sprintf("%s %s m = %d t = %g", name, coefficient, m, t)
        expected <- Tarnwick:::max_p_value(in_r(law), t, p, m)
        got <- vapply(c(1L, 2L, 7L), function(k) {
          law$threads <- k
          c(Tarnwick:::max_p_value(exact_sidak(law), t, p, m), Tarnwick:::max_p_value(law, t, p, m))
        }, c(0, 0))
        expect_identical(got[, 2:3], got[, c(1, 1)], label = label)
        # The same bits unless pairs with a two-valued column are added apart.
        if (two_valued) expect_equal(got[1, 1], expected, tolerance = 1e-12, label = label)
        else expect_identical(got[1, 1], expected, label = label)
        expect_equal(got[2, 1], got[1, 1], tolerance = 1e-12, label = label)
      }
    }
  }
})

# The interpolated Sidak total against the exact one, on samples whose
# pairs' moments spread widely (a few outlying or skewed columns), at values
# of the maximum from the bulk of the null law to its far tail (and 0 and 1,
# where every tail is 1 or 0), in relative terms on the total (log1p(-p))
# and on the p-value.
test_that("the interpolated Sidak total agrees with the exact per-pair total to 1e-12", {
  set.seed(2323)
  cases <- list(
    normal_n20 = matrix(rnorm(20 * 300), 20),
    skewed_n30 = cbind(matrix(rexp(30 * 150), 30), matrix(rnorm(30 * 150), 30)),
    outliers_n12 = {
      X <- matrix(rnorm(12 * 200), 12); X[1, 1:40] <- 25; X
    },
    tied_n25 = cbind(matrix(rnorm(25 * 100), 25), matrix(rpois(25 * 200, 3), 25)),
    uniform_n50 = matrix(runif(50 * 200), 50),
    large_p = matrix(rnorm(15 * 1000), 15))
  for (name in names(cases)) {
    X <- cases[[name]]; R <- Tarnwick:::column_ranks(X); p <- ncol(X); n <- nrow(X)
    for (coefficient in c("pearson", "spearman", "kendall")) {
      law <- Tarnwick:::law_of(coefficient, X, R, 1L)
      law$identical_columns <- FALSE
      # The squared coefficient at which one pair's tail is 1e-2 .. 1e-12.
      for (t in c(0, stats::qbeta(c(1e-2, 1e-5, 1e-8, 1e-12), 0.5, (n - 2) / 2, lower.tail = FALSE), 1)) {
        label <- sprintf("%s %s t = %.4g", name, coefficient, t)
        native <- law$native
        if (!is.null(native$exact_tail)) native$untied_tail <- native$exact_tail(t)
        if (native$kind == "score") native$coordinate <- Tarnwick:::fourth_power_factor()
        exact <- .Call(Tarnwick:::C_tw_pair_tails, t, c(native, exact_sidak = TRUE), 1L, NULL, NULL, 2L)
        fast <- .Call(Tarnwick:::C_tw_pair_tails, t, native, 1L, NULL, NULL, 2L)
        expect_equal(fast, exact, tolerance = 1e-12, label = label)
        expect_equal(Tarnwick:::max_p_value(law, t, p, 1L),
                     Tarnwick:::max_p_value(exact_sidak(law), t, p, 1L), tolerance = 1e-12, label = label)
      }
    }
  }
})

# The total of score pairs summed over cells of their fourth power sums:
# samples that put one bin, one x for every column, a branch bound through
# the pairs, a band the scan leaves out, columns left to R, and p at a bin's
# edge in its way.
test_that("the Sidak total over cells of score pairs agrees with the exact total to 1e-12", {
  set.seed(2324)
  one <- rnorm(20)
  cases <- list(
    one_bin = list(matrix(rnorm(20 * 12), 20), 1L),
    equal_x = list(sapply(1:60, function(k) sample(one)), 1L),
    bounds_n20 = list(matrix(rnorm(20 * 400), 20), 1L),
    gap_5 = list(matrix(rnorm(20 * 300), 20), 5L),
    skipped = list(cbind(matrix(rnorm(25 * 150), 25), matrix(rbinom(25 * 6, 1, 0.4), 25)), 2L),
    bin_edge = list(matrix(rexp(30 * 512), 30), 1L),
    past_edge = list(matrix(rexp(30 * 513), 30), 3L))
  for (name in names(cases)) {
    X <- cases[[name]][[1]]; m <- cases[[name]][[2]]; n <- nrow(X); p <- ncol(X)
    law <- Tarnwick:::law_of("pearson", X, X, m)
    law$identical_columns <- FALSE
    native <- c(law$native, coordinate = Tarnwick:::fourth_power_factor(), report_cells = TRUE)
    for (t in stats::qbeta(c(0.3, 1e-3, 1e-6, 1e-10), 0.5, (n - 2) / 2, lower.tail = FALSE)) {
      label <- sprintf("%s t = %.4g", name, t)
      exact <- .Call(Tarnwick:::C_tw_pair_tails, t, c(native, exact_sidak = TRUE), m, NULL, NULL, 2L)
      cells <- .Call(Tarnwick:::C_tw_pair_tails, t, native, m, NULL, NULL, 2L)
      expect_true(isTRUE(attr(cells, "cells")), label = label)
      expect_equal(c(cells), exact, tolerance = 1e-12, label = label)
      expect_identical(.Call(Tarnwick:::C_tw_pair_tails, t, native, m, NULL, NULL, 7L), cells, label = label)
      expect_equal(Tarnwick:::max_p_value(law, t, p, m),
                   Tarnwick:::max_p_value(exact_sidak(law), t, p, m), tolerance = 1e-12, label = label)
    }
  }
})

test_that("each pair's tail at its own value matches R's, bit for bit", {
  for (name in names(tail_cases())) {
    X <- tail_cases()[[name]]; R <- Tarnwick:::column_ranks(X)
    pairs <- Tarnwick:::scanned_pair_indices(ncol(X), 1L)
    for (coefficient in c("spearman", "kendall")) {
      law <- Tarnwick:::law_of(coefficient, X, R, 1L)
      estimate <- cor(R, method = coefficient)[cbind(pairs$i, pairs$j)]
      expected <- in_r(law)$tail(estimate^2, pairs$i, pairs$j)
      for (k in c(1L, 7L)) {
        law$threads <- k
        expect_identical(Tarnwick:::pair_tails(law, estimate^2, pairs$i, pairs$j), expected,
                         label = sprintf("%s %s, %d threads", name, coefficient, k))
      }
      # Any pairs in any order, as a screen passes them.
      some <- rev(seq(1L, length(expected), by = 3L))
      expect_identical(Tarnwick:::pair_tails(law, estimate[some]^2, pairs$i[some], pairs$j[some]),
                       expected[some], label = sprintf("%s %s, a subset", name, coefficient))
    }
  }
})

test_that("the pairs left to R are exactly the scanned pairs with a flagged column", {
  for (case in list(list(p = 9L, g = 1L, flags = c(2L, 5L, 9L)), list(p = 12L, g = 3L, flags = c(1L, 4L)),
                    list(p = 5L, g = 4L, flags = 3L), list(p = 6L, g = 2L, flags = integer()))) {
    all <- Tarnwick:::scanned_pair_indices(case$p, case$g)
    keep <- all$i %in% case$flags | all$j %in% case$flags
    flags <- seq_len(case$p) %in% case$flags
    expect_identical(Tarnwick:::pairs_touching(flags, case$p, case$g),
                     list(i = all$i[keep], j = all$j[keep]))
  }
})

test_that("the columns' distinct values, tie factorials and rare two-valued columns match per-column forms", {
  X <- cbind(a = c(0, 1, 0, 1, 1, 0, 0, 0), b = 1:8, c = c(2, 2, 2, 3, 3, 5, 5, 5),
             d = c(-0, 0, 1, 2, 3, 4, 5, 6), e = c(7, 7, 7, 7, 7, 7, 7, 9), f = c(1, 1, 1, 1, 2, 2, 2, 2))
  expect_identical(Tarnwick:::distinct_values(X), unname(apply(X, 2, function(x) length(unique(x)))))
  expect_identical(Tarnwick:::tie_log_factorials(X),
                   apply(X, 2, function(x) sum(lfactorial(rle(sort(x))$lengths))))
  # a, e and f have a value seen fewer than 5 times; d's -0 and 0 tie.
  expect_identical(Tarnwick:::rare_two_valued(X), c(a = 1L, e = 5L, f = 6L))
  expect_identical(Tarnwick:::tie_counts(X), Tarnwick:::tie_counts_of(X))
  expect_identical(Tarnwick:::tie_counts(X)[4, ], c(t1 = 2, t2 = 0, v = 18))
})

test_that("a subnormal r^2, which pbeta may warn about, is computed on R's thread with R's value", {
  X <- tail_cases()$tied; R <- Tarnwick:::column_ranks(X)
  pairs <- Tarnwick:::scanned_pair_indices(ncol(X), 1L)
  law <- Tarnwick:::law_of("spearman", X, R, 1L)
  t <- rep(c(1e-320, 0, 0.3), length.out = length(pairs$i))
  expect_identical(Tarnwick:::pair_tails(law, t, pairs$i, pairs$j), in_r(law)$tail(t, pairs$i, pairs$j))
})

# level_filter's bound: every pair it rules out has a p-value above alpha,
# and under the null it rules out nearly all pairs.
test_that("the pairs level_filter rules out have p-values above alpha", {
  set.seed(233)
  cases <- list(
    pearson_two_valued = list("pearson", cbind(matrix(rnorm(30 * 60), 30), matrix(rbinom(30 * 5, 1, 0.3), 30))),
    spearman_tied = list("spearman", cbind(matrix(rnorm(25 * 50), 25), matrix(rpois(25 * 20, 2), 25))),
    spearman_exact = list("spearman", matrix(rnorm(10 * 40), 10)),
    kendall_untied = list("kendall", matrix(rnorm(15 * 60), 15)),
    kendall_tied = list("kendall", cbind(matrix(rnorm(40 * 40), 40), matrix(rpois(40 * 30, 1), 40))))
  for (name in names(cases)) {
    method <- cases[[name]][[1]]; X <- cases[[name]][[2]]
    X[, 2] <- X[, 1] + 0.3 * X[, 2]  # one dependent pair
    R <- if (method == "pearson") X else Tarnwick:::column_ranks(X)
    pairs <- Tarnwick:::scanned_pair_indices(ncol(X), 1L)
    estimate <- if (method == "pearson") cor(X)[cbind(pairs$i, pairs$j)]
                else cor(R, method = method)[cbind(pairs$i, pairs$j)]
    laws <- Tarnwick:::pair_null_laws(method, X, R, 2L)
    p_value <- Tarnwick:::pair_p_values(laws, estimate, pairs$i, pairs$j)$p_value
    for (alpha in c(0.05, 1e-3, 1e-6)) {
      may_pass <- Tarnwick:::level_filter(laws, alpha, 2L)
      label <- sprintf("%s alpha = %g", name, alpha)
      expect_false(is.null(may_pass), label = label)
      kept <- may_pass(estimate, pairs$i, pairs$j)
      expect_true(all(p_value[!kept] > alpha), label = label)
      # Pairs with a column of an exact discrete law (two-valued, or few-valued
      # with a table law) are always kept; of the others, most are ruled out.
      skip <- if (method == "pearson") laws$two$two else laws$law$native$skip
      bounded <- if (is.null(skip)) TRUE else !(skip[pairs$i] | skip[pairs$j])
      expect_true(mean(kept[bounded]) < 0.5, label = label)
    }
  }
})

test_that("the score columns' power sums from C have the bits of R's column sums", {
  in_r <- function(S) {
    A <- sweep(S, 2L, colMeans(S))
    A <- sweep(A, 2L, sqrt(colSums(A^2)), "/")
    out <- matrix(vapply(1:6, function(k) colSums(A^k), numeric(ncol(S))), ncol = 6L)
    out[, 1L] <- 0; out[, 2L] <- 1
    out
  }
  set.seed(2325)
  n <- 17
  S <- cbind(matrix(rnorm(n * 300), n), matrix(rpois(n * 40, 0.7), n), rexp(n)^4,
             constant = 3, ranks = sample(n), two = rep(c(0, 1), length.out = n),
             missing = c(NA, rnorm(n - 1)), huge = c(1e300, rnorm(n - 1)), tiny = rnorm(n) * 1e-300)
  for (k in c(1L, 3L)) expect_identical(Tarnwick:::score_power_sums(S, k), in_r(S))
  expect_identical(Tarnwick:::score_power_sums(S[, 1, drop = FALSE]), in_r(S[, 1, drop = FALSE]))
  expect_identical(Tarnwick:::score_power_sums(S[, 0, drop = FALSE]), in_r(S[, 0, drop = FALSE]))
  # Columns of three values, whose sums show each power's last bit: the
  # powers are formed without pow() where they are surely its value, and
  # a few hundred of these x^k lie near a midpoint between two doubles.
  short <- matrix(rnorm(3 * 50000), 3)
  short[, 1:10000] <- short[, 1:10000] * 1e-30
  expect_identical(Tarnwick:::score_power_sums(short, 2L), in_r(short))
})

test_that("the moment factors from C have the bits of their sums in R", {
  in_r <- function(ps, q) {
    sapply(Tarnwick:::partition_plan(q), function(part) {
      value <- 0
      for (term in part$terms)
        value <- value + term$coef * Reduce(`*`, lapply(term$powers, function(k) ps[, k]))
      value
    })
  }
  set.seed(2329)
  ps <- cbind(0, 1, matrix(rnorm(300 * 4), 300) * 10^sample(-200:200, 1200, TRUE))
  ps[3, 4] <- NA; ps[5, 5] <- NaN; ps[7, 3] <- Inf; ps[8, ] <- -0
  for (q in c(4L, 6L)) {
    f <- Tarnwick:::moment_factors(ps, 17, q)
    expect_identical(f$U, in_r(ps, q), label = sprintf("q = %d", q))
    expect_identical(Tarnwick:::moment_factors(ps[0, , drop = FALSE], 17, q)$U,
                     matrix(0, 0, length(f$w)))
  }
})

test_that("the distinct values counted in C are those of R's sorted columns", {
  in_r <- function(X) apply(X, 2L, function(x) if (anyNA(x)) NA_integer_ else length(unique(x)))
  set.seed(2326)
  n <- 13
  pool <- c(0, -0, 1, 2.5, Inf, -Inf, rnorm(4))
  X <- cbind(matrix(sample(pool, n * 200, TRUE), n), matrix(rpois(n * 40, 0.7) + 0, n),
             rnorm(n), constant = 3, nan = c(NaN, rnorm(n - 1)), na = c(rnorm(n - 1), NA))
  expect_identical(Tarnwick:::distinct_values(X), unname(in_r(X)))
  expect_identical(Tarnwick:::distinct_values(X[1:2, ]), unname(in_r(X[1:2, ])))
  expect_identical(Tarnwick:::distinct_values(X[1, , drop = FALSE]), rep(1L, ncol(X)))
  # A first column holding NaN, longer than a sort's insertion range.
  Y <- cbind(c(NaN, rnorm(40), NaN), matrix(rpois(42 * 3, 1) + 0, 42))
  expect_identical(Tarnwick:::distinct_values(Y), unname(in_r(Y)))
  expect_false(any(Tarnwick:::column_summary(Y, 2L, 4L)$alike))
})

# The one pass over the columns (column_summary) and the ranks in C stand for
# per-column R code; each value must be that code's, for any thread count.
summary_cases <- function() {
  set.seed(2327)
  n <- 15
  ranks <- replicate(6, sample(n)) + 0
  list(
    mixed = cbind(matrix(rnorm(n * 150), n), matrix(rpois(n * 40, 0.7) + 0, n),
                  two = rep(c(0, 1), length.out = n), rare = c(5, rep(2, n - 1)),
                  constant = 3, signed = c(-0, 0, rnorm(n - 2)), levels = sample(0:2, n, TRUE) + 0),
    # Untied ranks: every column holds the first column's values, and takes
    # its powers from the first column's table; the tied ones do not.
    ranks = cbind(ranks, matrix(rpois(n * 5, 2) + 0, n), ranks[, 1] * 2))
}

test_that("the columns' summary pass gives the values of the R code it replaces, on any threads", {
  in_r <- function(X, top) {
    n <- nrow(X)
    A <- sweep(X, 2L, colMeans(X))
    A <- sweep(A, 2L, sqrt(colSums(A^2)), "/")
    first <- sort(X[, 1])
    list(distinct = apply(X, 2L, function(x) length(unique(x))),
         constant = apply(X, 2L, function(x) all(x == x[1])),
         lower = colSums(X == rep(apply(X, 2L, min), each = n)),
         tie_log = apply(X, 2L, function(x) if (anyDuplicated(x)) sum(lfactorial(rle(sort(x))$lengths)) else 0),
         ties = unname(Tarnwick:::tie_counts_of(X)),
         power = matrix(vapply(3:top, function(k) colSums(A^k), numeric(ncol(X))), ncol = top - 2L),
         alike = apply(X, 2L, function(x) all(sort(x) == first)))
  }
  for (name in names(summary_cases())) {
    X <- summary_cases()[[name]]
    for (top in c(4L, 6L)) {
      expected <- lapply(in_r(X, top), function(v) { v <- unname(v); if (is.numeric(v) && !is.matrix(v) && all(v == round(v))) storage.mode(v) <- "integer"; v })
      expected$tie_log <- unname(in_r(X, top)$tie_log)
      for (threads in c(1L, 2L, 7L)) {
        got <- Tarnwick:::column_summary(X, threads, top)
        label <- sprintf("%s, top %d, %d threads", name, top, threads)
        for (field in names(expected))
          expect_identical(got[[field]], expected[[field]], label = paste(label, field))
      }
    }
    R <- apply(X, 2L, rank)
    attributes(R) <- attributes(X)
    for (threads in c(1L, 2L, 7L)) {
      expect_identical(Tarnwick:::column_ranks(X, threads), R)
      # midrank_scores' loop, column by column in R.
      n <- nrow(R); centre <- (n + 1) / 2; target <- n * (n^2 - 1) / 12
      S <- R
      for (j in seq_len(ncol(R))) {
        spread <- sum((R[, j] - centre)^2)
        if (spread != target && spread > 0) S[, j] <- centre + (R[, j] - centre) * sqrt(target / spread)
      }
      expect_identical(Tarnwick:::midrank_scores(R, threads), S)
    }
  }
  # A column holding NA is ranked by R's own code (rank puts NA last).
  Xna <- cbind(c(1, NA, 3, 2), c(4, 4, 1, 2))
  expect_identical(Tarnwick:::column_ranks(Xna), apply(Xna, 2L, rank))
  expect_identical(Tarnwick:::has_ties(Xna), TRUE)
})

test_that("laws and warnings built from the summaries are those built column by column", {
  set.seed(2328)
  cases <- list(
    normal = matrix(rnorm(20 * 60), 20),
    tied = cbind(matrix(rnorm(25 * 30), 25), matrix(rpois(25 * 20, 1) + 0, 25),
                 matrix(rbinom(25 * 3, 1, 0.15) + 0, 25)),
    small = matrix(rnorm(9 * 12), 9),
    skewed = matrix(rexp(30 * 40)^2, 30))
  statistics <- c("pearson_sum", "spearman_sum", "pearson_max", "spearman_max")
  for (name in names(cases)) {
    X <- cases[[name]]; R <- Tarnwick:::column_ranks(X)
    for (threads in c(1L, 2L, 7L)) for (stats in list(statistics, c("pearson_max", "spearman_max"))) {
      summaries <- Tarnwick:::test_summaries(X, R, 1L, stats, threads)
      scan <- banded_scan(X, Y = Tarnwick:::midrank_scores(R), statistics = statistics)
      for (coefficient in c("pearson", "spearman")) {
        label <- sprintf("%s, %s, %d threads, %d statistics", name, coefficient, threads, length(stats))
        ours <- Tarnwick:::law_of(coefficient, X, R, 1L, threads, summaries)
        theirs <- Tarnwick:::law_of(coefficient, X, R, 1L, threads)
        data_of <- function(native) Filter(Negate(is.function), native)
        expect_identical(data_of(ours$native), data_of(theirs$native), label = label)
        for (field in c("floor", "identical_columns"))
          expect_identical(ours[[field]], theirs[[field]], label = paste(label, field))
        t <- scan[[paste0(coefficient, "_max")]]
        expect_identical(Tarnwick:::max_p_value(ours, t, ncol(X), 1L),
                         Tarnwick:::max_p_value(theirs, t, ncol(X), 1L), label = label)
        expect_identical(Tarnwick:::sum_cumulants(ours, ncol(X), 1L),
                         Tarnwick:::sum_cumulants(theirs, ncol(X), 1L), label = label)
      }
      expect_identical(summaries$tied, Tarnwick:::has_ties(R))
      expect_identical(Tarnwick:::rare_two_valued(X, summaries$X), Tarnwick:::rare_two_valued(X))
      # The departure from the power sums: the R code's to rounding.
      expect_equal(Tarnwick:::normality_departure(X, summaries$X), Tarnwick:::normality_departure(X),
                   tolerance = 1e-12)
    }
  }
})
