# Tie-aware rank coefficients: Spearman's coefficient as the correlation of
# mid-ranks and Kendall's tau-b.  Without ties they equal the rank-difference
# formula on ranks and tau-a, the library's own coefficients, and are
# computed by them to the bit.

# The `ties` of cor_sum, cor_max and cor_matrix: "corrected" (tau-b and the
# mid-ranks' correlation, the coefficients the tests use) unless asked
# otherwise, or unless ranks = FALSE gives Spearman's formula the values as
# they stand.  NULL is the default.  Kendall's tau-b needs only the order of
# each column, so it ignores `ranks`.
resolve_ties <- function(ties, method, ranks, call) {
  if (is.null(ties)) return(if (method == "spearman" && !ranks) "as_defined" else "corrected")
  ties <- match_choice(ties, c("corrected", "as_defined"), "ties", call)
  if (ties == "corrected" && method == "spearman" && !ranks)
    stop_input(call, paste("ties = \"corrected\" ranks each column itself (mid-ranks);",
                           "use ranks = TRUE"))
  ties
}

# Mid-ranks rescaled, column by column, to the spread of 1..n (a column
# without ties is left as it is, to the bit): the rank-difference formula of
# two such columns is then the correlation of their mid-ranks, since both
# have the mean (n + 1)/2 and the sum of squares n(n^2 - 1)/12 about it.
# Their order, all Kendall's tau sees, is unchanged.  Constant columns are
# left as they are (their correlations are undefined).
midrank_scores <- function(R) {
  n <- nrow(R)
  centre <- (n + 1) / 2
  target <- n * (n^2 - 1) / 12
  for (j in seq_len(ncol(R))) {
    spread <- sum((R[, j] - centre)^2)
    if (spread != target && spread > 0)
      R[, j] <- centre + (R[, j] - centre) * sqrt(target / spread)
  }
  R
}

# The tie-aware coefficient ("kendall": tau-b; "spearman": the correlation of
# mid-ranks) of every pair (i, j), i - j >= m, in pair order; NaN where a
# column is constant.
tie_aware_pairs <- function(X, method, m = 1L) {
  pairs <- scanned_pair_indices(ncol(X), m)
  C <- if (method == "kendall") tau_b_matrix(X)
       else suppressWarnings(stats::cor(X, method = method))
  r <- C[cbind(pairs$i, pairs$j)]
  r[is.na(r)] <- NaN
  r
}

# Kendall's tau-b of every pair of columns.  With s_i the signs of the
# differences of column i over the n(n - 1)/2 pairs of observations (0 for a
# tie), tau-b is s_i's cosine with s_j: C - D = <s_i, s_j> and
# <s_i, s_i> = n(n - 1)/2 - T_i.  The inner products are whole numbers below
# 2^53, so one matrix product gives them exactly.  Beyond `max_cells` signs
# in memory the scores come from the library's tau-a, which counts a pair
# tied in either column as concordant: its score is C - D + U_ij, U_ij the
# pairs tied in x_i or x_j, and against -x_j it is -(C - D) + U_ij, so
# C - D is half the difference of the two (whole numbers again).
tau_b_matrix <- function(X, max_cells = 2.5e7, threads = NULL, cl = NULL) {
  n <- nrow(X); p <- ncol(X)
  N0 <- n * (n - 1) / 2
  if (N0 * p > max_cells) {
    a <- withCallingHandlers(   # a constant column is NaN below
      cor_matrix(cbind(X, -X), "kendall", threads = threads, cl = cl, ties = "as_defined"),
      tarnwick_constant_columns = function(w) invokeRestart("muffleWarning"))
    S <- round((a[seq_len(p), seq_len(p)] - a[seq_len(p), p + seq_len(p)]) * N0 / 2)
    untied <- vapply(seq_len(p), function(v) N0 - sum(choose(rle(sort(X[, v]))$lengths, 2)), 0)
    out <- S / sqrt(outer(untied, untied))
    diag(out) <- ifelse(untied > 0, 1, NaN)
    return(out)
  }
  k <- which(lower.tri(diag(n)), arr.ind = TRUE)
  S <- sign(X[k[, 1L], , drop = FALSE] - X[k[, 2L], , drop = FALSE])
  G <- crossprod(S)
  d <- sqrt(diag(G))
  G / outer(d, d)
}

