# Methods that let results be subset and tabulated like ordinary R objects.

#' @rdname independence_test
#' @param i indices or names of the tests to keep.
#' @export
`[.tarnwick_tests` <- function(x, i) {
  kept <- unclass(x)[i]
  if (anyNA(names(kept))) {
    stop(simpleError(sprintf("'i' selects no test at %s; the tests are %s",
                             if (is.character(i)) sprintf("\"%s\"", i[!i %in% names(x)][1L])
                             else sprintf("position %s", format(i[which(is.na(names(kept)))[1L]])),
                             list_phrase(sprintf("\"%s\"", names(x)), "and")), sys.call()))
  }
  structure(kept, class = class(x))
}

#' @rdname banded_scan
#' @param x a \code{"tarnwick_scan"} object.
#' @param digits significant digits to print.
#' @param ... ignored.
#' @export
print.tarnwick_scan <- function(x, digits = getOption("digits"), ...) {
  cat(sprintf("Banded scan: n = %s observations, p = %s variables, m = %s\n",
              format(x$n), format(x$p), format(x$m)))
  cat(sprintf("%s of variables at least %s apart\n", count_of(x$pairs, "pair"),
              format(max(x$m, 1))))
  if (!is.null(x$dcov_sum) || !is.null(x$variance_term)) {
    cat(sprintf("\nDistance covariance sum: %s   variance term: %s\n",
                if (is.null(x$dcov_sum)) "not computed" else format(x$dcov_sum, digits = digits),
                if (is.null(x$variance_term)) "not computed"
                else format(x$variance_term, digits = digits)))
  }
  coefficients <- c(Pearson = "pearson", Kendall = "kendall", Spearman = "spearman")
  present <- vapply(coefficients, function(k) !is.null(x[[paste0(k, "_sum")]]) ||
                      !is.null(x[[paste0(k, "_max")]]), TRUE)
  if (any(present)) {
    column <- function(reduction) {
      v <- lapply(coefficients[present], function(k) x[[paste0(k, reduction)]])
      out <- rep("", length(v))
      given <- !vapply(v, is.null, TRUE)
      if (any(given)) out[given] <- format(unlist(v[given]), digits = digits)
      out
    }
    table <- data.frame(`sum of squares` = column("_sum"), `largest square` = column("_max"),
                        row.names = names(coefficients)[present], check.names = FALSE)
    if (!is.null(x$max_pairs)) {
      at <- x$max_pairs[match(coefficients[present], rownames(x$max_pairs)), , drop = FALSE]
      table$`at columns` <- ifelse(is.na(at[, 1L]), "", sprintf("(%d, %d)", at[, 1L], at[, 2L]))
    }
    cat("\n")
    print(table)
  }
  invisible(x)
}

#' @rdname banded_scan
#' @param row.names,optional as for \code{\link{as.data.frame}}.
#' @export
as.data.frame.tarnwick_scan <- function(x, row.names = NULL, optional = FALSE, ...) {
  statistics <- intersect(scan_statistics, names(x))
  at <- matrix(NA_integer_, length(statistics), 2L)
  if (!is.null(x$max_pairs)) {
    k <- match(sub("_max$", "", statistics), rownames(x$max_pairs))
    at[!is.na(k), ] <- x$max_pairs[k[!is.na(k)], , drop = FALSE]
  }
  data.frame(statistic = statistics,
             value = vapply(statistics, function(s) x[[s]], 0, USE.NAMES = FALSE),
             i = at[, 1L], j = at[, 2L],
             m = rep(x$m, length(statistics)),
             pairs = rep(as.double(x$pairs), length(statistics)),
             row.names = row.names, stringsAsFactors = FALSE)
}

#' @rdname independence_test
#' @param x an object returned by \code{independence_test}.
#' @param row.names,optional,... as for \code{\link{as.data.frame}}.
#' @export
as.data.frame.tarnwick_tests <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(
    test = names(x),
    statistic = vapply(x, function(t) names(t$statistic), ""),
    value = vapply(x, function(t) unname(t$statistic), 0),
    p.value = vapply(x, function(t) t$p.value, 0),
    estimate = vapply(x, function(t) unname(t$estimate), 0),
    row.names = row.names, stringsAsFactors = FALSE)
}

