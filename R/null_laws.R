# Null laws of the statistics of independence_test: exact finite-n moments of
# the squared coefficients and of their sums, the per-pair tails that the
# maxima combine, and the variance of the distance-covariance sum.
#
# Under mutual independence (columns of X independent, each with exchangeable
# rows) every coefficient's null law is its law under independent uniform
# permutations of the columns, given the columns' values.  For Pearson's and
# Spearman's coefficients that law is the law of a linear permutation
# statistic, whose moments follow from the columns' power sums; for Kendall's
# tau it is the law of an inversion count.  Sources: Pitman (1937) and Kendall
# and Stuart (1979, ch. 31) for moments of linear permutation statistics;
# Kendall (1938, 1970) and Knuth (1998, 5.1.1) for the inversion count and the
# tie-corrected variance of Kendall's score.

# ---- Moments of a linear permutation statistic --------------------------------
#
# For centred scores a and b (sum 0, sum of squares 1) and a uniform
# permutation pi, r = sum_k a_k b_pi(k).  Expanding r^q over the patterns of
# equal indices, E r^q = sum over set partitions P of {1..q} of
#   m(P; a) m(P; b) / (n)_|P|,
# where m(P; a) = sum over distinct k_1..k_|P| of prod_B a_{k_B}^|B| and
# (n)_j = n (n - 1) ... (n - j + 1).  m(P; a) depends on P only through its
# block sizes lambda (an integer partition of q), and is a polynomial in the
# power sums s_k = sum a^k (Mobius inversion over the set partitions of the
# parts of lambda).  Grouping the set partitions of each type:
#   E r^q = sum_lambda c_lambda m_lambda(a) m_lambda(b) / (n)_{l(lambda)},
#   c_lambda = q! / (prod lambda_i! prod_k mult_k!).

integer_partitions <- function(q, largest = q) {
  if (q == 0L) return(list(integer()))
  out <- list()
  for (first in seq.int(min(q, largest), 1L)) {
    for (rest in integer_partitions(q - first, first)) out[[length(out) + 1L]] <- c(first, rest)
  }
  out
}

# The set partitions of 1..l, each a vector giving the block of every element.
set_partitions <- function(l) {
  if (l == 0L) return(list(integer()))
  out <- list()
  for (s in set_partitions(l - 1L)) {
    for (b in seq_len(max(c(s, 0L)) + 1L)) out[[length(out) + 1L]] <- c(s, b)
  }
  out
}

# m_lambda as a list of terms coef * prod_k s_{powers[k]}.
augmented_monomial_terms <- function(lambda) {
  terms <- list()
  for (s in set_partitions(length(lambda))) {
    blocks <- split(seq_along(lambda), s)
    coef <- prod(vapply(blocks, function(B) (-1)^(length(B) - 1) * factorial(length(B) - 1), 0))
    powers <- sort(vapply(blocks, function(B) sum(lambda[B]), 0))
    key <- paste(powers, collapse = ",")
    if (is.null(terms[[key]])) terms[[key]] <- list(coef = 0, powers = powers)
    terms[[key]]$coef <- terms[[key]]$coef + coef
  }
  unname(terms)
}

partition_plan <- local({
  cache <- list()
  function(q) {
    key <- as.character(q)
    if (is.null(cache[[key]])) {
      cache[[key]] <<- lapply(integer_partitions(q), function(lambda) {
        mult <- table(lambda)
        list(length = length(lambda),
             count = factorial(q) / (prod(factorial(lambda)) * prod(factorial(mult))),
             terms = augmented_monomial_terms(lambda))
      })
    }
    cache[[key]]
  }
})

falling <- function(n, j) prod(n - seq_len(j) + 1)

# The column of moment_factors(, , 4)'s U that is the power sum s_4 itself.
fourth_power_factor <- function() {
  which(vapply(partition_plan(4L), function(part) part$length == 1L, NA))
}

# Columns of scores as centred unit vectors, and their power sums s_1..s_6
# (s_1 = 0 and s_2 = 1 by construction): a p x 6 matrix.  s_3..s_6 come
# from C with the bits of R's colSums(A^k) of the centred, scaled columns.
score_power_sums <- function(S, threads = 1L) {
  S <- as.matrix(S)
  storage.mode(S) <- "double"
  p <- ncol(S)
  matrix(c(rep(0, p), rep(1, p), column_summary(S, threads, 6L)$power), ncol = 6L)
}

# For q = 4 or 6: a p x L matrix of m_lambda per column and the weights
# c_lambda / (n)_l, so that E r_ij^q = sum_lambda w * U[i, ] * U[j, ].
# Each factor is sum over the part's terms of coef * (s_k1 * s_k2 * ..),
# added from 0 in the terms' order (in C for a double matrix, with the bits
# of that sum in R).
moment_factors <- function(power_sums, n, q) {
  plan <- partition_plan(q)
  if (is.double(power_sums) && is.matrix(power_sums)) {
    terms <- unlist(lapply(plan, `[[`, "terms"), recursive = FALSE)
    U <- .Call(C_tw_moment_factors, power_sums, length(plan),
               rep(seq_along(plan), vapply(plan, function(part) length(part$terms), 0L)),
               vapply(terms, function(term) as.double(term$coef), 0),
               lapply(terms, function(term) as.integer(term$powers)))
  } else {
    U <- vapply(plan, function(part) {
      value <- 0
      for (term in part$terms) {
        value <- value + term$coef * Reduce(`*`, lapply(term$powers, function(k) power_sums[, k]))
      }
      value
    }, numeric(nrow(power_sums)))
    U <- matrix(U, ncol = length(plan))
  }
  list(U = U, w = vapply(plan, function(part) part$count / falling(n, part$length), 0))
}

# Sum of u_i v_j over the pairs i - j >= g (i, j in 1..p).
band_pairs_sum <- function(u, v, g) {
  p <- length(u)
  g <- max(g, 1L)
  if (g >= p) return(0)
  sum(u[(g + 1L):p] * cumsum(v)[1:(p - g)])
}

# Every pair (i, j), i - j >= m, as two index vectors, row by row.
scanned_pair_indices <- function(p, m) {
  i <- rep(seq_len(p), pmax(0L, seq_len(p) - m))
  j <- sequence(pmax(0L, seq_len(p) - m))
  list(i = i, j = j)
}

# ---- Kendall's score ----------------------------------------------------------
#
# Without ties the number of discordant pairs I is a sum of independent
# uniforms on {0, .., j - 1}, j = 1..n (the inversion table of a uniform
# permutation), whose cumulants are B_r (j^r - 1) / r for r >= 2 (B_r the
# Bernoulli numbers).  Kendall's score S = n(n - 1)/2 - 2I is symmetric, with
# kappa_r(S) = 2^r kappa_r(I).
kendall_score_cumulants <- function(n) {
  j <- seq_len(n)
  c(k2 = 4 * sum(j^2 - 1) / 12, k4 = 16 * -sum(j^4 - 1) / 120,
    k6 = 64 * sum(j^6 - 1) / 252)
}

# The exact law of S as P(|S| >= s) for s = 0..n(n-1)/2, from the law of I
# built in C by convolving the uniforms (tw_kendall_tail_table: n passes over
# n(n - 1)/2 + 1 doubles); cached per n.
kendall_tail_table <- local({
  cache <- list()
  function(n) {
    key <- as.character(n)
    if (is.null(cache[[key]])) cache[[key]] <<- .Call(C_tw_kendall_tail_table, as.integer(n))
    cache[[key]]
  }
})

# Largest n for which the exact Kendall law is tabulated (N0 + 1 doubles and
# n passes over them).
kendall_exact_max_n <- 400L

# The number of distinct values of each column: equal neighbours of the
# sorted column, as rle(sort(x)) and unique(x) compare them (NA for a column
# holding NA or NaN).  Double matrices are counted in C, a sort per column;
# others by one order() of all the columns (a loop over columns in R costs a
# few microseconds each, which at p = 10^4 outweighs the scan).
distinct_values <- function(X) {
  n <- nrow(X)
  if (n < 2L) return(rep(as.integer(n), ncol(X)))
  if (is.double(X) && is.matrix(X)) return(column_summary(X)$distinct)
  S <- matrix(X[order(col(X), X)], n)
  as.integer(n - colSums(S[-1L, , drop = FALSE] == S[-n, , drop = FALSE]))
}

