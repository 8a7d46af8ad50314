# summary() of tests, scans and pair tables: what a result says, in a few
# lines, as an object that prints itself and whose parts can be read.

#' Summaries of tests, scans and pair tables
#'
#' \code{summary} condenses a result of \code{\link{independence_test}},
#' \code{\link{banded_scan}} or \code{\link{pair_tests}} into what it says:
#' which tests reject at a level, what each statistic is per pair against
#' its value under independence, and how many pairs are declared dependent
#' and which variables carry them.
#'
#' @param object a result of \code{\link{independence_test}} (class
#'   \code{"tarnwick_tests"}), \code{\link{banded_scan}}
#'   (\code{"tarnwick_scan"}) or \code{\link{pair_tests}}
#'   (\code{"tarnwick_pairs"}).
#' @param level the level of the tests (for a pair table, the false
#'   discovery rate: a pair is declared dependent when its
#'   Benjamini--Hochberg adjusted p-value is below \code{level}).
#' @param top for a pair table: how many of the variables with the most
#'   discoveries to list.
#' @param x a summary, for \code{print}.
#' @param ... ignored.
#' @return An object of class \code{"summary.tarnwick_tests"},
#'   \code{"summary.tarnwick_scan"} or \code{"summary.tarnwick_pairs"}, a
#'   list that prints as a short report:
#' \describe{
#'   \item{tests}{\code{table}, one row per test (\code{test},
#'     \code{p.value}, \code{reject} at \code{level}, and \code{law}, the
#'     null law behind the p-value), \code{level}, \code{n}, \code{p},
#'     \code{m} and \code{pairs}.}
#'   \item{scans}{\code{table}, one row per statistic computed:
#'     \code{value}, \code{per_pair} (a sum over the number of pairs) and
#'     \code{independent}, its expected value per pair when the columns are
#'     independent and untied (0 for the distance covariances, \eqn{1/(n-1)}
#'     for a squared Pearson or Spearman coefficient, \eqn{2(2n+5)/(9n(n-1))}
#'     for a squared tau-a), and \code{n}, \code{p}, \code{m},
#'     \code{pairs}.}
#'   \item{pair tables}{\code{method}, \code{pairs}, \code{discoveries}
#'     (the number of pairs with \code{p.adjusted < level} at the levels 0.01,
#'     0.05, 0.1 and \code{level}; \code{NULL} for the strongest pairs of
#'     \code{\link{top_pairs}}, all of which count as found), \code{adjust}
#'     (what \code{p.adjusted} controls: \code{"BH"}, the false discovery
#'     rate, or \code{"westfall_young"}, the family-wise error rate),
#'     \code{estimate} (quantiles of the coefficients, of all pairs and of
#'     those declared dependent), and \code{hubs}, the variables in most
#'     declared pairs with their count.  For the discoveries of
#'     \code{pair_tests(alpha = )}, \code{pairs} is the number of pairs
#'     tested, \code{discoveries} stops at \code{alpha} (the table holds
#'     no pair above it), \code{estimate} has the discoveries' row only, and
#'     \code{level} is at most \code{alpha}.}
#' }
#' @seealso \code{\link{plot.tarnwick_tests}} for the same results as
#'   plots.
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(50 * 8), 50, 8, dimnames = list(NULL, paste0("g", 1:8)))
#' X[, 2] <- X[, 1] + X[, 2]
#' X[, 3] <- X[, 1] - X[, 3]
#' summary(independence_test(X))
#' summary(banded_scan(X, m = 2))
#' summary(pair_tests(X, "spearman"))
#' @name summaries
NULL

#' @rdname summaries
#' @export
summary.tarnwick_tests <- function(object, level = 0.05, ...) {
  level <- as_level(level, sys.call())
  table <- as.data.frame(object)
  first <- if (length(object)) object[[1L]]$parameter else c(N = NA, n = NA, p = NA, m = NA)
  out <- list(
    table = data.frame(test = table$test, p.value = table$p.value,
                       reject = table$p.value <= level,
                       law = ifelse(names(object) == "combined",
                                    "the smallest p-value, against the same permutations",
                                    vapply(unclass(object), function(t) sub("^[^,]*, ", "", t$method), "")),
                       row.names = NULL, stringsAsFactors = FALSE),
    level = level, n = unname(first["n"]), p = unname(first["p"]), m = unname(first["m"]),
    pairs = unname(first["N"]))
  structure(out, class = "summary.tarnwick_tests")
}

#' @rdname summaries
#' @export
print.summary.tarnwick_tests <- function(x, ...) {
  t <- x$table
  cat(sprintf("%d of %d tests reject independence at level %s (n = %s, p = %s, m = %s, %s)\n",
              sum(t$reject), nrow(t), format(x$level), format(x$n), format(x$p), format(x$m),
              count_of(x$pairs, "pair")))
  if (nrow(t)) {
    laws <- unique(t$law)
    shown <- data.frame(test = t$test, p.value = format.pval(t$p.value, digits = 3L),
                        reject = ifelse(t$reject, "yes", "no"), law = match(t$law, laws),
                        stringsAsFactors = FALSE)
    print(shown, row.names = FALSE, right = FALSE)
    cat(sprintf("law %d: %s\n", seq_along(laws), laws), sep = "")
  }
  invisible(x)
}