# What a constant column does to each tie-aware coefficient (the effects of
# warn_constant_columns).
tie_aware_effect <- c(kendall = "tau_b", spearman = "midrank_spearman")

# cor_sum and cor_max with ties = "corrected" ("kendall": tau-b; "spearman":
# the correlation of mid-ranks), with cor_max's "pair" as for the other
# coefficients.  Spearman's values come from the pair engine's rank-difference
# formula on rescaled mid-ranks; tau-b, and any coefficient of a constant
# column, from stats::cor, reduced here by the engine's rules (a NaN never
# enters the maximum, which keeps the last of equal largest squares).
tie_aware_aggregate <- function(X, method, reduction, threads, cl, call) {
  constant <- constant_columns(X)
  if (method == "kendall" && !has_ties(X)) {
    # tau-b is the library's tau-a here.
    r <- scan_pairs(X, X, 1L, "kendall", sums = if (reduction == "_l2") "kendall" else character(),
                    threads = threads, cl = cl)
    out <- r[[if (reduction == "_l2") "kendall_sum" else "kendall_max"]]
    names(out) <- method
    if (reduction == "_max") attr(out, "pair") <- r$kendall_max_pair
    return(out)
  }
  warn_constant_columns(X, "X", tie_aware_effect[[method]], call = call)
  sum_wanted <- reduction == "_l2"
  pair <- c(i = NA_integer_, j = NA_integer_)
  if (ncol(X) < 2L) {
    out <- 0
  } else if (method == "spearman" && !length(constant)) {
    S <- midrank_scores(column_ranks(X))
    r <- scan_pairs(S, S, 1L, "spearman", sums = if (sum_wanted) "spearman" else character(),
                    threads = threads, cl = cl)
    out <- if (sum_wanted) r$spearman_sum else r$spearman_max
    pair <- r$spearman_max_pair
  } else {
    check_pairs_memory(ncol(X), 8 * as.double(ncol(X))^2 + 24 * scanned_pairs(ncol(X)),
                       sprintf("the %s x %s matrix of %s", format(ncol(X), big.mark = ","),
                               format(ncol(X), big.mark = ","),
                               if (method == "kendall") "tau-b" else "coefficients"),
                       "ties = \"as_defined\" reduces over the pairs without storing them", call)
    squares <- tie_aware_pairs(X, method)^2
    entered <- which(!is.nan(squares))
    if (sum_wanted) {
      out <- sum(squares)
    } else if (!length(entered)) {
      out <- 0
    } else {
      out <- max(squares[entered])
      pair <- pair_of_index(max(entered[squares[entered] == out]) - 1)
    }
  }
  names(out) <- method
  if (!sum_wanted) attr(out, "pair") <- pair
  out
}

# Whether some column of the matrix X holds a value twice.
has_ties <- function(X) any(apply(X, 2L, anyDuplicated) > 0L)

# cor_matrix with ties = "corrected": Spearman's from the engine on rescaled
# mid-ranks, tau-b from the engine's tau-a when no column is tied and from
# sign-vector products otherwise; rows and columns of constant columns NaN.
tie_aware_matrix <- function(X, method, ranks, threads, cl, call) {
  warn_constant_columns(X, "X", tie_aware_effect[[method]], call = call)
  R <- column_ranks(X)
  tied <- has_ties(R)
  M <- if (method == "kendall" && tied) tau_b_matrix(R, threads = threads, cl = cl)
       else withCallingHandlers(   # constant columns are set to NaN below
         cor_matrix(if (method == "spearman") midrank_scores(R) else R, method,
                    ranks = FALSE, threads = threads, cl = cl, ties = "as_defined"),
         tarnwick_constant_columns = function(w) invokeRestart("muffleWarning"))
  constant <- constant_columns(X)
  M[constant, ] <- NaN
  M[, constant] <- NaN
  unname(M)
}