# What the laws and the tests' warnings need of each column of a double
# matrix, from one pass in C on `threads` threads (the columns in blocks,
# each column's results in its own place, so the same for any thread count),
# with the bits of the R code each stands for: a list of
#   distinct  the number of distinct values (distinct_values),
#   constant  whether every value equals the first,
#   lower     how often the least value occurs,
#   tie_log   sum(lfactorial(t)) over the tie groups, 0 without ties
#             (tie_log_factorials),
#   ties      the tie counts t1, t2, v, a p x 3 matrix (tie_counts_of),
#   power     s_3 .. s_top of the columns centred and scaled to unit length
#             (score_power_sums), NULL for top = 0,
#   alike     whether the column holds the first column's values in some
#             order (none NaN).
# NULL for anything but a double matrix.
column_summary <- function(X, threads = 1L, top = 0L) {
  if (!(is.double(X) && is.matrix(X))) return(NULL)
  .Call(C_tw_column_summaries, X, as.integer(threads), as.integer(top))
}

# Per-column tie counts: t1 = sum t(t - 1), t2 = sum t(t - 1)(t - 2),
# v = sum t(t - 1)(2t + 5) over the groups of tied values (in C for a double
# matrix without NA or NaN).
tie_counts <- function(X) {
  summary <- column_summary(X)
  if (!is.null(summary) && !anyNA(summary$distinct)) {
    out <- summary$ties
    dimnames(out) <- list(NULL, c("t1", "t2", "v"))
    return(out)
  }
  tied <- distinct_values(X) < nrow(X)
  out <- matrix(0, ncol(X), 3L, dimnames = list(NULL, c("t1", "t2", "v")))
  if (any(tied)) out[tied, ] <- tie_counts_of(X[, tied, drop = FALSE])
  out
}

tie_counts_of <- function(X) {
  out <- t(apply(X, 2L, function(x) {
    t <- as.double(rle(sort(x))$lengths); t <- t[t > 1]
    c(t1 = sum(t * (t - 1)), t2 = sum(t * (t - 1) * (t - 2)),
      v = sum(t * (t - 1) * (2 * t + 5)))
  }))
  matrix(out, ncol = 3L, dimnames = list(NULL, c("t1", "t2", "v")))
}

# ---- Moments of the squared coefficients, per pair ----------------------------
#
# A "law" describes the null law of one coefficient over the scanned pairs:
#   mean_sq(i, j): E r^2, m4(i, j): E r^4, m6(i, j): E r^6 (vectorised),
#   pair_sums(): the sums of these over the scanned pairs (fast paths),
#   tail(t, i, j): P(r^2 >= t),
#   floor: the smallest probability of an observed arrangement over the
#     scanned pairs, below which no maximum's p-value can fall.
# For Pearson's coefficient the moments are the permutation moments given the
# columns (valid for any law of the data), and so is its tail: the two-Beta
# tail of rank_tail fitted to the pair's exact E r^2 and E r^4, or the exact
# law of a pair with a two-valued column (two_valued_laws).  For columns
# whose E r^4 is the normal-theory 3 / ((n - 1)(n + 1)) both Betas are the
# Beta(1/2, (n-2)/2) law of r^2 under normality; light tails (uniform data)
# raise E r^4 and the tail with it, which the normal-theory law misses.
pearson_law <- function(X, m, threads = 1L, summary = NULL) {
  fitted_correlation_law(X, m, threads, summary)
}

# Spearman's coefficient is the correlation of mid-ranks, so its law is the
# same function of the mid-rank columns R; for two untied columns and
# n <= spearman_exact_max_n its tail is the exact law of rho.
spearman_law <- function(R, m, threads = 1L, summary = NULL) {
  n <- nrow(R)
  law <- fitted_correlation_law(R, m, threads, summary)
  if (n <= spearman_exact_max_n) {
    untied <- (if (is.null(summary)) distinct_values(R) else summary$distinct) == n
    fitted <- law$tail
    exact <- spearman_exact_law(n)
    law$tail <- function(t, i, j) {
      out <- fitted(t, i, j)
      both <- rep_len(untied[i] & untied[j], length(out))
      if (any(both)) out[both] <- discrete_upper(exact$r2, exact$prob, rep_len(t, length(out))[both])
      out
    }
    law$native$untied <- untied
    law$native$exact_tail <- function(t) discrete_upper(exact$r2, exact$prob, t)
  }
  law
}

fitted_correlation_law <- function(S, m, threads = 1L, summary = NULL) {
  n <- nrow(S)
  law <- score_law(S, m, threads, summary)
  two <- two_valued_laws(S, summary$distinct)
  law$tail <- function(t, i, j) {
    out <- rank_tail(t, 1 / (n - 1), law$m4(i, j))
    if (two$any) {
      t <- rep_len(t, length(out)); i <- rep_len(i, length(out)); j <- rep_len(j, length(out))
      e <- two$exact(i, j)
      if (any(e)) {
        v <- two$tail(t[e], i[e], j[e])
        out[e] <- ifelse(is.na(v), out[e], v)
      }
    }
    out
  }
  law$coefficient_variance <- 1 / (n - 1)
  law$floor <- arrangement_floor(S, m, summary$tie_log)
  # The fitted tail of every pair in C (tw_pair_tails); the pairs with a
  # two-valued column stay here.
  law$native <- list(kind = "score", p = ncol(S), m2 = 1 / (n - 1), U = law$factors4$U,
                     w = law$factors4$w, skip = if (two$any) two$two)
  law$skipped_sidak <- two$sidak
  law$two_valued <- two
  law
}

# Tail P(r^2 >= t) of a rank coefficient from its exact E r^2 = m2 and
# E r^4 = m4.  Two Beta laws fit these moments: r^2 ~ Beta(alpha, beta) with
# the mean and variance of r^2 (exact for Pearson's r under normality), and
# r / c ~ 2 Beta(a, a) - 1 with the variance and kurtosis of r (a scaled
# support c^2 = m2 (2a + 1)).  For Spearman's rho the first underestimates the
# far tail and the second overestimates it; their geometric mean was within
# 10% of the exact tail at 1e-4 and within 35% at 1e-5 for n = 10, 20, 30
# (2e6 permutations each), against factors 2.7 and 6 for the first alone.
rank_tail <- function(t, m2, m4) {
  # r^2 constant under the permutations (E r^4 = (E r^2)^2: a column with one
  # value apart from the others against a two-valued one): P(r^2 >= t) is 1
  # up to that constant and 0 beyond.
  constant <- !(m4 - m2^2 > 1e-12 * m2^2)
  m4 <- ifelse(constant, 2 * m2^2, m4)
  first <- matched_beta_tail(t, m2, m4 - m2^2)
  K <- m4 / m2^2
  platykurtic <- is.finite(K) & K < 3
  a <- ifelse(platykurtic, (3 - 3 * K) / (2 * K - 6), 1)
  c2 <- m2 * (2 * a + 1)
  second <- stats::pbeta(pmin(1, t / c2), 0.5, a, lower.tail = FALSE)
  out <- ifelse(platykurtic, sqrt(first * second), first)
  if (any(constant)) {
    n_out <- length(out)
    t <- rep_len(t, n_out); m2 <- rep_len(m2, n_out)
    out[constant] <- as.numeric(t[constant] <= m2[constant] * (1 + 1e-9))
  }
  out
}

matched_beta_tail <- function(t, mu, v) {
  k <- mu * (1 - mu) / v - 1
  stats::pbeta(t, mu * k, (1 - mu) * k, lower.tail = FALSE)
}

# The permutation moments of a correlation of scores (Pearson on values,
# Spearman on mid-ranks).
# `summary` (column_summary of S) may hold s_3 and s_4 alone, enough for
# E r^4; s_5 and s_6 are then computed where E r^6 or the test of alike
# columns needs them.  Columns that hold the same values in some order (the
# ranks of untied columns) are alike without it: their power sums differ by
# the rounding of sums in another order, a few units in the last place, far
# inside the test's 1e-12.
score_law <- function(S, m, threads = 1L, summary = NULL) {
  n <- nrow(S); p <- ncol(S)
  ps <- if (is.null(summary$power)) score_power_sums(S, threads)
        else matrix(c(rep(0, p), rep(1, p), summary$power), nrow = p)
  all_sums <- function() if (ncol(ps) == 6L) ps else score_power_sums(S, threads)
  f4 <- moment_factors(ps, n, 4L)
  delayedAssign("f6", moment_factors(all_sums(), n, 6L))  # E r^6 only for the sums and moments that need it
  # all() over the columns, stopping at the first that differs.
  alike <- function(ps) {
    out <- TRUE
    for (k in seq_len(ncol(ps))) {
      s <- ps[, k]
      same <- diff(range(s)) <= 1e-12 * max(1, abs(s))
      if (isFALSE(same)) return(FALSE)
      out <- out && same
    }
    out
  }
  pair_moment <- function(f) function(i, j) {
    drop((f$U[i, , drop = FALSE] * f$U[j, , drop = FALSE]) %*% f$w)
  }
  sums <- function(f) sum(vapply(seq_along(f$w), function(l)
    f$w[l] * band_pairs_sum(f$U[, l], f$U[, l], m), 0))
  list(n = n,
       mean_sq = function(i, j) rep(1 / (n - 1), length(i)),
       m4 = pair_moment(f4), m6 = pair_moment(f6),
       pair_sums = function() c(m2 = (1 / (n - 1)) * scanned_pairs(p, m), m4 = sums(f4), m6 = sums(f6)),
       factors4 = f4,
       identical_columns = if (!is.null(summary$alike) && all(summary$alike) && !any(summary$constant)) TRUE
                           else alike(ps) && (ncol(ps) == 6L || alike(all_sums())))
}

