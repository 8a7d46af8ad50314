# How a sample arrives: its orientation (observations in rows, or variables
# in rows as Bioconductor keeps them) and its missing values (refused, or
# the observations that hold one left out, for all pairs at once or pair by
# pair).  Every statistic is then computed by the complete-data routine on
# the rows kept, so its bits are those of that routine on that sub-sample.

use_choices <- c("everything", "complete.obs", "pairwise.complete.obs")

# The `use` argument as one of use_choices ("everything" when left at its
# default).  Functions other than the matrices refuse pairwise deletion:
# their sums, maxima and null laws are defined over one set of observations.
as_use <- function(use, call, pairwise_ok = FALSE) {
  if (is.character(use) && length(use) > 1L && all(use %in% use_choices) &&
      use[1L] == "everything") return("everything")
  use <- match_choice(use, use_choices, "use", call)
  if (use == "pairwise.complete.obs" && !pairwise_ok)
    stop_input(call, paste(
      "use = \"pairwise.complete.obs\" is for the matrices (cor_matrix, dcov_matrix,",
      "dcor_matrix), whose entries stand alone; sums, maxima and tests are taken",
      "over one set of observations: use = \"complete.obs\""))
  use
}

# An n x p sample (observations in rows) from what the user gave: a
# SummarizedExperiment's first assay or a matrix or data frame with
# `transposed = TRUE` hold the variables (genes) in rows and the observations
# (samples) in columns, and are transposed here, once.  The engine itself
# reads the sample observation-major, so this copy is the one an R-level
# check of the columns needs.
as_observations <- function(X, transposed, arg, call, use = "everything") {
  transposed <- as_flag(transposed, "transposed", call = call)
  if (isS4(X) && methods::is(X, "SummarizedExperiment")) {
    if (!requireNamespace("SummarizedExperiment", quietly = TRUE))
      stop_input(call, sprintf(paste("'%s' is a SummarizedExperiment, but that package",
                                     "is not installed; pass assay(%s) with transposed = TRUE"),
                               arg, arg))
    if (!length(SummarizedExperiment::assays(X)))
      stop_input(call, sprintf("'%s' is a SummarizedExperiment without an assay", arg))
    X <- SummarizedExperiment::assay(X, 1L, withDimnames = TRUE)
    transposed <- TRUE
  }
  if (!transposed) return(X)
  if (is.data.frame(X)) X <- as_sample_matrix(X, arg, min_n = 0L, use = "pairwise.complete.obs",
                                               call = call)
  if (!is.matrix(X) && !is.null(dim(X)) && length(dim(X)) == 2L && !isS4(X))
    X <- as.matrix(X)
  if (!is.matrix(X) && isS4(X) && length(dim(X)) == 2L) X <- as.matrix(X)
  if (!is.matrix(X))
    stop_input(call, sprintf(paste("'%s' must be a matrix or data frame with variables in",
                                   "rows when transposed = TRUE, not %s"),
                             arg, describe_object(X)))
  # A value the statistics cannot take is named where the user sees it.
  if (numeric_like(X)) check_missing_or_finite(X, arg, call, use)
  structure(t(X), variables_in_rows = TRUE)
}

# The values of a double matrix that are neither finite nor missing (the
# infinities), named like a missing value is under use = "everything".
check_missing_or_finite <- function(M, arg, call, use) {
  if (use == "everything") return(check_finite(M, arg, call))
  if (all(is.finite(M) | is.na(M))) return(invisible(NULL))
  check_finite(ifelse(is.na(M), 0, M), arg, call)
}

# The rows of every matrix in `samples` that hold no missing value.
complete_observations <- function(samples) {
  Reduce(`&`, lapply(samples, function(M) !rowSums(is.na(M))))
}

# Leaves out the observations with a missing value in any of `samples` (all
# of one row count), checks that enough remain, and returns the samples.
drop_incomplete <- function(samples, args, min_n, needs, call) {
  keep <- complete_observations(samples)
  if (all(keep)) return(samples)
  left <- sum(keep)
  if (left < min_n) {
    # Name the variables that alone leave too few rows (a gene never
    # measured, say): dropping them is what the user can do.
    sparse <- unlist(Map(function(M, arg) {
      js <- which(colSums(!is.na(M)) < min_n)
      if (length(js))
        sprintf("%s of '%s' %s fewer than %d values", columns_phrase(colnames(M), js, unit = variable_unit(M)),
                arg, if (length(js) > 1L) "have" else "has", min_n)
    }, samples, args))
    stop_input(call, sprintf(paste(
      "%s %s only %s without a missing value; %s needs at least %d%s"),
      list_phrase(sprintf("'%s'", args), "and"), if (length(args) > 1L) "have" else "has",
      count_of(left, "observation (row)", "observations (rows)"), needs, min_n,
      if (length(sparse)) paste0(" (", paste(sparse, collapse = "; "), ")") else ""))
  }
  lapply(samples, function(M) M[keep, , drop = FALSE])
}

