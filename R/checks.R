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
  paste(if (grepl("^([aeiou]|S4)", word)) "an" else "a", word)
}

# "1 column", "0 columns", "2,500 rows".
count_of <- function(n, unit, units = paste0(unit, "s")) {
  paste(format(n, big.mark = ",", scientific = FALSE), if (n == 1) unit else units)
}

# "'a'", "'a' or 'b'", "'a', 'b' or 'c'" (with `and` for a conjunction).
list_phrase <- function(words, last = "or") {
  k <- length(words)
  if (k <= 1L) return(paste(words, collapse = ""))
  paste(paste(words[-k], collapse = ", "), last, words[k])
}

# The class a user would recognise, for objects whose class is not their
# storage type (dates, times, factors, durations, S4 objects).
user_class <- function(x) {
  if (!is.object(x)) return(NULL)
  class(x)[1L]
}

describe_object <- function(x) {
  if (is.null(x)) return("NULL")
  if (isS4(x)) return(sprintf("an S4 object of class '%s'", class(x)[1L]))
  if (is.data.frame(x)) return(sprintf("a data frame with %s", count_of(nrow(x), "row")))
  if (is.factor(x)) return(sprintf("a factor of length %d", length(x)))
  d <- dim(x)
  if (!is.null(d)) {
    return(sprintf("%s %s of dimension %s", with_article(typeof(x)),
                   if (length(d) == 2L) "matrix" else "array",
                   paste(d, collapse = " x ")))
  }
  if (is.function(x)) return("a function")
  cls <- user_class(x)
  if (!is.null(cls)) {
    return(sprintf("%s '%s' object of length %d",
                   if (grepl("^[aeiouAEIOU]", cls)) "an" else "a", cls, length(x)))
  }
  if (is.atomic(x) && length(x) == 1L && is.null(attributes(x))) return(deparse(x))
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (!is.atomic(x)) return(with_article(typeof(x)))
  sprintf("%s vector of length %d", with_article(typeof(x)), length(x))
}

# What to do with a classed, non-numeric variable, as the end of a message
# (empty for the plain types, whose message says enough).  `what` names the
# value in the advice: "x", "the column".
conversion_hint <- function(x, what) {
  if (is.factor(x)) {
    return(sprintf(paste0(
      "; a factor holds category codes, not measurements: use ",
      "as.numeric(as.character(%s)) if its levels are numbers"), what))
  }
  if (inherits(x, "Date"))
    return(sprintf("; convert the dates to numbers with as.numeric(%s) (days since 1970-01-01)", what))
  if (inherits(x, c("POSIXct", "POSIXlt")))
    return(sprintf("; convert the times to numbers with as.numeric(%s) (seconds since 1970-01-01 UTC)",
                   if (inherits(x, "POSIXlt")) sprintf("as.POSIXct(%s)", what) else what))
  if (inherits(x, "difftime"))
    return(sprintf("; convert the durations with as.numeric(%s, units = \"secs\")", what))
  if (is.object(x) && (is.numeric(unclass(x)) || is.logical(unclass(x))))
    return(sprintf("; if its values are the numbers you mean, pass as.numeric(%s)", what))
  ""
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

# What to do about a value the statistics cannot take.
value_advice <- function(v) {
  if (is.na(v)) "use = \"complete.obs\" leaves out the observations with missing values"
  else "remove or impute the observation first"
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
    "(%s)"),
    arg, value_phrase(X[i, j]), column_phrase(dn[[2L]], j), row_phrase(dn[[1L]], i),
    value_advice(X[i, j])))
}

# An n x p matrix or data frame of numbers (observations in rows) as a double
# matrix, after checking its type, shape, size and values.  `needs` names the
# statistic in the size messages.
# `use` (checked by as_use) says what becomes of missing values: refused
# ("everything"), their observations left out ("complete.obs"), or kept
# ("pairwise.complete.obs", for the caller to leave out pair by pair);
# `transposed` reads X with variables in rows (as_observations).
as_sample_matrix <- function(X, arg = "X", min_n = 2L, max_n = max_elements,
                             needs = "this statistic", call = sys.call(-1L),
                             use = "everything", transposed = FALSE) {
  X <- as_observations(X, transposed, arg, call, use)
  in_rows <- isTRUE(attr(X, "variables_in_rows"))
  if (is.data.frame(X)) {
    n <- nrow(X)
    p <- length(X)
    for (j in seq_len(p)) {
      col <- X[[j]]
      if (!numeric_like(col) || !is.null(dim(col))) {
        stop_input(call, sprintf(
          "'%s' must have numeric columns; %s is %s%s",
          arg, column_phrase(names(X), j),
          if (is.factor(col)) "a factor" else sprintf("of class '%s'", class(col)[1L]),
          conversion_hint(col, sprintf("%s[[%s]]", arg, if (!is.null(names(X)) &&
            !is.na(names(X)[j]) && nzchar(names(X)[j])) deparse(names(X)[j]) else j))))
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
      "variables in columns, not %s; %s"),
      arg, describe_object(X),
      if (is.object(X) && !numeric_like(X)) sub("^; ", "", conversion_hint(X, arg))
      else "for one variable use as.matrix()"))
  } else {
    stop_input(call, sprintf(paste0(
      "'%s' must be a numeric matrix or data frame with observations in rows ",
      "and variables in columns, not %s"), arg, describe_object(X)))
  }
  check_missing_or_finite(M, arg, call, use)
  if (use == "complete.obs") M <- drop_incomplete(list(M), arg, min_n, needs, call)[[1L]]
  if (in_rows) attr(M, "variables_in_rows") <- TRUE
  M
}

