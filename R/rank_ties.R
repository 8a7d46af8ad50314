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
midrank_scores <- function(R, threads = 1L) {
  n <- nrow(R)
  if (is.double(R) && is.matrix(R)) {  # the same operations in C
    S <- .Call(C_tw_column_ranks, R, FALSE, TRUE, as.integer(threads))
    attributes(S) <- attributes(R)
    return(S)
  }
  centre <- (n + 1) / 2
  target <- n * (n^2 - 1) / 12
  for (j in seq_len(ncol(R))) {
    spread <- sum((R[, j] - centre)^2)
    if (spread != target && spread > 0)
      R[, j] <- centre + (R[, j] - centre) * sqrt(target / spread)
  }
  R
}

# The engine's statistic of each tie-aware coefficient on the columns'
# mid-ranks: tau-b, and Pearson's correlation (the correlation of mid-ranks).
tie_aware_statistic <- c(kendall = "tau_b", spearman = "pearson")

# What a constant column does to each tie-aware coefficient (the effects of
# warn_constant_columns).
tie_aware_effect <- c(kendall = "tau_b", spearman = "midrank_spearman")

# cor_sum and cor_max with ties = "corrected" ("kendall": tau-b; "spearman":
# the correlation of mid-ranks), with cor_max's "pair" as for the other
# coefficients, from one scan of the pair engine.  Spearman's values come from
# the rank-difference formula on rescaled mid-ranks, or, with a constant
# column (whose coefficients are NaN, and never enter the maximum), from
# Pearson's correlation of the mid-ranks.  tau-b of untied columns has the
# bits of the library's tau-a.
tie_aware_aggregate <- function(X, method, reduction, threads, cl, call) {
  constant <- constant_columns(X)
  warn_constant_columns(X, "X", tie_aware_effect[[method]], call = call)
  sum_wanted <- reduction == "_l2"
  pair <- c(i = NA_integer_, j = NA_integer_)
  if (ncol(X) < 2L) {
    out <- 0
  } else {
    # tau-b sees only each column's order and ties, which ranking keeps.
    R <- if (method == "kendall") X else column_ranks(X)
    statistic <- tie_aware_statistic[[method]]
    if (method == "spearman" && !length(constant)) {
      statistic <- "spearman"
      R <- midrank_scores(R)
    }
    r <- scan_pairs(R, R, 1L, statistic, sums = if (sum_wanted) statistic else character(),
                    threads = threads, cl = cl)
    out <- r[[paste0(statistic, if (sum_wanted) "_sum" else "_max")]]
    pair <- r[[paste0(statistic, "_max_pair")]]
  }
  names(out) <- method
  if (!sum_wanted) attr(out, "pair") <- pair
  out
}

# Whether some column of the matrix X holds a value twice.
has_ties <- function(X) {
  if (is.double(X) && is.matrix(X)) {
    distinct <- distinct_values(X)  # NA for a column holding NA or NaN
    if (!anyNA(distinct)) return(any(distinct < nrow(X)))
  }
  any(apply(X, 2L, anyDuplicated) > 0L)
}

# cor_matrix with ties = "corrected": Spearman's from the engine on rescaled
# mid-ranks, tau-b from the engine; rows and columns of constant columns NaN.
tie_aware_matrix <- function(X, method, ranks, threads, cl, call) {
  warn_constant_columns(X, "X", tie_aware_effect[[method]], call = call)
  M <- if (method == "kendall") pair_matrix(X, "tau_b", threads, cl)  # order and ties only
       else pair_matrix(midrank_scores(column_ranks(X)), "spearman", threads, cl)
  constant <- constant_columns(X)
  if (length(constant)) {
    M[constant, ] <- NaN
    M[, constant] <- NaN
  }
  unname(M)
}