# Kendall's tau-b.  Without ties in either column the moments and the tail are
# those of the exact inversion-count law (a matched Beta beyond
# kendall_exact_max_n).  With ties the second moment is exact (Kendall's
# tie-corrected variance of S over the tau-b denominator); the fourth and
# sixth take the standardised cumulants of the untied law, an O(1/n)
# approximation to terms that are themselves O(1/n) corrections.  A pair with
# a two-valued column x is exact: its score S = sum over the rows where x is
# larger of (2 rho_k - n - 1), rho the other column's mid-ranks, so tau-b is
# c times the mid-ranks' correlation r, c^2 = 4 sum((rho - mean)^2) /
# (n (N0 - T_y)), and its moments and tail are those of r (spearman_law).
kendall_law <- function(X, m) {
  n <- nrow(X); p <- ncol(X)
  N0 <- n * (n - 1) / 2
  kc <- kendall_score_cumulants(n)
  ties <- tie_counts(X)
  tied <- ties[, "t1"] > 0
  base <- n * (n - 1) * (2 * n + 5)
  var_S <- function(i, j) {
    (base - ties[i, "v"] - ties[j, "v"]) / 18 +
      ties[i, "t2"] * ties[j, "t2"] / (9 * n * (n - 1) * (n - 2)) +
      ties[i, "t1"] * ties[j, "t1"] / (2 * n * (n - 1))
  }
  denominator <- function(i, j) (N0 - ties[i, "t1"] / 2) * (N0 - ties[j, "t1"] / 2)
  # E S^4 / Var(S)^2 and E S^6 / Var(S)^3 of the untied law.
  r4 <- (kc[["k4"]] + 3 * kc[["k2"]]^2) / kc[["k2"]]^2
  r6 <- (kc[["k6"]] + 15 * kc[["k4"]] * kc[["k2"]] + 15 * kc[["k2"]]^3) / kc[["k2"]]^3
  mean_sq <- function(i, j) unname(var_S(i, j) / denominator(i, j))
  m4 <- function(i, j) r4 * mean_sq(i, j)^2
  m6 <- function(i, j) r6 * mean_sq(i, j)^3
  distinct <- distinct_values(X)
  two <- distinct == 2L
  tables <- table_laws(X, "tau_b", distinct)
  if (any(two)) {
    midranks <- spearman_law(X, m)
    spread <- colSums(sweep(X, 2L, colMeans(X))^2)
    scale2 <- function(i, j) {
      other <- ifelse(two[j], i, j)
      4 * spread[other] / (n * (N0 - ties[other, "t1"] / 2))
    }
    with_two <- function(i, j) rep_len(two[i] | two[j], max(length(i), length(j)))
    # The Sidak sum of the pairs with a two-valued column in C: a pair's
    # tail is the mid-ranks' at t / scale2, scale2 that of its column i
    # unless j is two-valued, then j.
    skipped_sidak <- function(t, g, native, threads = 1L) {
      if (tables$any) return(NULL)
      column_scale <- 4 * spread / (n * (N0 - ties[, "t1"] / 2))
      midranks$two_valued$sidak(t, g, midranks$native, threads, column_scale)
    }
    untied_m4 <- m4; untied_m6 <- m6
    m4 <- function(i, j) {
      out <- untied_m4(i, j); e <- with_two(i, j)
      if (any(e)) out[e] <- (scale2(i, j)^2 * midranks$m4(i, j))[e]
      out
    }
    m6 <- function(i, j) {
      out <- untied_m6(i, j); e <- with_two(i, j)
      if (any(e)) out[e] <- (scale2(i, j)^3 * midranks$m6(i, j))[e]
      out
    }
  }
  # With ties, the sums of the pairs' moments (sum_cumulants' loop over the
  # rows) are formed in C (tw_kendall_tie_sums) by the same operations, with
  # their bits, in O(p) memory, on the call's threads.
  tie_sums <- function(gap, threads)
    .Call(C_tw_kendall_tie_sums, matrix(as.double(ties), ncol = 3L),
          c(base, N0, 9 * n * (n - 1) * (n - 2), 2 * n * (n - 1), unname(r4), unname(r6)),
          as.integer(gap), as.integer(threads))
  kendall_native <- list(kind = "kendall", p = p, ties = unname(ties),
                         constants = c(base, N0, 9 * n * (n - 1) * (n - 2), 2 * n * (n - 1), unname(r4)))
  law <- list(n = n,
              mean_sq = mean_sq, m4 = m4, m6 = m6,
              identical_columns = !any(tied),
              # mean(mean_sq(i, j)) over the scanned pairs, in C with its bits.
              coefficient_variance = if (any(tied)) {
                .Call(C_tw_kendall_mean_square, kendall_native, as.integer(m))
              } else kc[["k2"]] / N0^2,
              floor = arrangement_floor(X, m))
  law$pair_sums <- if (!any(tied)) {
    N <- scanned_pairs(p, m); e <- kc[["k2"]] / N0^2
    function() c(m2 = N * e, m4 = N * r4 * e^2, m6 = N * r6 * e^3)
  } else NULL
  # The pairs with a two-valued column take the mid-ranks' moments: those
  # sums stay with sum_cumulants' loop over the rows.
  if (any(tied) && !any(two))
    law$tie_sums <- function(threads) tie_sums(max(m, 1L), threads)
  law$tail <- function(t, i, j) {
    out <- rank_tail(t, mean_sq(i, j), law$m4(i, j))
    t <- rep_len(t, length(out)); i <- rep_len(i, length(out)); j <- rep_len(j, length(out))
    exact <- !tied[i] & !tied[j]
    if (any(exact) && n <= kendall_exact_max_n) {
      table <- kendall_tail_table(n)
      # The nearest attainable score (S has the parity of N0).
      s <- round(sqrt(t[exact]) * N0)
      out[exact] <- table[pmin(N0, s) + 1L]
    }
    if (any(two)) {
      e <- two[i] | two[j]
      if (any(e)) out[e] <- midranks$tail(t[e] / scale2(i[e], j[e]), i[e], j[e])
    }
    if (tables$any) {
      e <- tables$exact(i, j)
      if (any(e)) {
        v <- tables$tail(t[e], i[e], j[e])
        out[e] <- ifelse(is.na(v), out[e], v)
      }
    }
    out
  }
  # The same tails in C (tw_pair_tails): Kendall's tie-corrected moments from
  # the same constants; the pairs with a two-valued column, and those of two
  # few-valued columns (table_laws), stay here.
  law$native <- c(kendall_native, list(skip = if (any(two | tables$few)) two | tables$few))
  if (any(two)) law$skipped_sidak <- skipped_sidak
  if (n <= kendall_exact_max_n) {
    law$native$untied <- !tied
    law$native$exact_tail <- function(t) {
      kendall_tail_table(n)[pmin(N0, round(sqrt(t) * N0)) + 1L]
    }
  }
  law
}

# ---- Exact laws of small and discrete samples ----------------------------------
#
# The fitted tails above are smooth in r^2 and vanish at r^2 = 1, while a
# permutation law is discrete: |rho| = 1 has probability 2/n! without ties,
# and two binary columns with one rare value each coincide with probability
# 1 / choose(n, k).  Three exact laws replace the fit where they apply: the
# law of untied Spearman coefficients for n <= spearman_exact_max_n, and, for
# a pair with a two-valued column, the law of the sum of a random k-subset of
# the other column's scores (every coefficient of such a pair is affine in
# that sum).  Elsewhere the tail of a pair at its own observed value is kept
# at or above the probability of the observed arrangement itself.

# Values of a discrete law and their probabilities: P(V >= t) for each t,
# with a relative tolerance for the rounding of the observed value.
discrete_upper <- function(values, prob, t) {
  o <- order(values)
  values <- values[o]
  upper <- rev(cumsum(rev(prob[o])))
  k <- findInterval(t * (1 - 1e-9) - 1e-12, values) + 1L
  out <- numeric(length(t))
  inside <- k <= length(values)
  out[inside] <- upper[k[inside]]
  pmin(1, out)
}