# One variable as a double vector; a one-column matrix or data frame is taken
# as its column.
as_sample_vector <- function(x, arg = "x", min_n = 2L, max_n = max_elements,
                             needs = "this statistic", call = sys.call(-1L),
                             use = "everything") {
  # Missing values are left for the caller, which drops the pairs they touch.
  if (use != "everything") use <- "pairwise.complete.obs"
  if (is.data.frame(x) || is.matrix(x)) {
    if (length(dim(x)) == 2L && ncol(x) == 1L) {
      x <- as_sample_matrix(x, arg, min_n, max_n, needs, call, use = use)
      return(as.vector(x))
    }
    stop_input(call, sprintf(paste0(
      "'%s' must be a numeric vector (one variable), not %s; ",
      "for all pairs of columns of a matrix use dcov_sum()"), arg, describe_object(x)))
  }
  if (!is.atomic(x) || is.null(x) || !is.null(dim(x)) || !numeric_like(x)) {
    stop_input(call, sprintf("'%s' must be a numeric vector, not %s%s",
                             arg, describe_object(x),
                             conversion_hint(x, arg)))
  }
  check_sample_size(length(x), 1, arg, min_n, max_n, needs, call,
                    unit = c("value", "values"))
  x <- as.double(x)
  if (!all(is.finite(x) | (use != "everything" & is.na(x)))) {
    i <- which(!is.finite(x) & (use == "everything" | !is.na(x)))[1L]
    stop_input(call, sprintf(paste0(
      "'%s' has %s at position %d; the statistics need finite values ",
      "(%s)"), arg, value_phrase(x[i]), i,
      value_advice(x[i])))
  }
  x
}

# The minimum separation of a banded scan as an integer for the library.  A
# whole number beyond the int range selects the same pairs as the nearest int
# (no pair for a large m, every pair for a large negative one), so it is
# clamped rather than refused.
as_separation <- function(m, arg = "m", call = sys.call(-1L)) {
  if (!is.numeric(m) || is.object(m) || length(m) != 1L || is.na(m) ||
      !is.finite(m) || m != trunc(m)) {
    stop_input(call, sprintf("'%s' must be a single whole number, not %s",
                             arg, if (is.numeric(m) && length(m) == 1L && !is.object(m))
                               format(m, digits = 15L) else describe_object(m)))
  }
  as.integer(max(min(m, .Machine$integer.max), -.Machine$integer.max))
}

# match.arg with a message that names the argument and lists the choices.  x
# identical to `choices` (the argument left at its default) gives the first
# choice, or all of them with several_ok.  Unique abbreviations are accepted.
match_choice <- function(x, choices, arg, call = sys.call(-1L), several_ok = FALSE) {
  if (identical(x, choices)) return(if (several_ok) choices else choices[1L])
  quoted <- paste0('"', choices, '"')
  expected <- if (several_ok) sprintf("'%s' must name one or more of %s", arg,
                                      list_phrase(quoted, "and"))
              else sprintf("'%s' must be one of %s", arg, list_phrase(quoted))
  if (!is.character(x) || !length(x) || anyNA(x) || (!several_ok && length(x) != 1L)) {
    stop_input(call, sprintf("%s, not %s", expected, describe_object(x)))
  }
  i <- pmatch(x, choices, duplicates.ok = TRUE)
  if (anyNA(i)) {
    stop_input(call, sprintf("%s, not \"%s\"", expected, x[is.na(i)][1L]))
  }
  unique(choices[i])
}

as_flag <- function(x, arg, call = sys.call(-1L)) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_input(call, sprintf("'%s' must be TRUE or FALSE, not %s", arg,
                             describe_object(x)))
  }
  x
}