#' @rdname independence_test
#' @param digits significant digits of the printed statistics.
#' @export
print.tarnwick_tests <- function(x, digits = 4L, ...) {
  if (!length(x)) {
    cat("No tests.\n")
    return(invisible(x))
  }
  first <- x[[1L]]
  par <- first$parameter
  cat(sprintf("\nTests of independence among the variables of %s\n", first$data.name))
  cat(sprintf("n = %d observations, p = %d variables, m = %d: N = %s scanned\n",
              as.integer(par[["n"]]), as.integer(par[["p"]]), as.integer(par[["m"]]),
              count_of(par[["N"]], "pair")))
  cat(sprintf("alternative: %s\n\n", first$alternative))
  table <- as.data.frame(x)
  shown <- data.frame(
    test = table$test, estimate = format(table$estimate, digits = digits),
    statistic = paste(table$statistic, "=", format(table$value, digits = digits)),
    p.value = format.pval(table$p.value, digits = max(1L, digits - 1L)),
    stringsAsFactors = FALSE)
  print(shown, row.names = FALSE, right = FALSE)
  invisible(x)
}

# ---- Pair tables ----------------------------------------------------------------

# pair_tests' result: a data frame with one row per pair, of class
# "tarnwick_pairs", carrying the method, the sample's n and p, the columns
# left out as constant and what p.adjusted is ("BH", "westfall_young"; NULL
# for top_pairs' table, which has none).
pair_table <- function(df, method, n, p, dropped = integer(), adjust = NULL) {
  structure(df, class = c("tarnwick_pairs", "data.frame"), method = method, n = n, p = p,
            dropped = dropped, adjust = adjust)
}

# What p.adjusted controls, for print and summary.
pair_adjust_label <- function(adjust) {
  if (identical(adjust, "westfall_young")) "family-wise error rate, Westfall-Young"
  else "false discovery rate"
}

pair_method_label <- function(method) {
  switch(method, pearson = "Pearson", spearman = "Spearman", kendall = "Kendall (tau-b)",
         dcor = "distance correlation", method)
}

#' @rdname pair_tests
#' @param x a pair table returned by \code{pair_tests}.
#' @param i,j rows and columns, as for a data frame; the result stays a pair
#'   table as long as it is a data frame.
#' @param drop as for a data frame.
#' @export
`[.tarnwick_pairs` <- function(x, i, j, drop) {
  kept <- NextMethod()
  if (!is.data.frame(kept)) return(kept)
  pair_table(kept, attr(x, "method"), attr(x, "n"), attr(x, "p"), attr(x, "dropped"),
             attr(x, "adjust"))
}

#' @rdname pair_tests
#' @param row.names,optional as for \code{\link{as.data.frame}}.
#' @param ... ignored.
#' @export
as.data.frame.tarnwick_pairs <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- x
  attributes(out) <- list(names = names(x), row.names = .row_names_info(x, 0L),
                          class = "data.frame")
  if (!is.null(row.names)) row.names(out) <- row.names
  out
}

#' @rdname pair_tests
#' @param n for \code{print}: the number of rows to show (\code{Inf} for all).
#' @param digits significant digits of the printed numbers.
#' @export
print.tarnwick_pairs <- function(x, n = 10L, digits = 4L, ...) {
  rows <- nrow(x)
  header <- sprintf("%s, %s: %s", if (is.null(x$p.adjusted)) "Strongest pairs" else "Pair tests",
                    pair_method_label(attr(x, "method")), count_of(rows, "pair"))
  if (!is.null(attr(x, "n")))
    header <- sprintf("%s of %s, n = %s", header, count_of(attr(x, "p"), "variable"),
                      format(attr(x, "n")))
  cat(header, "\n", sep = "")
  if (length(attr(x, "dropped")))
    cat(sprintf("(%s left out as constant)\n", count_of(length(attr(x, "dropped")), "column")))
  wy <- if (identical(attr(x, "adjust"), "westfall_young")) " (family-wise, Westfall-Young)" else ""
  alpha <- attr(x, "alpha")
  if (!is.null(alpha))
    cat(sprintf("the discoveries at alpha = %s, p.adjusted <= alpha%s, of %s tested\n",
                format(alpha), wy, count_of(attr(x, "tests"), "pair")))
  else if (!is.null(x$p.adjusted) && rows)
    cat(sprintf("%s with p.adjusted < 0.05%s\n", count_of(sum(x$p.adjusted < 0.05), "pair"), wy))
  shown <- as.data.frame(x)[seq_len(min(rows, n)), , drop = FALSE]
  if (nrow(shown)) {
    numeric_columns <- vapply(shown, is.double, TRUE)
    shown[numeric_columns] <- lapply(shown[numeric_columns], signif, digits = digits)
    print(shown, digits = digits)
  }
  if (rows > nrow(shown))
    cat(sprintf("# ... %s more: print(x, n = Inf) shows all, as.data.frame(x) gives the table\n",
                count_of(rows - nrow(shown), "pair")))
  invisible(x)
}