spearman_exact_max_n <- 12L

# The law of rho^2 for untied ranks: T = sum_k k pi(k) counted over all
# permutations, placing the values one position at a time; the permutations
# that put the set of values `mask` in the first positions are counted by
# their partial sums (2^n subsets, n^3 / 3 sums each).  S = sum d^2 = 2
# sum k^2 - 2T.  Cached per n.
spearman_exact_law <- local({
  cache <- list()
  function(n) {
    key <- as.character(n)
    if (is.null(cache[[key]])) {
      top <- as.integer(sum(seq_len(n)^2))
      masks <- 2L^n
      bits <- 2L^(seq_len(n) - 1L)
      placed <- vapply(0:(masks - 1L), function(mask) sum(bitwAnd(mask, bits) > 0L), 0L)
      count <- matrix(0, top + 1L, masks)
      count[1L, 1L] <- 1
      for (mask in 0:(masks - 2L)) {
        from <- count[, mask + 1L]
        position <- placed[mask + 1L] + 1L
        for (v in which(bitwAnd(mask, bits) == 0L)) {
          shift <- position * v
          to <- mask + bits[v] + 1L
          rows <- (shift + 1L):(top + 1L)
          count[rows, to] <- count[rows, to] + from[seq_len(top + 1L - shift)]
        }
      }
      T <- 0:top
      reached <- count[, masks] > 0
      rho <- 1 - 6 * (2 * top - 2 * T[reached]) / (n * (n^2 - 1))
      cache[[key]] <<- list(r2 = rho^2, prob = count[reached, masks] / factorial(n))
    }
    cache[[key]]
  }
})

# A column's scores on a grid of whole numbers, (x - min x) / unit, when it
# has one (two-valued columns as 0/1, mid-ranks in halves, counts), the grid
# no longer than 4n; NULL otherwise.
whole_number_grid <- function(x) {
  values <- unique(x)
  if (length(values) == 2L) return(list(w = as.numeric(x == max(values)), unit = diff(range(values))))
  d <- x - min(x)
  for (unit in c(1, 0.5)) {
    w <- d / unit
    if (all(abs(w - round(w)) <= 1e-9 * max(1, w)) && max(w) <= 4 * length(x))
      return(list(w = round(w), unit = unit))
  }
  NULL
}

# The law of the sum of a uniformly random k-subset of the whole numbers w:
# count[j + 1, s + 1] ways to choose j of the first elements with sum s
# (a 0/1 knapsack), the smaller of the subset and its complement counted.
# NULL beyond `budget` cells of work.
subset_sum_law <- function(w, k, budget = 5e7) {
  n <- length(w)
  total <- sum(w)
  complement <- k > n - k
  j_max <- if (complement) n - k else k
  width <- j_max * max(w) + 1
  if ((j_max + 1) * width * n > budget) return(NULL)
  count <- matrix(0, j_max + 1L, width)
  count[1L, 1L] <- 1
  if (j_max > 0L) for (value in w) {
    cols <- seq_len(width - value)
    count[-1L, value + cols] <- count[-1L, value + cols] +
      count[-(j_max + 1L), cols, drop = FALSE]
  }
  s <- seq_len(width) - 1
  ways <- count[j_max + 1L, ]
  reached <- ways > 0
  sums <- s[reached]
  if (complement) sums <- total - sums
  list(sum = sums, prob = ways[reached] / sum(ways[reached]))
}

# Exact tails of the pairs with a two-valued column, for the coefficient
# whose scores are the columns of S (values for Pearson, mid-ranks for the
# rank coefficients): P(r^2 >= t) from the law of the other column's sum over
# the rows where the two-valued one takes its larger value,
#   r = (sum - k mean(b)) / sqrt(k (n - k) / n * sum((b - mean(b))^2)).
# `scale2(i, j)` multiplies r^2 (Kendall's tau-b of such a pair is a fixed
# multiple of the mid-ranks' correlation).  exact(i, j) says which pairs it
# covers; tail(t, i, j) gives their tails (NA elsewhere, and where a law is
# beyond its budget).  The laws are cached per (k, other column), and per
# (k, k') for two two-valued columns.  Pairs of two few-valued columns (3 to
# table_max_levels values each) take the law of their contingency table
# (table_laws); `two` flags the columns of both kinds.
two_valued_laws <- function(S, distinct = NULL) {
  n <- nrow(S)
  if (is.null(distinct)) distinct <- distinct_values(S)
  two <- distinct == 2L
  tables <- table_laws(S, "correlation", distinct)
  # Without a two-valued column no grid is used, and no law of a pair; with
  # one, the grids only where these tails are computed here (sidak computes
  # its own).
  delayedAssign("grids", if (any(two)) lapply(seq_len(ncol(S)), function(v) whole_number_grid(S[, v]))
                         else vector("list", ncol(S)))
  # Untied ranks are 1..n in some order: one law per k serves them all.
  delayedAssign("untied", if (any(two)) distinct == n & vapply(grids, function(g)
    !is.null(g) && g$unit == 1 && max(g$w) == n - 1, NA))
  laws <- new.env(parent = emptyenv())
  law_of_pair <- function(a, b) {
    k <- sum(S[, a] == max(S[, a]))
    key <- if (two[b]) paste("two", k, sum(grids[[b]]$w))
           else if (untied[b]) paste("untied", k) else paste(k, b)
    if (is.null(laws[[key]])) {
      g <- grids[[b]]
      law <- subset_sum_law(g$w, k)
      laws[[key]] <- if (is.null(law)) FALSE else {
        y <- g$w
        r <- (law$sum - k * mean(y)) / sqrt(k * (n - k) / n * sum((y - mean(y))^2))
        list(r2 = r^2, prob = law$prob)
      }
    }
    laws[[key]]
  }
  which_two <- function(i, j) ifelse(two[i], i, ifelse(two[j], j, NA_integer_))
  list(any = any(two) || tables$any, two = two | tables$few,
       # The Sidak sum over the scanned pairs (i - j >= g) with a flagged
       # column, sum(log1p(-tail)) in the order of pairs_touching, in C with
       # the same bits, given the score law's native description; NULL where
       # C leaves it here (pairs of two few-valued columns).  `scale`: each
       # pair's tail at t / scale[c] (tau-b, kendall_law's scale2 of column c).
       sidak = function(t, g, native, threads = 1L, scale = NULL) {
         if (tables$any || !any(two) || !is.double(S)) return(NULL)
         .Call(C_tw_two_valued_sidak, S, as.integer(distinct), two, as.double(t), native, as.integer(g),
               if (!is.null(scale)) as.double(scale), as.integer(threads))
       },
       exact = function(i, j) {
         a <- which_two(i, j)
         out <- !is.na(a)
         b <- ifelse(out & a == i, j, i)
         out[out] <- !vapply(b[out], function(v) is.null(grids[[v]]), NA)
         out | tables$exact(i, j)
       },
       tail = function(t, i, j) {
         t <- rep_len(t, length(i))
         a <- which_two(i, j); b <- ifelse(a == i, j, i)
         out <- vapply(seq_along(i), function(k) {
           if (is.na(a[k])) return(NA_real_)
           law <- law_of_pair(a[k], b[k])
           if (isFALSE(law)) NA_real_ else discrete_upper(law$r2, law$prob, t[k])
         }, 0)
         few <- tables$exact(i, j)
         if (any(few)) out[few] <- tables$tail(t[few], i[few], j[few])
         out
       })
}

# Pairs of columns with few distinct values, k and l (3 to table_max_levels
# each): permuting one column permutes the rows of the k x l table of their
# values, so the pair's law is that of a table with the observed margins, of
# probability prod(r!) prod(c!) / (n! prod(N!)) (the multivariate
# hypergeometric law), and each coefficient is a function of the table:
# Pearson's and Spearman's of sum N_ab x_a y_b (values, or mid-ranks), tau-b
# of the score S = concordant - discordant observation pairs.  The tables are
# enumerated (contingency_law) up to table_budget partial tables; beyond it,
# above table_max_n observations (where the tables are many, their atoms small
# and each law takes milliseconds in R) and for more than table_max_pairs such
# pairs, the fitted tail stays.  statistic:
# "correlation" (the columns' scores as given) or "tau_b".  exact(i, j) says
# which pairs are covered, tail(t, i, j) gives P(coefficient^2 >= t) (NA
# beyond the budget); laws are cached per pair of margins.
table_max_levels <- 12L
table_budget <- 2e4
table_max_pairs <- 300L
table_max_n <- 60L