# Column ranks (average ranks for ties) of a double matrix: in C on
# `threads` threads, with the values of rank(), unless a column holds NA or
# NaN.
column_ranks <- function(X, threads = 1L) {
  if (is.double(X) && is.matrix(X)) {
    R <- .Call(C_tw_column_ranks, X, TRUE, FALSE, as.integer(threads))
    if (!is.null(R)) {
      attributes(R) <- attributes(X)
      return(R)
    }
  }
  R <- X
  for (j in seq_len(ncol(X))) R[, j] <- rank(X[, j], ties.method = "average")
  R
}

# Indices of the columns of a double matrix whose values are all equal.
constant_columns <- function(X) {
  if (nrow(X) == 0L) return(integer())
  if (is.double(X) && is.matrix(X)) return(which(.Call(C_tw_constant_columns, X)))
  # A column is constant when every entry equals its first (no NA, no NaN):
  # all(x == x[1]) for every column at once.
  differs <- X != rep(X[1L, ], each = nrow(X))
  which(unname(colSums(differs | is.na(differs))) == 0)
}

# "column 2 ('cyl')", "columns 2 ('cyl') and 5", "columns 1, 2, 3, 4, 5 and 3 more".
# `unit` names the variables as the user laid them out: "column", or "row"
# for a sample read with its variables in rows (variable_unit).
columns_phrase <- function(names, js, show = 5L, unit = "column") {
  words <- vapply(js, function(j) sub("^column ", "", column_phrase(names, j)), "")
  if (length(js) > show) {
    words <- c(words[seq_len(show)], sprintf("%d more", length(js) - show))
  }
  paste(if (length(js) == 1L) unit else paste0(unit, "s"), list_phrase(words, "and"))
}

variable_unit <- function(X) if (isTRUE(attr(X, "variables_in_rows"))) "row" else "column"

# A constant column has no correlation with anything, yet each coefficient
# gives it a value: Pearson's is 0/0 (NaN, or rounding noise where the
# column's mean is inexact), Kendall's tau-a counts every pair it ties as
# concordant (1 with every column) and the rank-difference formula gives 1/2
# against a column without ties; tau-b, the correlation of mid-ranks and the
# distance correlation are NaN.  Warns once, naming the columns (among
# `columns`, those that enter a pair) and what they do to the `coefficients`;
# the warning's class "tarnwick_constant_columns" lets a caller that handles
# constant columns itself muffle exactly this warning.
warn_constant_columns <- function(X, arg, coefficients, call = sys.call(-1L),
                                  columns = seq_len(ncol(X))) {
  if (!length(coefficients) || ncol(X) < 2L) return(invisible(integer()))
  constant <- intersect(constant_columns(X), columns)
  if (!length(constant)) return(invisible(integer()))
  their <- if (length(constant) == 1L) "its" else "their"
  effects <- c(
    pearson = sprintf("%s Pearson coefficients are undefined (NaN, or rounding noise)", their),
    kendall = sprintf("%s Kendall coefficients are 1 (tau-a counts tied pairs as concordant)", their),
    spearman = sprintf(paste("%s Spearman values are not correlations (on ranks, 1/2 against",
                             "a column without ties)"), their),
    tau_b = sprintf("%s tau-b coefficients are undefined (NaN)", their),
    midrank_spearman = sprintf("%s Spearman coefficients are undefined (NaN)", their),
    dcor = sprintf(paste("%s distance correlations are undefined (NaN: a constant has no",
                         "distance variance)"), their))
  message <- sprintf(
    "'%s' has %s%s: %s; remove constant columns first",
    arg, if (length(constant) == 1L) "a constant " else "constant ",
    columns_phrase(colnames(X), constant, unit = variable_unit(X)),
    list_phrase(effects[intersect(names(effects), coefficients)], "and"))
  warning(structure(list(message = message, call = call),
                    class = c("tarnwick_constant_columns", "warning", "condition")))
  invisible(constant)
}

# The tests refuse constant columns: no null law holds for their coefficients.
stop_constant_columns <- function(X, arg, call) {
  constant <- constant_columns(X)
  if (!length(constant)) return(invisible(NULL))
  stop_input(call, sprintf(paste("'%s' has %s%s; %s coefficients are undefined: remove %s first,",
                                 "or give constant = \"drop\" to leave %s out"),
                           arg, if (length(constant) == 1L) "a constant " else "constant ",
                           columns_phrase(colnames(X), constant, unit = variable_unit(X)),
                           if (length(constant) == 1L) "its" else "their",
                           if (length(constant) == 1L) "it" else "them",
                           if (length(constant) == 1L) "it" else "them"))
}
