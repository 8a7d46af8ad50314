# Input checks shared by the user functions.  The compiled routines test
# nothing, so every size, type and value they would misread is refused here,
# before any .C call, with a message naming the argument and what was expected.

# Largest n for the routines that form n(n - 1) or n(n - 3) in 32-bit integers.
max_n_distance <- 46341L

# .C passes each vector with a 32-bit length.
max_elements <- .Machine$integer.max

# Raises an error attributed to `call` (the user function's call).
stop_input <- function(call, ...) {
  stop(simpleError(paste0(...), call))
}

with_article <- function(word) {
  paste(if (grepl("^[aeiou]", word)) "an" else "a", word)
}

describe_object <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return(sprintf("a data frame with %d rows", nrow(x)))
  d <- dim(x)
  if (!is.null(d)) {
    return(sprintf("%s %s of dimension %s", with_article(typeof(x)),
                   if (length(d) == 2L) "matrix" else "array",
                   paste(d, collapse = " x ")))
  }
  if (is.factor(x)) return(sprintf("a factor of length %d", length(x)))
  if (is.function(x)) return("a function")
  if (is.atomic(x) && length(x) == 1L && is.null(attributes(x))) return(deparse(x))
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (!is.atomic(x)) return(with_article(typeof(x)))
  sprintf("%s vector of length %d", with_article(typeof(x)), length(x))
}

# TRUE for the column types the library can take as doubles.
numeric_like <- function(x) {
  is.numeric(x) || is.logical(x)
}

column_phrase <- function(names, j) {
  if (!is.null(names) && !is.na(names[j]) && nzchar(names[j]))
    sprintf("column %d ('%s')", j, names[j])
  else sprintf("column %d", j)
}

row_phrase <- function(names, i) {
  if (!is.null(names) && !is.na(names[i]) && nzchar(names[i]) &&
      names[i] != as.character(i))
    sprintf("row %d ('%s')", i, names[i])
  else sprintf("row %d", i)
}

value_phrase <- function(v) {
  if (is.nan(v)) "NaN" else if (is.na(v)) "a missing value (NA)"
  else if (v > 0) "Inf" else "-Inf"
}

# Checks the sizes of an n x p sample against what a statistic needs.
check_sample_size <- function(n, p, arg, min_n, max_n, needs, call,
                              unit = c("observation (row)", "observations (rows)")) {
  if (n < min_n) {
    stop_input(call, sprintf("'%s' has %s %s; %s needs at least %d",
                             arg, format(n), unit[if (n == 1) 1L else 2L], needs, min_n))
  }
  if (n > max_n) {
    stop_input(call, sprintf(paste0(
      "'%s' has %s %s; %s is defined for at most %d ",
      "(the library forms n(n - 1) in 32-bit integers)"),
      arg, format(n, big.mark = ","), unit[2L], needs, max_n))
  }
  if (as.double(n) * p > max_elements) {
    stop_input(call, sprintf(paste0(
      "'%s' has %s x %s = %s values, more than the %s that can be passed to ",
      "the library in one vector; use fewer observations or variables"),
      arg, format(n, big.mark = ",", scientific = FALSE), format(p),
      format(as.double(n) * p, big.mark = ",", scientific = FALSE),
      format(max_elements, big.mark = ",")))
  }
  invisible(NULL)
}

# Names the first NA, NaN or infinite value of a double matrix, in column order.
check_finite <- function(X, arg, call) {
  if (all(is.finite(X))) return(invisible(NULL))
  k <- which(!is.finite(X))[1L] - 1
  n <- nrow(X)
  i <- as.integer(k %% n) + 1L
  j <- as.integer(k %/% n) + 1L
  dn <- dimnames(X)
  stop_input(call, sprintf(paste0(
    "'%s' has %s in %s, %s; the statistics need finite values ",
    "(remove or impute the observation first)"),
    arg, value_phrase(X[i, j]), column_phrase(dn[[2L]], j), row_phrase(dn[[1L]], i)))
}