table_laws <- function(S, statistic = c("correlation", "tau_b"), distinct = distinct_values(S)) {
  statistic <- match.arg(statistic)
  few <- distinct >= 3L & distinct <= table_max_levels
  if (sum(few) < 2L || choose(sum(few), 2) > table_max_pairs || nrow(S) > table_max_n)
    few[] <- FALSE
  margins <- vector("list", ncol(S))
  for (v in which(few)) {
    values <- sort(unique(S[, v]))
    margins[[v]] <- list(values = values, counts = tabulate(match(S[, v], values), length(values)))
  }
  signature <- character(ncol(S))
  signature[few] <- vapply(which(few), function(v)
    paste(c(format(margins[[v]]$values, digits = 17), margins[[v]]$counts), collapse = " "), "")
  laws <- new.env(parent = emptyenv())
  list(any = any(few), few = few,
       exact = function(i, j) rep_len(few[i] & few[j], max(length(i), length(j))),
       tail = function(t, i, j) {
         t <- rep_len(t, length(i))
         vapply(seq_along(i), function(k) {
           key <- paste(signature[i[k]], "|", signature[j[k]])
           if (is.null(laws[[key]])) {
             a <- margins[[i[k]]]; b <- margins[[j[k]]]
             law <- contingency_law(a$values, a$counts, b$values, b$counts, statistic)
             laws[[key]] <- if (is.null(law)) FALSE else law
           }
           law <- laws[[key]]
           if (isFALSE(law)) NA_real_ else discrete_upper(law$r2, law$prob, t[k])
         }, 0)
       })
}

# The law of a coefficient over the tables with row values x (ascending) and
# counts r, column values y (ascending) and counts cc: list(r2, prob), or
# NULL beyond `budget` partial tables.  The rows are filled one at a time;
# each partial table is the column totals it has used, the coefficient's part
# accumulated so far and its log weight -sum(lfactorial(N)), and partial
# tables with the same totals and the same part are merged (their weights
# summed), as in a network algorithm.  Row a adds x_a sum_b N_ab y_b to
# sum N x y, and to Kendall's score sum_b N_ab (used below b - used above b),
# the rows before it having smaller values.
contingency_law <- function(x, r, y, cc, statistic = c("correlation", "tau_b"),
                            budget = table_budget) {
  statistic <- match.arg(statistic)
  if (length(cc) > length(r)) {
    # Fewer columns than rows: fewer ways to fill each row.
    swap <- list(x, r); x <- y; r <- cc; y <- swap[[1L]]; cc <- swap[[2L]]
  }
  n <- sum(r); l <- length(cc)
  log_factorial <- lfactorial(0:n)
  radix <- cumprod(c(1, cc + 1))[seq_len(l)]
  concordance <- sign(outer(seq_len(l), seq_len(l), function(u, b) b - u))
  used <- matrix(0, 1L, l)
  part <- 0
  log_weight <- 0
  for (a in seq_along(r)) {
    if (a < length(r)) {
      fill <- bounded_compositions(r[a], pmin(cc, r[a]), 20 * budget)
      if (is.null(fill) || as.double(nrow(used)) * nrow(fill) > 20 * budget) return(NULL)
      room <- sweep(-used, 2L, cc, "+")
      fits <- matrix(TRUE, nrow(used), nrow(fill))
      for (b in seq_len(l)) fits <- fits & outer(room[, b], fill[, b], ">=")
      pairs <- which(fits, arr.ind = TRUE)
      if (nrow(pairs) > budget) return(NULL)
      from <- pairs[, 1L]; N <- fill[pairs[, 2L], , drop = FALSE]
    } else {
      from <- seq_len(nrow(used)); N <- sweep(-used, 2L, cc, "+")
    }
    U <- used[from, , drop = FALSE]
    part <- part[from] + if (statistic == "correlation") x[a] * drop(N %*% y)
                         else rowSums(N * (U %*% concordance))
    log_weight <- log_weight[from] - rowSums(matrix(log_factorial[N + 1], nrow(N)))
    used <- U + N
    code <- drop(used %*% radix)
    o <- order(code, part)
    code <- code[o]; part <- part[o]; log_weight <- log_weight[o]
    k <- length(code)
    new <- c(TRUE, code[-1L] != code[-k] |
                     abs(part[-1L] - part[-k]) > 1e-9 * pmax(1, abs(part[-1L])))
    shift <- max(log_weight)
    log_weight <- log(rowsum(exp(log_weight - shift), cumsum(new), reorder = FALSE)[, 1L]) + shift
    part <- part[new]; used <- used[o[new], , drop = FALSE]
  }
  prob <- exp(log_weight + sum(lfactorial(r)) + sum(lfactorial(cc)) - lfactorial(n))
  value <- if (statistic == "correlation") {
    xbar <- sum(r * x) / n; ybar <- sum(cc * y) / n
    (part - n * xbar * ybar) / sqrt(sum(r * (x - xbar)^2) * sum(cc * (y - ybar)^2))
  } else {
    N0 <- n * (n - 1) / 2
    part / sqrt((N0 - sum(r * (r - 1)) / 2) * (N0 - sum(cc * (cc - 1)) / 2))
  }
  list(r2 = value^2, prob = prob / sum(prob))
}

# Every way to write `total` as l whole parts, part b at most caps[b]: one
# row each (NULL when a step would hold more than `limit`).
bounded_compositions <- function(total, caps, limit = 1e6) {
  out <- matrix(0, 1L, 0L); rest <- total
  for (b in seq_along(caps)) {
    if (b == length(caps)) {
      keep <- rest <= caps[b]
      out <- cbind(out[keep, , drop = FALSE], rest[keep])
      break
    }
    times <- pmin(caps[b], rest) + 1
    if (sum(times) > limit) return(NULL)
    rows <- rep(seq_len(nrow(out)), times)
    take <- sequence(times) - 1
    out <- cbind(out[rows, , drop = FALSE], take)
    rest <- rest[rows] - take
  }
  if (!nrow(out)) return(NULL)
  unname(out)
}

# The probability of a pair's observed arrangement under the permutations:
# the permutations of column j that leave its values where they are,
# prod over its tie groups of t!, among n! (or those of column i, the
# larger).  A floor for the tail of each pair at its own value; `tie_log`
# holds sum(lfactorial(t)) per column (tie_log_factorials).
arrangement_probability <- function(tie_log, i, j, n) {
  exp(pmax(tie_log[i], tie_log[j]) - lfactorial(n))
}

tie_log_factorials <- function(X) {
  summary <- column_summary(X)
  if (!is.null(summary) && !anyNA(summary$distinct))
    return(stats::setNames(summary$tie_log, colnames(X)))
  # An untied column's sum is of zeros: 0.
  out <- stats::setNames(numeric(ncol(X)), colnames(X))
  tied <- distinct_values(X) < nrow(X)
  out[tied] <- apply(X[, tied, drop = FALSE], 2L, function(x) sum(lfactorial(rle(sort(x))$lengths)))
  out
}

# The smallest arrangement probability over the scanned pairs (i - j >= m):
# a floor for the p-value of a maximum, whichever pair attains it.
arrangement_floor <- function(X, m, tie_log = NULL) {
  L <- if (is.null(tie_log)) tie_log_factorials(X) else tie_log
  p <- length(L); g <- max(m, 1L)
  if (g >= p) return(0)
  lowest <- cummin(L)[seq_len(p - g)]
  exp(min(pmax(L[(g + 1L):p], lowest)) - lfactorial(nrow(X)))
}

# ---- The sum of squared coefficients --------------------------------------------
#
# Under the null the squares of distinct pairs are uncorrelated (pairs that
# share a column are independent under permutations), so the mean and variance
# of the sum are the sums of the pairs' exact moments.  Its third cumulant adds
# to the pairs' own the triangles {(i,j), (i,k), (j,k)}: for independent
# uniform directions in R^d (normal data, d = n - 1),
# E[(r_ij^2 - mu)(r_ik^2 - mu)(r_jk^2 - mu)] = 4(d - 1) / (d^3 (d + 2)^2), used
# for every coefficient after scaling to its null variance.  With m > 1 the
# pairs (i, j) and (i + a, j + b), |a|, |b| < m, share dependent neighbours:
# Cov(r_P^2, r_Q^2) ~ 2 sigma^4 (R_{i,i+a} R_{j,j+b})^2, sigma^2 the
# coefficient's null variance and R the neighbours' sample correlations
# (a plug-in for the first-order covariance of Pearson-type statistics; Schott,
# 2005, and Bao, Hu, Pan and Zhou, 2017, for its form under banded dependence).
#
# The p-value matches a shifted gamma law (Pearson type III) to the three
# cumulants, which reduces to the normal limit as the skewness vanishes.