#' @rdname summaries
#' @export
summary.tarnwick_scan <- function(object, ...) {
  statistics <- intersect(scan_statistics, names(object))
  n <- object$n
  independent <- c(dcov = 0, variance = NA, pearson = 1 / (n - 1), spearman = 1 / (n - 1),
                   kendall = 2 * (2 * n + 5) / (9 * n * (n - 1)))
  value <- vapply(statistics, function(s) object[[s]], 0, USE.NAMES = FALSE)
  sums <- endsWith(statistics, "_sum")
  table <- data.frame(statistic = statistics, value = value,
                      per_pair = ifelse(sums, value / object$pairs, NA_real_),
                      independent = ifelse(sums, independent[sub("_.*", "", statistics)],
                                           NA_real_),
                      row.names = NULL, stringsAsFactors = FALSE)
  structure(list(table = table, n = n, p = object$p, m = object$m, pairs = object$pairs),
            class = "summary.tarnwick_scan")
}

#' @rdname summaries
#' @export
print.summary.tarnwick_scan <- function(x, ...) {
  cat(sprintf("Banded scan of %s (n = %s, p = %s, m = %s)\n", count_of(x$pairs, "pair"),
              format(x$n), format(x$p), format(x$m)))
  if (nrow(x$table)) {
    shown <- x$table
    shown[-1L] <- lapply(shown[-1L], function(v) ifelse(is.na(v), "", format(signif(v, 4L))))
    print(shown, row.names = FALSE, right = FALSE)
    cat("per_pair: a sum over the pairs; independent: its mean per pair for independent,",
        "untied columns\n")
  }
  invisible(x)
}

#' @rdname summaries
#' @export
summary.tarnwick_pairs <- function(object, level = 0.05, top = 5L, ...) {
  level <- as_level(level, sys.call())
  adjusted <- object$p.adjusted
  # pair_tests(alpha =) kept only the pairs with p.adjusted <= alpha: the
  # counts at higher levels, and the coefficients of all pairs, are not there.
  alpha <- attr(object, "alpha")
  if (!is.null(alpha)) level <- min(level, alpha)
  levels <- sort(unique(c(0.01, 0.05, 0.1, level)))
  if (!is.null(alpha)) levels <- levels[levels <= alpha]
  # top_pairs' table has no p.adjusted: its rows are the pairs it found.
  found <- if (is.null(adjusted)) rep(TRUE, nrow(object)) else adjusted < level
  quantiles <- function(v) if (length(v)) stats::quantile(v, c(0, 0.25, 0.5, 0.75, 1))
                           else stats::setNames(rep(NA_real_, 5L), c("0%", "25%", "50%", "75%", "100%"))
  names_i <- if (!is.null(object$var_i)) object$var_i else as.character(object$i)
  names_j <- if (!is.null(object$var_j)) object$var_j else as.character(object$j)
  hubs <- sort(table(c(names_i[found], names_j[found])), decreasing = TRUE)
  structure(list(
    method = attr(object, "method"), level = level, alpha = alpha,
    pairs = if (is.null(alpha)) nrow(object) else attr(object, "tests"),
    discoveries = if (!is.null(adjusted))
      stats::setNames(vapply(levels, function(l) sum(adjusted < l), 0L), format(levels)),
    adjust = attr(object, "adjust"),
    estimate = if (is.null(adjusted)) rbind(all = quantiles(object$estimate))
               else if (!is.null(alpha)) rbind(dependent = quantiles(object$estimate[found]))
               else rbind(all = quantiles(object$estimate),
                          dependent = quantiles(object$estimate[found])),
    hubs = utils::head(hubs, top), dropped = attr(object, "dropped")),
    class = "summary.tarnwick_pairs")
}

#' @rdname summaries
#' @export
print.summary.tarnwick_pairs <- function(x, ...) {
  strongest <- is.null(x$discoveries)
  cat(sprintf("%s, %s: %s\n", if (strongest) "Strongest pairs" else "Pair tests",
              pair_method_label(x$method), count_of(x$pairs, "pair")))
  if (length(x$dropped))
    cat(sprintf("(%s left out as constant)\n", count_of(length(x$dropped), "column")))
  if (!is.null(x$alpha))
    cat(sprintf("(only the discoveries at alpha = %s were kept)\n", format(x$alpha)))
  if (!strongest) {
    cat(sprintf("Pairs declared dependent (p.adjusted below the %s):\n",
                pair_adjust_label(x$adjust)))
    print(x$discoveries)
    cat("\n")
  }
  cat("Coefficients (quantiles):\n")
  print(signif(x$estimate, 3L))
  if (length(x$hubs)) {
    cat(if (strongest) "\nVariables in most of these pairs:\n"
        else sprintf("\nVariables in most dependent pairs at %s:\n", format(x$level)))
    print(stats::setNames(as.vector(x$hubs), names(x$hubs)))
  }
  invisible(x)
}

as_level <- function(level, call) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    stop_input(call, sprintf("'level' must be a single number between 0 and 1, not %s",
                             describe_object(level)))
  level
}