# An n x p matrix or data frame of numbers (observations in rows) as a double
# matrix, after checking its type, shape, size and values.  `needs` names the
# statistic in the size messages.
as_sample_matrix <- function(X, arg = "X", min_n = 2L, max_n = max_elements,
                             needs = "this statistic", call = sys.call(-1L)) {
  if (is.data.frame(X)) {
    n <- nrow(X)
    p <- length(X)
    for (j in seq_len(p)) {
      col <- X[[j]]
      if (!numeric_like(col) || !is.null(dim(col))) {
        stop_input(call, sprintf(
          "'%s' must have numeric columns; %s is %s",
          arg, column_phrase(names(X), j),
          if (is.factor(col)) "a factor" else sprintf("of class '%s'", class(col)[1L])))
      }
    }
    check_sample_size(n, p, arg, min_n, max_n, needs, call)
    rows <- attr(X, "row.names")
    M <- matrix(if (p > 0L) unlist(lapply(X, as.double), use.names = FALSE) else double(),
                n, p, dimnames = list(if (is.character(rows)) rows, names(X)))
  } else if (is.matrix(X)) {
    if (!numeric_like(X)) {
      stop_input(call, sprintf("'%s' must be a numeric matrix or data frame, not %s",
                               arg, describe_object(X)))
    }
    check_sample_size(nrow(X), ncol(X), arg, min_n, max_n, needs, call)
    M <- X
    if (!is.double(M)) storage.mode(M) <- "double"
  } else if (is.null(dim(X)) && is.atomic(X) && !is.null(X)) {
    stop_input(call, sprintf(paste0(
      "'%s' must be a matrix or data frame with observations in rows and ",
      "variables in columns, not %s; for one variable use as.matrix()"),
      arg, describe_object(X)))
  } else {
    stop_input(call, sprintf(paste0(
      "'%s' must be a numeric matrix or data frame with observations in rows ",
      "and variables in columns, not %s"), arg, describe_object(X)))
  }
  check_finite(M, arg, call)
  M
}

# One variable as a double vector; a one-column matrix or data frame is taken
# as its column.
as_sample_vector <- function(x, arg = "x", min_n = 2L, max_n = max_elements,
                             needs = "this statistic", call = sys.call(-1L)) {
  if (is.data.frame(x) || is.matrix(x)) {
    if (length(dim(x)) == 2L && ncol(x) == 1L) {
      x <- as_sample_matrix(x, arg, min_n, max_n, needs, call)
      return(as.vector(x))
    }
    stop_input(call, sprintf(paste0(
      "'%s' must be a numeric vector (one variable), not %s; ",
      "for all pairs of columns of a matrix use dcov_sum()"), arg, describe_object(x)))
  }
  if (!is.atomic(x) || is.null(x) || !is.null(dim(x)) || !numeric_like(x)) {
    stop_input(call, sprintf("'%s' must be a numeric vector, not %s",
                             arg, describe_object(x)))
  }
  check_sample_size(length(x), 1, arg, min_n, max_n, needs, call,
                    unit = c("value", "values"))
  x <- as.double(x)
  if (!all(is.finite(x))) {
    i <- which(!is.finite(x))[1L]
    stop_input(call, sprintf(paste0(
      "'%s' has %s at position %d; the statistics need finite values ",
      "(remove or impute the observation first)"), arg, value_phrase(x[i]), i))
  }
  x
}

# The minimum separation of a banded scan as an integer.
as_separation <- function(m, arg = "m", call = sys.call(-1L)) {
  if (!is.numeric(m) || is.object(m) || length(m) != 1L || is.na(m) ||
      !is.finite(m) || m != trunc(m)) {
    stop_input(call, sprintf("'%s' must be a single whole number, not %s",
                             arg, if (is.numeric(m) && length(m) == 1L)
                               format(m) else describe_object(m)))
  }
  if (abs(m) > .Machine$integer.max) {
    stop_input(call, sprintf("'%s' must lie between -%d and %d, not %s", arg,
                             .Machine$integer.max, .Machine$integer.max, format(m)))
  }
  as.integer(m)
}

as_flag <- function(x, arg, call = sys.call(-1L)) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_input(call, sprintf("'%s' must be TRUE or FALSE, not %s", arg,
                             describe_object(x)))
  }
  x
}

# Column ranks (average ranks for ties) of a double matrix.
column_ranks <- function(X) {
  R <- X
  for (j in seq_len(ncol(X))) R[, j] <- rank(X[, j], ties.method = "average")
  R
}