sum_cumulants <- function(law, p, m, neighbours = NULL) {
  n <- law$n
  N <- scanned_pairs(p, m)
  if (!is.null(law$pair_sums)) {
    # Every pair has the same mean square mu.
    sums <- law$pair_sums()
    mu <- sums[["m2"]] / N
    mean <- sums[["m2"]]
    variance <- sums[["m4"]] - N * mu^2
    third <- sums[["m6"]] - 3 * mu * sums[["m4"]] + 2 * N * mu^3
  } else if (!is.null(law$tie_sums)) {
    # The loop below, in C.
    sums <- law$tie_sums(law_threads(law))
    mean <- sums[[1L]]; variance <- sums[[2L]]; third <- sums[[3L]]
  } else {
    mean <- 0; variance <- 0; third <- 0
    g <- max(m, 1L)
    for (i in seq.int(g + 1L, length.out = max(0L, p - g))) {
      j <- seq_len(i - g); ii <- rep(i, length(j))
      mu <- law$mean_sq(ii, j); m4 <- law$m4(ii, j); m6 <- law$m6(ii, j)
      mean <- mean + sum(mu)
      variance <- variance + sum(m4 - mu^2)
      third <- third + sum(m6 - 3 * mu * m4 + 2 * mu^3)
    }
  }
  sigma2 <- law$coefficient_variance
  d <- n - 1
  triangles <- choose(max(0, p - 2 * max(m, 1L) + 2), 3)
  third <- third + 6 * triangles * 4 * (d - 1) / (d^3 * (d + 2)^2) * (sigma2 * d)^3
  if (!is.null(neighbours)) variance <- variance + 2 * sigma2^2 * neighbours
  c(mean = mean, variance = variance, third = third, pairs = N)
}

# Sum over the scanned pairs P = (i, j) and Q = (i + a, j + b) != P, both
# scanned, of R2[i, a] R2[j, b], where R2[i, a] is the squared correlation of
# columns i and i + a (0 outside 1..p); `R2` has columns a = -(m-1)..(m-1).
neighbour_sum <- function(R2, m) {
  offsets <- seq.int(-(m - 1L), m - 1L)
  total <- 0
  for (ai in seq_along(offsets)) for (bi in seq_along(offsets)) {
    a <- offsets[ai]; b <- offsets[bi]
    if (a == 0L && b == 0L) next
    # Q scanned: (i + a) - (j + b) >= m, i.e. i - j >= m - a + b.
    total <- total + band_pairs_sum(R2[, ai], R2[, bi], max(m, m - a + b))
  }
  total
}

# Squared correlations of each column with its neighbours at offsets
# -(m-1)..(m-1) (1 at offset 0, 0 beyond the edges): a p x (2m - 1) matrix.
# The square of a sample correlation overstates rho^2 by about (1 - rho^2) /
# (n - 2), which at n = 30 inflates the plug-in variance by a tenth and more;
# the adjusted square r^2 - (1 - r^2) / (n - 2) is unbiased at rho = 0 and
# nearly so elsewhere, and the neighbours of distinct columns are independent,
# so the products are nearly unbiased too.
neighbour_correlations <- function(S, m, square = TRUE) {
  p <- ncol(S)
  offsets <- seq.int(-(m - 1L), m - 1L)
  out <- matrix(0, p, length(offsets))
  for (k in seq_along(offsets)) {
    a <- offsets[k]
    if (a == 0L) { out[, k] <- 1; next }
    i <- seq_len(p); partner <- i + a
    ok <- partner >= 1L & partner <= p
    out[ok, k] <- vapply(which(ok), function(v) stats::cor(S[, v], S[, v + a]), 0)
  }
  if (!square) return(out)
  n <- nrow(S)
  adjusted <- out^2 - (1 - out^2) / (n - 2)
  adjusted[, m] <- 1
  adjusted[out == 0] <- 0
  adjusted
}

# Upper tail of a law with the given mean, variance and third cumulant: a
# shifted gamma matched to the three, or the normal when the skewness is
# (numerically) zero or negative.
pearson3_upper <- function(x, cumulants) {
  v <- cumulants[["variance"]]
  gamma_upper((x - cumulants[["mean"]]) / sqrt(v), cumulants[["third"]] / v^1.5)
}

# ---- The maximum of squared coefficients ----------------------------------------
#
# P(max >= t) = 1 - prod_P (1 - P(r_P^2 >= t)), exact for independent pairs
# and the Sidak combination otherwise (pairs are pairwise independent under
# the null); never below the law's floor, since the pair that attains the
# maximum has at least the probability of its own arrangement.
max_p_value <- function(law, t, p, m) {
  N <- scanned_pairs(p, m)
  floor <- if (is.null(law$floor)) 0 else law$floor
  if (isTRUE(law$identical_columns)) {
    q <- law$tail(t, 1L, 1L)
    return(max(floor, -expm1(N * log1p(-q))))
  }
  if (!is.null(law$native)) {
    g <- max(m, 1L)
    native <- law$native
    if (!is.null(native$untied)) native$untied_tail <- as.double(native$exact_tail(t))
    # The classes of alike columns, for tw_pair_tails' table of their tails,
    # which it takes only for classes^2 <= N / 8: the distinct values of one
    # column of the key, fewer than its classes, can rule that out first.
    key <- cbind(native$U, native$ties, native$skip, native$untied)
    if (length(unique(key[, 1L]))^2 <= N / 8) native <- c(native, column_classes(key))
    # Score laws: the column of U holding each column's fourth power sum (the
    # monomial of the partition (4)), of which every factor is affine.
    if (native$kind == "score") native$coordinate <- fourth_power_factor()
    total <- .Call(C_tw_pair_tails, as.double(t), native, g, NULL, NULL, law_threads(law))
    if (!is.null(native$skip)) {
      skipped <- if (!is.null(law$skipped_sidak)) law$skipped_sidak(t, g, law$native, law_threads(law))
      if (is.null(skipped)) {
        left <- pairs_touching(native$skip, p, g)
        skipped <- sum(log1p(-law$tail(t, left$i, left$j)))
      }
      total <- total + skipped
    }
    return(max(floor, -expm1(total)))
  }
  total <- 0
  for (i in seq.int(max(m, 1L) + 1L, length.out = max(0L, p - max(m, 1L)))) {
    j <- seq_len(i - max(m, 1L))
    total <- total + sum(log1p(-law$tail(t, rep(i, length(j)), j)))
  }
  max(floor, -expm1(total))
}

# The tail of each pair (i[k], j[k]) at its own t[k]: in C where the law has
# a fitted tail there, the exact discrete laws (the pairs C leaves as NaN)
# here.
pair_tails <- function(law, t, i, j) {
  if (is.null(law$native)) return(law$tail(t, i, j))
  native <- law$native
  if (!is.null(native$untied)) {
    # Untied tau-b pairs take Kendall's exact law in C; untied Spearman pairs
    # are computed here.
    native$untied_tail <- NA_real_
    if (native$kind == "kendall") native$exact_table <- kendall_tail_table(law$n)
  }
  out <- .Call(C_tw_pair_tails, as.double(t), native, 1L, as.integer(i), as.integer(j),
               law_threads(law))
  redo <- is.na(out)
  if (any(redo)) out[redo] <- law$tail(t[redo], i[redo], j[redo])
  out
}

# Classes of the columns whose rows of `key` are equal, bit for bit: each
# column's class (0-based) and a representative column of each class
# (0-based), for tw_pair_tails' table of tails.
column_classes <- function(key) {
  key <- as.matrix(key)
  p <- nrow(key)
  if (p == 0L) return(list(class = integer(), representative = integer()))
  storage.mode(key) <- "double"
  o <- do.call(order, unname(as.data.frame(key)))
  sorted <- key[o, , drop = FALSE]
  change <- sorted[-1L, , drop = FALSE] != sorted[-p, , drop = FALSE]
  new <- c(TRUE, rowSums(is.na(change) | change) > 0)
  class <- integer(p)
  class[o] <- cumsum(new) - 1L
  list(class = class, representative = o[new] - 1L)
}

law_threads <- function(law) if (is.null(law$threads)) default_threads() else law$threads

# The scanned pairs (i - j >= g) with a column flagged in `flags`, in row order.
pairs_touching <- function(flags, p, g) {
  cols <- which(flags)
  i <- c(rep(cols, pmax(0L, cols - g)),
         unlist(lapply(cols, function(c) seq.int(c + g, length.out = max(0L, p - c - g + 1L)))))
  j <- c(sequence(pmax(0L, cols - g)), rep(cols, pmax(0L, p - cols - g + 1L)))
  keep <- !duplicated(i * (p + 1) + j)
  i <- i[keep]; j <- j[keep]
  o <- order(i, j)
  list(i = i[o], j = j[o])
}