# The p x p matrix whose entry (i, j) is the entry of `complete(Z, threads, cl)`
# for the sub-sample Z of columns j < i on the rows where both are present,
# and NA when fewer than min_n rows are (pairwise deletion).  `complete` is
# the complete-data matrix function (same columns in, same order), so every
# entry has its bits: the per-pair value depends on the two columns only,
# and keeps the larger column first.  The columns are grouped by the rows
# they miss: the columns without a missing value form one call; the pairs
# of each group with those columns share the group's rows and are computed
# in chunks of them; the pairs of two groups (or within one) share the
# union of their missing rows.  The diagonal of a column is its entry on
# its own present rows.  The many small calls run on one thread of this
# process each (the bits do not depend on it; starting threads, or a round
# trip to a cluster, would cost more than their pairs).
pairwise_matrix <- function(X, complete, min_n, threads, cl = NULL, pair_ns = 0.2 * nrow(X)) {
  chunk <- pairwise_chunk(pair_ns)
  p <- ncol(X)
  M <- matrix(NA_real_, p, p)
  absent <- is.na(X)
  holes <- which(colSums(absent) > 0L)
  full <- setdiff(seq_len(p), holes)
  block <- function(columns, rows) {
    small <- length(columns) <= 2L * max(chunk, 64L)
    V <- withCallingHandlers(
      complete(X[rows, columns, drop = FALSE], if (small) 1L else threads,
               if (small) NULL else cl),
      tarnwick_constant_columns = function(w) invokeRestart("muffleWarning"))
    dimnames(V) <- NULL
    V
  }
  if (length(full) && nrow(X) >= min_n) M[full, full] <- block(full, rep(TRUE, nrow(X)))
  if (!length(holes)) return(M)
  key <- apply(absent[, holes, drop = FALSE], 2L, function(a) paste(which(a), collapse = ","))
  groups <- split(holes, factor(key, unique(key)))
  pieces <- if (length(full)) split(full, ceiling(seq_along(full) / chunk))
            else list(integer())
  for (g in seq_along(groups)) {
    G <- groups[[g]]
    rows <- !absent[, G[1L]]
    if (sum(rows) >= min_n) {
      for (piece in pieces) {
        columns <- sort(c(G, piece))
        inside <- columns %in% G
        V <- block(columns, rows)
        # The group's rows and columns only: the pairs among the complete
        # columns keep their value from all rows.
        M[columns[inside], columns] <- V[inside, , drop = FALSE]
        M[columns, columns[inside]] <- V[, inside, drop = FALSE]
      }
    }
    for (h in seq_len(g - 1L)) {
      H <- groups[[h]]
      both <- rows & !absent[, H[1L]]
      if (sum(both) < min_n) next
      columns <- sort(c(G, H))
      V <- block(columns, both)
      in_G <- columns %in% G
      M[columns[in_G], columns[!in_G]] <- V[in_G, !in_G, drop = FALSE]
      M[columns[!in_G], columns[in_G]] <- V[!in_G, in_G, drop = FALSE]
    }
  }
  M
}

# Complete columns per call with a group: each call costs about 10 us
# beyond its pairs, and computes the (k + |G|)^2 / 2 pairs of its columns to
# obtain the k |G| it needs, so k = sqrt(2 * 10 us / the cost of one pair)
# balances the two (pair_ns, the pair's cost in ns, from the statistic and
# n: about 0.2 n for Pearson, 0.25 n log2 n for Kendall, 0.15 n^2 for
# distance covariance on the machines the package was measured on).
pairwise_chunk <- function(pair_ns) {
  as.integer(min(64, max(1, round(sqrt(2e4 / pair_ns)))))
}

# X with each column's missing values replaced by its first present value,
# so that constant_columns() finds the columns constant on their present
# values (for the warning of a pairwise matrix; all-missing columns count).
present_values_constant <- function(X) {
  for (j in which(colSums(is.na(X)) > 0L)) {
    present <- X[!is.na(X[, j]), j]
    X[is.na(X[, j]), j] <- if (length(present)) present[1L] else 0
  }
  X
}

# Constant columns (zero-count genes, say) in a test: refused by default, as
# no null law holds for their coefficients; with constant = "drop" left out
# with a warning that says how many and which (the condition's `columns`
# holds all their indices).  Returns the indices of the columns kept.
constant_columns_kept <- function(X, constant, arg, call) {
  constant <- match_choice(constant, c("error", "drop"), "constant", call)
  found <- constant_columns(X)
  if (!length(found)) return(seq_len(ncol(X)))
  if (constant == "error") {
    stop_constant_columns(X, arg, call)
  }
  message <- sprintf("'%s' has %s, left out: %s", arg,
                     count_of(length(found), paste("constant", variable_unit(X))),
                     columns_phrase(colnames(X), found, show = 10L, unit = variable_unit(X)))
  warning(structure(list(message = message, call = call, columns = found),
                    class = c("tarnwick_dropped_columns", "warning", "condition")))
  setdiff(seq_len(ncol(X)), found)
}