# ---- The unbiased distance covariance of one pair ---------------------------------
#
# For a column x let A be its U-centred distance matrix (zero diagonal, every
# row summing to zero).  n(n - 3) times the unbiased estimate of a pair is
# S = sum_{k != l} A_kl B_kl, and under a uniform permutation pi of the second
# column, S = sum_{k != l} A_kl B_pi(k)pi(l).  Expanding E S^q over the patterns
# in which the q ordered index pairs share indices, each pattern contributes
# I(A) I(B) / (n)_v, where v is its number of distinct indices and I(A) sums
# the product of A's entries over the distinct indices.  The zero row sums
# reduce every such sum to Q = tr(A^2), T = sum_kl A_kl^3 and t = tr(A^3):
#   E S   = 0,
#   E S^2 = 2 Qa Qb / (n (n - 3)),
#   E S^3 = c_TT Ta Tb + c_tt ta tb + c_Tt (Ta tb + ta Tb),
# with the coefficients below, from the eight patterns of three index pairs
# (triple pair, triangle, path, star, a doubled pair with a pair at one end
# or apart, a path of two with a pair apart, three pairs apart).  Both are
# exact for the permutation law given the two columns (checked by
# enumerating every permutation at n = 6 and 7).
distance_third_coefficients <- function(n) {
  f <- function(j) prod(n - seq_len(j) + 1)
  c(TT = 4 / f(2) + 24 / f(3) + 80 / f(4) + 192 / f(5) + 256 / f(6),
    tt = 8 / f(3) + 24 / f(4) + 48 / f(5) + 64 / f(6),
    Tt = -24 / f(4) - 96 / f(5) - 128 / f(6))
}

# Q, T and t of every column's U-centred distance matrix, from C on `threads`
# threads (NULL: default_threads()), one column at a time in O(n^2) time and
# O(n) memory, streaming over the rows of its distance matrix (the reduction
# of tr(A^3) to the sorted values and 2 x 2 matrices is described in
# src/r/r_distance_moments.cpp).  A column whose U-centred matrix vanishes
# (one value apart from all the others, which are equal; or two values
# placed symmetrically about them) has Q at rounding noise, and gets zeros.
# On a column of more than 1000 observations with far outlying values t is
# NaN where its rounding could exceed 1e-3 of Q^1.5 (summing it from A's
# entries would take O(n^3) time there).
distance_moments <- function(X, threads = NULL) {
  if (is.null(threads)) threads <- default_threads()
  storage.mode(X) <- "double"
  out <- .Call(C_tw_distance_moments, X, as.integer(threads))
  dimnames(out) <- list(NULL, c("Q", "T", "t"))
  out
}

# The columns whose U-centred distance matrix vanishes, from their distance
# variances dvar = Q / (n (n - 3)): rounding noise against the squared mean
# distance (the same test as distance_moments').
vanishing_distances <- function(X, dvar) {
  n <- nrow(X)
  mean_distance <- vapply(seq_len(ncol(X)), function(v) {
    s <- sort(X[, v])
    2 * sum((2 * seq_len(n) - n - 1) * s) / n^2
  }, 0)
  !(dvar > 1e-14 * mean_distance^2)
}

# The fourth moment of S expands in the same way over the patterns of four
# index pairs.  Reduced by inclusion and exclusion over the coincidences of
# their indices, every pattern's sum I(A) is a combination of five sums that
# survive the zero row sums (a vertex met by a single pair sums to zero):
#   Y = tr(A^4)                      four pairs in a cycle,
#   F = sum_kl A_kl^4                four pairs on one pair of indices,
#   W = sum_kl A_kl^2 (A^2)_kl       a triangle with one side doubled,
#   R = sum_k (sum_l A_kl^2)^2       two doubled pairs sharing an index,
#   Q^2                              two doubled pairs apart,
# so E S^4 = sum_v a' K_v b / (n)_v over the patterns' numbers v = 2..8 of
# distinct indices (terms with v > n have no pattern), a and b the five sums
# of the two columns.  The table below holds the upper triangles of the
# symmetric K_v, rows v = 2..8, from enumerating the set partitions of the
# eight indices that keep k_i != l_i, and the inclusion and exclusion over
# the coincidences of each pattern's distinct indices.  Nothing
# is dropped: the moment is exact for the permutation law (checked against
# every permutation at n = 6 and 7).  The returned matrix gives the fourth
# cumulant, E S^4 - 3 (E S^2)^2, as a' K b.
distance_fourth_coefficients <- function(n) {
  table <- rbind(
    c(0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0),
    c(0, 0, 0, 0, 0, 112, 0, -48, 0, 96, 0, 0, 48, 0, 0),
    c(48, 48, 0, -96, 0, 832, -288, -576, 24, 1056, 192, 0, 672, -48, 12),
    c(192, 384, -576, -576, 0, 4416, -3840, -3744, 192, 6528, 3456, -96, 4176, -288, 48),
    c(576, 2496, -3840, -2784, 96, 18624, -22656, -17760, 864, 31104, 22080, -768, 18480,
      -1008, 96),
    c(1536, 9216, -12288, -9216, 384, 55296, -73728, -55296, 2304, 98304, 73728, -3072,
      55296, -2304, 96),
    c(2304, 13824, -18432, -13824, 576, 82944, -110592, -82944, 3456, 147456, 110592,
      -4608, 82944, -3456, 144))
  f <- function(j) prod(n - seq_len(j) + 1)
  upper <- which(upper.tri(diag(5L), diag = TRUE), arr.ind = TRUE)
  upper <- upper[order(upper[, 1L], upper[, 2L]), , drop = FALSE]
  K <- matrix(0, 5L, 5L, dimnames = list(c("Y", "F", "W", "R", "QQ"), c("Y", "F", "W", "R", "QQ")))
  for (v in seq.int(2L, min(8L, n))) {
    K[upper] <- K[upper] + table[v - 1L, ] / f(v)
  }
  K[lower.tri(K)] <- t(K)[lower.tri(K)]
  K["QQ", "QQ"] <- K["QQ", "QQ"] - 12 / (n * (n - 3))^2
  K
}

# Y, F, W and R of every column's U-centred distance matrix (Q^2 comes from
# distance_moments), and t = tr(A^3) summed from A (the exact value of
# distance_moments' t, which a column with far outlying values can leave
# NaN), from C on `threads` threads (NULL: default_threads()),
# one column at a time in O(n^3) time (the upper triangle of A^2) and
# n^2 + n doubles per thread; 0 for the columns whose U-centred matrix
# vanishes (Q = 0 in `moments`).  The scratch is checked first: fewer
# threads where all of them would not fit (a column's sums do not depend on
# the thread count), and a refusal with the figure where one would not.
distance_fourth_moments <- function(X, moments, threads = NULL) {
  if (is.null(threads)) threads <- default_threads()
  n <- as.double(nrow(X))
  per_thread <- 8 * (n^2 + n)
  available <- available_memory()
  if (ncol(X) > 0L && !is.na(available) && threads * per_thread > available) {
    if (per_thread > available)
      stop(sprintf(paste("the distance correlation's null law at n = %s needs %s of",
                         "working memory per thread (the n x n U-centred distance matrix),",
                         "more than the %s available (options(tarnwick.memory_limit = Inf)",
                         "lets the call try anyway)"),
                   format(n, big.mark = ",", scientific = FALSE), bytes_phrase(per_thread),
                   bytes_phrase(available)), call. = FALSE)
    threads <- max(1L, as.integer(floor(available / per_thread)))
  }
  storage.mode(X) <- "double"
  out <- .Call(C_tw_distance_fourth_moments, X, as.double(moments[, "Q"]), as.integer(threads))
  dimnames(out) <- list(NULL, c("Y", "F", "W", "R", "t"))
  out
}

# Variance and third cumulant of the unbiased distance covariance of the
# pairs (i, j), from the rows of `moments` (distance_moments), and its fourth
# cumulant where `fourth` holds the columns' distance_fourth_moments.
distance_pair_cumulants <- function(moments, i, j, n, fourth = NULL) {
  scale <- n * (n - 3)
  k <- distance_third_coefficients(n)
  a <- moments[i, , drop = FALSE]; b <- moments[j, , drop = FALSE]
  out <- list(variance = 2 * a[, "Q"] * b[, "Q"] / scale^3,
              third = (k[["TT"]] * a[, "T"] * b[, "T"] + k[["tt"]] * a[, "t"] * b[, "t"] +
                         k[["Tt"]] * (a[, "T"] * b[, "t"] + a[, "t"] * b[, "T"])) / scale^3)
  if (!is.null(fourth)) {
    # a' K b with a' K formed once per column.
    five <- cbind(fourth[, c("Y", "F", "W", "R"), drop = FALSE], QQ = moments[, "Q"]^2)
    left <- five %*% distance_fourth_coefficients(n)
    out$fourth <- rowSums(left[i, , drop = FALSE] * five[j, , drop = FALSE]) / scale^4
  }
  out
}

# Upper tail at z of the standardised shifted gamma law with skewness `skew`
# (vectorised; the normal tail where the skewness is zero or negative).
# Gamma(shape, scale) standardised is (G - shape) / sqrt(shape).
gamma_upper <- function(z, skew) {
  out <- stats::pnorm(z, lower.tail = FALSE)
  use <- is.finite(skew) & skew >= 1e-6
  shape <- 4 / skew[use]^2
  out[use] <- stats::pgamma(shape + z[use] * sqrt(shape), shape, lower.tail = FALSE)
  out
}

# Upper tail at z of the standardised Pearson law with skewness `skew` and
# excess kurtosis `kurtosis` (vectorised).  Between the gamma line (kurtosis
# 1.5 skew^2) and the inverse-gamma line the law is of type VI: a shifted,
# scaled beta prime, whose tail is a beta tail and decreases in z.  The
# unbiased distance covariance lies there (about 1.55 to 1.85 skew^2 for
# univariate columns); its tail is heavier than the gamma law of its first
# three cumulants, which put up to 1.3 times the level of p-values below
# 1e-3 and 1.7 times below 1e-4 (VALIDATION.md).  The type VI tail is
# polynomial, heavier than the permutation law's far out: 0.65 to 0.93 times
# the level below 1e-4.  At or below the gamma line the tail is gamma_upper's (the
# type I law there has a bounded upper end); above the inverse-gamma line
# (type IV, whose tail has no closed form) it is the inverse gamma's of the
# same skewness, the limit of the type VI laws of that skewness.
pearson_upper <- function(z, skew, kurtosis) {
  out <- rep(NA_real_, length(z))
  b1 <- skew^2; b2 <- kurtosis + 3
  # The Pearson system of the standardised law: f'/f = -(z + c1) / (c0 + c1 z + c2 z^2).
  A <- 10 * b2 - 12 * b1 - 18
  c0 <- (4 * b2 - 3 * b1) / A; c1 <- skew * (b2 + 3) / A; c2 <- (2 * b2 - 3 * b1 - 6) / A
  disc <- c1^2 - 4 * c0 * c2
  # Above the gamma line 2 b2 - 3 b1 - 6 > 0, and then A > 0 and c2 > 0.
  heavier <- is.finite(disc) & is.finite(skew) & skew >= 1e-6 &
    kurtosis > 1.5 * b1 * (1 + 1e-9)
  six <- heavier & disc > 0
  if (any(six)) {
    # Two negative roots lo < hi; the law lives above hi, with density
    # (z - hi)^m_hi (z - lo)^m_lo, so (z - hi) / (hi - lo) is beta prime
    # (m_hi + 1, -m_hi - m_lo - 1) and 1 / (1 + that) is Beta(b, a).
    root <- sqrt(disc[six]); C1 <- c1[six]; C2 <- c2[six]
    hi <- (-C1 + root) / (2 * C2); lo <- (-C1 - root) / (2 * C2)
    m_hi <- -(hi + C1) / (C2 * (hi - lo)); m_lo <- (lo + C1) / (C2 * (hi - lo))
    a <- m_hi + 1; b <- -m_hi - m_lo - 1
    y <- pmax(0, (z[six] - hi) / (hi - lo))
    # Rounding at the gamma line's edge can leave no law; gamma_upper's tail stays.
    fitted <- is.finite(a) & is.finite(b) & a > 0 & b > 0
    out[which(six)[fitted]] <- stats::pbeta(1 / (1 + y[fitted]), b[fitted], a[fitted])
  }
  five <- heavier & !six
  if (any(five)) {
    # The inverse gamma law 1/G, G ~ Gamma(shape), has skewness
    # 4 sqrt(shape - 2) / (shape - 3); the root above 3 of that for `skew`.
    s2 <- b1[five]
    shape <- (3 * s2 + 8 + 4 * sqrt(s2 + 4)) / s2
    mean <- 1 / (shape - 1); sd <- mean / sqrt(shape - 2)
    at <- mean + z[five] * sd
    out[five] <- ifelse(at > 0, stats::pgamma(1 / pmax(at, 0), shape), 1)
  }
  rest <- is.na(out)
  if (any(rest)) out[rest] <- gamma_upper(z[rest], skew[rest])
  out
}

# ---- Pairs that cannot reach a level ---------------------------------------------
#
# A screen at level alpha needs the p-values of only the pairs that can reach
# it.  For the laws of pair_null_laws, level_filter(laws, alpha) gives a
# function(estimate, i, j) that is FALSE for the pairs whose p-value is
# certainly above alpha and TRUE for the others, or NULL where it knows no
# bound.  Every p-value it rules on decreases in |estimate| (the t-test's, the
# fitted and the exact tails at r^2), and the arrangement floor only raises
# it, so one bound on |estimate| serves every pair of a law: Pearson's from
# the t-test's critical value; the rank coefficients' from the least r^2 at
# which a fitted tail reaches alpha over the span of the pairs' moment
# (tw_fitted_tail_range), and from the exact laws of untied pairs.  Pairs
# with a two-valued column (exact permutation laws) are always computed.
level_filter <- function(laws, alpha, threads = NULL) {
  n <- laws$n
  if (laws$method == "dcor" || n < 3L) return(NULL)
  two <- if (laws$method == "pearson") laws$two$two else laws$law$native$skip
  bound <- if (laws$method == "pearson") {
    p_of <- function(r) 2 * stats::pt(-abs(pair_statistic("pearson", r, n)), n - 2)
    # Less a relative 1e-7: the rounding of the statistic and of pt.
    largest_below(function(r) p_of(r) > alpha, 0, 1) * (1 - 1e-7)
  } else {
    sqrt(rank_level_bound(laws$law, alpha, threads))
  }
  if (!(bound > 0)) return(NULL)
  if (is.null(two) || !any(two)) return(function(estimate, i, j) !(abs(estimate) < bound))
  function(estimate, i, j) !(abs(estimate) < bound) | two[i] | two[j]
}

# The largest x in [lo, hi] found by bisection where `above(x)` holds, for a
# predicate true up to some point and false beyond (0 if it fails at lo).
largest_below <- function(above, lo, hi) {
  if (!above(lo)) return(0)
  if (above(hi)) return(hi)
  for (k in 1:80) {
    mid <- lo + (hi - lo) / 2
    if (mid <= lo || mid >= hi) break
    if (above(mid)) lo <- mid else hi <- mid
  }
  lo
}

# A t below which no pair of a rank law has a tail <= alpha: the least over
# the pairs' span of moments of the fitted tail's critical r^2 (found on a
# grid, less a tenth, and checked on a grid four times finer), and the exact
# laws' critical r^2 for untied pairs.
rank_level_bound <- function(law, alpha, threads = NULL) {
  native <- law$native
  bounds <- 1
  # The key that sorts score columns for the cells of tw_fitted_tail_range.
  if (native$kind == "score") native$coordinate <- fourth_power_factor()
  span <- .Call(C_tw_fitted_tail_range, native, 1L,
                if (is.null(threads)) law_threads(law) else threads)
  if (span[1L] <= span[2L]) {
    tail_at <- if (native$kind == "score") function(t, s) rank_tail(t, native$m2, s)
               else function(t, s) rank_tail(t, s, native$constants[[5L]] * s^2)
    grid <- function(k) unique(c(span[1L] + (span[2L] - span[1L]) * seq(0, 1, length.out = k), span))
    s <- grid(257L)
    lo <- numeric(length(s)); hi <- rep(1, length(s))
    reached <- tail_at(hi, s) <= alpha
    if (!all(reached)) return(0)
    for (k in 1:60) {
      mid <- (lo + hi) / 2
      above <- tail_at(mid, s) > alpha
      lo <- ifelse(above, mid, lo); hi <- ifelse(above, hi, mid)
    }
    b <- 0.9 * min(lo)
    fine <- grid(1025L)
    while (b > 0 && !all(tail_at(b, fine) > alpha)) b <- b / 2
    bounds <- c(bounds, b)
  }
  if (!is.null(native$untied) && any(native$untied) && !is.null(native$exact_tail))
    bounds <- c(bounds, largest_below(function(t) native$exact_tail(t) > alpha, 0, 1) * (1 - 1e-9))
  min(bounds)
}
