#' Which pairs of variables are dependent: a test for every pair
#'
#' For every pair of columns \eqn{(i, j)}, \eqn{i > j}, of \code{X}:
#' the pair's coefficient, a p-value for its independence, and the
#' Benjamini--Hochberg adjusted p-value over all \eqn{p(p-1)/2} pairs, which
#' controls the false discovery rate among the pairs declared dependent.  It
#' is the follow-up to a rejection by \code{\link{independence_test}}: which
#' pairs carry the dependence.
#'
#' The per-pair tests (two-sided for the correlations, one-sided for the
#' distance correlation, which is large under dependence):
#' \describe{
#'   \item{\code{"pearson"}}{the t-test, \eqn{t = r\sqrt{(n-2)/(1-r^2)}}{t = r sqrt((n-2)/(1-r^2))} on
#'     \eqn{n - 2} degrees of freedom, exact for normal data (as
#'     \code{\link{cor.test}}), with \eqn{|r|} clamped to 1 (rounding can
#'     put it a hair above).  On skewed or heavy-tailed columns its far tail
#'     is off (BH declared some null pair dependent in 15--25\% of
#'     exponential and \eqn{t_3} samples), and a warning says to use a rank
#'     coefficient or permutations.  A pair with a two-valued column takes
#'     the exact permutation law of \eqn{r} where the other column's values
#'     lie on a grid of whole numbers (binary, counts): \eqn{r} is affine in
#'     the other column's sum over the rows of one value.}
#'   \item{\code{"spearman"}}{Spearman's coefficient as the correlation of
#'     mid-ranks, with the tail of its permutation law from the exact second
#'     and fourth moments (the law \code{\link{independence_test}} uses for
#'     its Spearman maximum), exact in its moments with or without ties; the
#'     exact law of \eqn{\rho} without ties for \eqn{n \le 12}, and for a
#'     pair with a two-valued column.}
#'   \item{\code{"kendall"}}{Kendall's tau-b: without ties and for
#'     \eqn{n \le 400} the exact law of the inversion count, for a pair with
#'     a two-valued column its exact law, otherwise the tail fitted to
#'     Kendall's tie-corrected variance.}
#'   \item{\code{"dcor"}}{the bias-corrected distance correlation
#'     \eqn{R^* = \widehat{\mathrm{dCov}}^2(x, y) /
#'     \sqrt{\widehat{\mathrm{dVar}}^2(x)\widehat{\mathrm{dVar}}^2(y)}}{R* =
#'     dCov^2(x, y) / sqrt(dVar^2(x) dVar^2(y))} (Szekely and Rizzo, 2014)
#'     against its permutation law.  The unbiased estimate has exactly mean 0
#'     and variance \eqn{2\,\mathrm{dVar}^2(x)\,\mathrm{dVar}^2(y) /
#'     (n(n-3))}{2 dVar^2(x) dVar^2(y) / (n(n-3))} under independent
#'     permutations of the two columns, so the statistic is
#'     \eqn{Z = R^*\sqrt{n(n-3)/2}}{Z = R* sqrt(n(n-3)/2)}; its exact third
#'     cumulant follows from \eqn{\mathrm{tr}(A^2)}{tr(A^2)},
#'     \eqn{\sum A_{kl}^3}{sum A_kl^3} and \eqn{\mathrm{tr}(A^3)}{tr(A^3)}
#'     of each column's U-centred distance matrix \eqn{A}, and its exact
#'     fourth cumulant from \eqn{\mathrm{tr}(A^4)}{tr(A^4)},
#'     \eqn{\sum A_{kl}^4}{sum A_kl^4}, \eqn{\sum A_{kl}^2 (A^2)_{kl}}{sum
#'     A_kl^2 (A^2)_kl} and \eqn{\sum_k (\sum_l A_{kl}^2)^2}{sum_k (sum_l
#'     A_kl^2)^2} (the exact moments of a quadratic permutation statistic,
#'     expanded over the patterns of shared indices).  The one-sided p-value
#'     is the upper tail of the Pearson law with these four cumulants: of
#'     type VI (a shifted, scaled beta prime) where the kurtosis lies above
#'     that of the gamma law of the same skewness, as it does for most pairs;
#'     the shifted gamma (Pearson type III) law of the first three, as for
#'     the MRPP statistics of Mielke (1979), where it does not; the inverse
#'     gamma of the same skewness beyond the type VI region.  The estimate's
#'     law is skewed (in the limit a weighted sum of centred chi-squares), so
#'     a symmetric tail is far too liberal for univariate pairs: with the
#'     exact variance and a normal tail, which the \eqn{t}-test of Szekely
#'     and Rizzo (2013) for high-dimensional vectors approaches, 6--7\% of
#'     null pairs were rejected at the 5\% level and 1.4--2.2\% at the
#'     0.1\% level; the gamma tail of three cumulants, 0.11--0.13\% at the
#'     0.1\% level and up to 0.017\% at the 0.01\% level (at \eqn{n} = 30,
#'     50 and 100).  This test held 0.049--0.050 at 5\%, 0.101--0.109\% at
#'     0.1\% and 0.0065--0.0093\% at 0.01\% for normal, exponential,
#'     \eqn{t_3} and uniform data with \eqn{n} = 30, 50 and 100, and BH at
#'     5\% over 1225 null pairs declared some pair dependent in 2.3--3.7\% of
#'     samples (4.0--9.4\% with the gamma tail): its far tail errs on the
#'     conservative side.  It relies
#'     on four moments: for columns with very few distinct values (a binary
#'     column with a rare value) its far tail is coarse, and
#'     \code{permutations} is the safer choice.}
#' }
#' No p-value is below the probability of the pair's observed arrangement
#' under the permutations (\eqn{\prod t!/n!}{prod t! / n!} over one
#' column's tie groups; \eqn{2/n!} for \eqn{|\rho| = 1} without ties): a
#' p-value is 0 only where that probability underflows.  The BH adjustment
#' counts every pair.
#' With \code{permutations = B} every p-value is instead
#' \eqn{(1 + \#\{|r^*| \ge |r|\}) / (1 + B)}{(1 + #\{|r*| >= |r|\}) / (1 + B)} (for
#' \code{"dcor"}, one-sided, the count of \eqn{r^* \ge r}{r* >= r}) over \eqn{B}
#' permutations of the columns, each column permuted on its own (the same permutations for
#' every pair; \code{set.seed} makes them reproducible), exact under
#' independence whatever the law.  No such p-value is below
#' \eqn{1/(B + 1)}, so BH at level \eqn{q} over \eqn{m} pairs declares a
#' pair dependent only among at least \eqn{m / (q(B + 1))} of them; when
#' \eqn{1/(B + 1) > q/m} (\eqn{q} = \code{alpha}, or 0.05 for the whole
#' table) a warning (of class \code{"tarnwick_few_permutations"}) says so
#' and which \eqn{B} would let a single pair through.
#'
#' \code{adjust = "westfall_young"} calibrates the maximum instead: the
#' max-T step-down of Westfall and Young over the same permutations.  With
#' the pairs ordered by their observed \eqn{|Z|} (the statistic below;
#' Pearson's, Spearman's and the distance correlation's order is that of
#' their coefficients) \eqn{s_{(1)} \ge \dots \ge s_{(m)}}{s_(1) >= ... >=
#' s_(m)}, each permutation's successive maxima
#' \eqn{q_{(k)} = \max_{l \ge k} s^*_{(l)}}{q_(k) = max over l >= k of s*_(l)}
#' give the adjusted p-value
#' \eqn{\max_{l \le k} (1 + \#\{b: q^b_{(l)} \ge s_{(l)}\}) / (1 + B)}{max over
#' l <= k of (1 + #\{b: q_(l)^b >= s_(l)\}) / (1 + B)}, monotone in that
#' order, which controls the family-wise error rate (the probability of any
#' false discovery: exactly when all columns are independent, and with some
#' pairs dependent as far as the statistics of the others keep their joint
#' permutation law) and, unlike BH over permutation p-values, reaches a
#' level \eqn{q} with \eqn{B \ge 1/q - 1} permutations whatever the number
#' of pairs.  The call holds a few numbers per pair (no p x p matrix), and
#' with \code{alpha} returns only the pairs at or below it.
#'
#' @param X a numeric matrix or data frame, observations in rows and variables
#'   in columns: at least 4 rows (3 for the correlations) and 2 columns of
#'   finite values, none constant.
#' @param method the coefficient: \code{"pearson"} (the default),
#'   \code{"spearman"}, \code{"kendall"} or \code{"dcor"}.
#' @param permutations 0 (the default) for the per-pair tests above, or the
#'   number of permutations that calibrate every p-value.
#' @param threads,cl the threads of this R process, or a cluster of R
#'   processes, that compute the coefficients (as in \code{\link{cor_matrix}});
#'   the p-values do not depend on them.
#' @param alpha \code{NULL} (the default) for every pair, or a false discovery
#'   rate in (0, 1] for the Benjamini--Hochberg discoveries at that rate
#'   alone: the rows of the whole table whose \code{p.adjusted} is at most
#'   \code{alpha}, the same values to the bit.  Without permutations they
#'   are found without holding every pair: one pass over blocks of pairs
#'   counts the p-values on a fine grid of levels, which bounds the
#'   step-up's cut from above, and a second keeps only the pairs at or below
#'   that bound, so memory grows with the discoveries, not with the
#'   \eqn{p(p-1)/2} pairs (the coefficients are computed twice; on a
#'   cluster each worker counts and filters its own blocks and sends back
#'   only the counts and the pairs kept).  With permutations the exact cut
#'   of the step-up over the \eqn{B + 1} possible p-values is found from
#'   the permutation counts of every pair, a few numbers per pair.  With
#'   \code{adjust = "westfall_young"}, \code{alpha} is a family-wise error
#'   rate.  \code{\link{top_pairs}} keeps the strongest pairs instead.
#' @param adjust what \code{p.adjusted} is: \code{"BH"} (the default), the
#'   Benjamini--Hochberg adjustment over all pairs, or
#'   \code{"westfall_young"}, the permutation step-down of the maximum
#'   (needs \code{permutations}).
#' @param use what becomes of missing values (\code{NA}, \code{NaN}):
#'   \code{"everything"} (the default) refuses them, naming the first;
#'   \code{"complete.obs"} leaves out every observation (row) that holds
#'   one, with the result of the same call on \code{X[complete.cases(X), ]}.
#'   The tests need complete data: their null laws are those of one set of
#'   observations shared by every pair, so pairwise deletion is refused.
#' @param constant \code{"error"} (the default) refuses constant columns,
#'   whose coefficients have no null law; \code{"drop"} leaves them out
#'   (zero-count genes, say) with a warning that says how many and which (of
#'   class \code{"tarnwick_dropped_columns"}, whose element \code{columns}
#'   holds all their indices); \code{i} and \code{j} keep the column
#'   numbers of \code{X}.
#' @param transposed \code{TRUE} reads \code{X} with the variables in rows
#'   and the observations in columns (genes by samples, as Bioconductor
#'   keeps expression data); \code{FALSE} (the default) the other way round.
#'   A \code{SummarizedExperiment} is always read that way, from its first
#'   assay (for another, pass \code{assay(se, "name")} with
#'   \code{transposed = TRUE}).  The matrix is transposed once in R, a copy
#'   the size of \code{X}.
#' @return A data frame with one row per pair (per discovery with
#'   \code{alpha}), sorted by p-value: \code{i}
#'   and \code{j} (the column numbers, \eqn{i > j}), \code{var_i} and
#'   \code{var_j} (their names, if \code{X} has column names), \code{estimate}
#'   (the coefficient), \code{statistic} (\eqn{t} on \eqn{n - 2} degrees of
#'   freedom for Pearson; for the others \eqn{Z}, the coefficient over its
#'   exact null standard deviation: \eqn{\sqrt{2/(n(n-3))}}{sqrt(2/(n(n-3)))}
#'   for the distance correlation, \eqn{1/\sqrt{n-1}}{1/sqrt(n-1)} for
#'   Spearman's, Kendall's tie-corrected one for tau-b; the same with
#'   permutations), \code{p.value} and \code{p.adjusted}
#'   (Benjamini--Hochberg, or Westfall--Young's step-down).  Its class is
#'   \code{"tarnwick_pairs"}, a data frame that prints its first \code{n}
#'   rows and how many there are
#'   (\code{as.data.frame} gives the plain table; \code{head} and \code{[}
#'   keep the class); \code{\link[=summaries]{summary}} counts the
#'   discoveries and \code{\link[=plots]{plot}} draws them as a network.
#'   With \code{alpha}, the attributes \code{alpha} and \code{tests} (the
#'   number of pairs tested) say what the rows were chosen from.
#' @references
#' Westfall, P. H. and Young, S. S. (1993). \emph{Resampling-Based Multiple
#' Testing: Examples and Methods for p-Value Adjustment}. Wiley, New York.
#'
#' Benjamini, Y. and Hochberg, Y. (1995). Controlling the false discovery
#' rate: a practical and powerful approach to multiple testing. \emph{Journal
#' of the Royal Statistical Society: Series B}, 57(1), 289--300.
#'
#' Mielke, P. W. (1979). On asymptotic non-normality of null distributions of
#' MRPP statistics. \emph{Communications in Statistics -- Theory and Methods},
#' 8(15), 1541--1550.
#'
#' Szekely, G. J. and Rizzo, M. L. (2013). The distance correlation t-test of
#' independence in high dimension. \emph{Journal of Multivariate Analysis},
#' 117, 193--213.
#'
#' Szekely, G. J. and Rizzo, M. L. (2014). Partial distance correlation with
#' methods for dissimilarities. \emph{The Annals of Statistics}, 42(6),
#' 2382--2412.
#' @seealso \code{\link{independence_test}} for one test over all pairs;
#'   \code{\link{top_pairs}} for the strongest pairs.
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(60 * 6), 60, 6, dimnames = list(NULL, paste0("x", 1:6)))
#' X[, 4] <- X[, 2] + 0.5 * X[, 4]
#' X[, 6] <- X[, 1]^2 + 0.5 * X[, 6]    # dependent, yet uncorrelated
#' head(pair_tests(X), 3)
#' head(pair_tests(X, "dcor"), 3)
#' summary(pair_tests(X, "spearman"))
#'
#' # The pairs whose dependence 99 permutations show at a family-wise 5%
#' set.seed(2)
#' pair_tests(X, "spearman", permutations = 99, adjust = "westfall_young", alpha = 0.05)
#'
#' # Missing values: the observations that hold one are left out
#' Xm <- X
#' Xm[c(3, 8), 2] <- NA
#' pair_tests(Xm, use = "complete.obs")
#'
#' # Constant columns (a gene never expressed) left out, with a warning;
#' # i and j keep the column numbers of X
#' X0 <- cbind(X, zero = 0)
#' print(pair_tests(X0, constant = "drop"), n = 3)
#'
#' # Genes in rows, samples in columns
#' G <- t(X)
#' identical(pair_tests(G, transposed = TRUE), pair_tests(X))
#' @export
pair_tests <- function(X, method = c("pearson", "spearman", "kendall", "dcor"),
                       permutations = 0, threads = NULL, cl = NULL, alpha = NULL,
                       use = c("everything", "complete.obs"), constant = c("error", "drop"),
                       transposed = FALSE, adjust = c("BH", "westfall_young")) {
  call <- sys.call()
  sample <- pair_sample(X, method, use, constant, transposed, "pair_tests", call)
  method <- sample$method; X <- sample$X; columns <- sample$columns; dropped <- sample$dropped
  p <- ncol(X)
  permutations <- as_permutation_count(permutations, 1L, call)
  adjust <- as_pair_adjust(adjust, permutations, call)
  if (!is.null(alpha)) alpha <- as_fdr_level(alpha, call)
  pairs_phrase <- function(what) sprintf(what, format(scanned_pairs(p), big.mark = ","))
  if (permutations > 0L) {
    # No p x p matrix: a few numbers per pair, and the table of every pair
    # (about 14 numbers each with the sorting's copies) without alpha.
    check_pairs_memory(p, (permutation_pair_bytes(adjust) +
                             if (is.null(alpha)) pair_row_bytes else 0) * scanned_pairs(p),
                       pairs_phrase(if (is.null(alpha))
                         "holding the permutation counts of the %s pairs and their table"
                         else "holding the permutation counts of the %s pairs"),
                       paste(if (is.null(alpha)) "alpha = 0.05 keeps only the discoveries;",
                             "independence_test(permutations =) tests all the pairs at once",
                             "without storing them, or pass fewer columns"), call)
  } else if (is.null(alpha)) {
    # The p x p matrix of coefficients, and the table: about 14 numbers per
    # pair with the sorting's copies (not for the streamed discoveries of alpha).
    check_pairs_memory(p, 8 * as.double(p)^2 + pair_row_bytes * scanned_pairs(p),
                       sprintf("the %s x %s matrix of coefficients and a table of one row per pair",
                               format(p, big.mark = ","), format(p, big.mark = ",")),
                       paste("pair_tests(alpha = 0.05) keeps only the discoveries, top_pairs()",
                             "the strongest, independence_test() tests all the pairs at once",
                             "without storing them, or pass fewer columns"), call)
  }
  stop_constant_columns(X, "X", call)
  cl <- as_cluster(cl, call = call)
  if (!is.null(threads)) threads <- as_threads(threads, call = call)

  R <- if (method %in% c("spearman", "kendall")) column_ranks(X) else X
  if (permutations > 0L)
    return(permuted_pair_tests(X, R, method, permutations, adjust, alpha, threads, cl,
                               columns, dropped, call))
  if (!is.null(alpha))
    return(screened_pair_tests(X, R, method, alpha, threads, cl, columns, dropped, call = call))
  pairs <- scanned_pair_indices(p, 1L)
  estimate <- pair_coefficients(R, method, pairs, threads, cl)
  tested <- pair_p_values(pair_null_laws(method, X, R, threads), estimate, pairs$i, pairs$j)
  pair_results(X, method, pairs$i, pairs$j, tested$estimate, tested$statistic, tested$p_value,
               length(tested$p_value), columns, dropped)
}

# The sample of pair_tests and top_pairs (`fun`, named in the messages),
# checked: the method, and X without the constant columns that constant =
# "drop" leaves out (`columns`: the kept columns' numbers in the user's
# sample; `dropped`: the others).
pair_sample <- function(X, method, use, constant, transposed, fun, call) {
  method <- match_choice(method, c("pearson", "spearman", "kendall", "dcor"), "method", call)
  use <- as_use(use, call)
  X <- as_sample_matrix(X, "X", min_n = if (method == "dcor") 4L else 3L,
                        max_n = max_n_distance, needs = sprintf("%s(method = \"%s\")", fun, method),
                        call = call, use = use, transposed = transposed)
  columns <- constant_columns_kept(X, constant, "X", call)
  dropped <- setdiff(seq_len(ncol(X)), columns)
  X <- X[, columns, drop = FALSE]
  if (ncol(X) < 2L)
    stop_input(call, sprintf("'X' has %s; %s needs at least 2 variables",
                             count_of(ncol(X), "column"), fun))
  list(method = method, X = X, columns = columns, dropped = dropped)
}

# What the per-pair null laws of `method` need of the sample, computed once
# per variable: pair_p_values applies them to any set of pairs (the rank
# coefficients' tails on `threads` threads, by default all; `warn` FALSE
# leaves Pearson's warning about skewed columns to the caller).
pair_null_laws <- function(method, X, R, threads = NULL, warn = TRUE) {
  n <- nrow(X)
  switch(method,
         pearson = {
           if (warn) warn_pearson_pairs(X)
           list(method = method, n = n, two = two_valued_laws(X),
                log_factorials = tie_log_factorials(X))
         },
         dcor = {
           moments <- distance_moments(X, threads)
           fourth <- distance_fourth_moments(X, moments, threads)
           # t summed from A, exact where the streaming form loses digits.
           moments[, "t"] <- fourth[, "t"]
           list(method = method, n = n, moments = moments, fourth = fourth)
         },
         list(method = method, n = n, law = c(law_of(method, X, R, 1L, threads), list(threads = threads)),
              log_factorials = tie_log_factorials(R)))
}

# The statistics and p-values of the pairs (i, j) of coefficients
# `estimate`, under the laws of pair_null_laws: list(estimate, statistic,
# p_value), the estimate as the test reads it.
pair_p_values <- function(laws, estimate, i, j) {
  n <- laws$n
  if (laws$method == "pearson") {
    # Rounding can put |r| a hair above 1 (1.0000000000000002 for two equal
    # columns), where the t statistic would be NaN.
    estimate <- pmax(-1, pmin(1, estimate))
    statistic <- pair_statistic("pearson", estimate, n)
    p_value <- 2 * stats::pt(-abs(statistic), n - 2)
    # A pair with a two-valued column takes its exact permutation law: the
    # t-test's normal theory does not hold there, and its p-value 0 at
    # |r| = 1 is no probability that the permutations give.
    two <- laws$two
    if (two$any) {
      e <- two$exact(i, j)
      if (any(e)) {
        v <- two$tail(estimate[e]^2, i[e], j[e])
        p_value[e] <- ifelse(is.na(v), p_value[e], v)
      }
    }
    p_value <- pmax(p_value, arrangement_probability(laws$log_factorials, i, j, n))
  } else if (laws$method == "dcor") {
    cumulants <- distance_pair_cumulants(laws$moments, i, j, n, laws$fourth)
    statistic <- pair_statistic("dcor", estimate, n)
    p_value <- pearson_upper(statistic, cumulants$third / cumulants$variance^1.5,
                             cumulants$fourth / cumulants$variance^2)
    # A column whose U-centred distances vanish (one value apart from all the
    # others, which are equal): the pair's estimate is 0 under every permutation.
    degenerate <- !(cumulants$variance > 0)
    statistic[degenerate] <- 0
    p_value[degenerate] <- 1
  } else {
    statistic <- pair_statistic(laws$method, estimate, n, i, j, laws$law)
    # Each pair's tail at its own value is at least the probability of its
    # own arrangement.
    p_value <- pmax(pair_tails(laws$law, estimate^2, i, j),
                    arrangement_probability(laws$log_factorials, i, j, n))
  }
  list(estimate = estimate, statistic = statistic, p_value = p_value)
}

# The result table of pair_tests, sorted by p-value, with BH over `tests`
# tests (all the pairs, also when only some of them are given) or the
# step-down's `adjusted` p-values: a pair table
# whose i and j are the numbers of X's columns before `dropped` left it
# (X's column k is column columns[k] of the user's sample).
pair_results <- function(X, method, i, j, estimate, statistic, p_value, tests,
                         columns = seq_len(ncol(X)), dropped = integer(), adjusted = NULL) {
  p_value <- pmin(1, p_value)
  names <- colnames(X)
  out <- data.frame(i = columns[i], j = columns[j], stringsAsFactors = FALSE)
  if (!is.null(names)) {
    out$var_i <- names[i]
    out$var_j <- names[j]
  }
  out$estimate <- estimate
  out$statistic <- statistic
  out$p.value <- p_value
  # Over all the pairs: a NaN p-value (none is expected) must not shrink the
  # number of tests that BH adjusts for.
  out$p.adjusted <- if (is.null(adjusted)) stats::p.adjust(p_value, "BH", n = tests) else adjusted
  out <- out[order(out$p.value, -abs(out$estimate)), , drop = FALSE]
  rownames(out) <- NULL
  pair_table(out, method, n = nrow(X), p = ncol(X), dropped = dropped,
             adjust = if (is.null(adjusted)) "BH" else "westfall_young")
}

# Each pair's test statistic: t on n - 2 degrees of freedom for Pearson's
# coefficient; for the others the coefficient over its exact null standard
# deviation (sqrt(2 / (n(n - 3))) for the distance correlation, 1/sqrt(n - 1)
# for the correlation of mid-ranks, Kendall's tie-corrected one for tau-b).
# `law` is the rank coefficients' law_of(), whose mean square at the pairs
# (i, j) is the variance.
pair_statistic <- function(method, estimate, n, i = NULL, j = NULL, law = NULL) {
  switch(method,
         pearson = {
           r <- pmax(-1, pmin(1, estimate))  # |r| rounded a hair above 1
           r * sqrt((n - 2) / (1 - r^2))
         },
         dcor = estimate * sqrt(n * (n - 3) / 2),
         estimate / sqrt(law$mean_sq(i, j)))
}

# The coefficient of every pair in `pairs`, from the pair engine's matrices:
# Pearson's of the values; of the ranks R, the correlation of mid-ranks (the
# rank-difference formula on rescaled mid-ranks) and tau-b; or the
# bias-corrected distance correlation.
pair_coefficients <- function(R, method, pairs, threads = NULL, cl = NULL) {
  index <- cbind(pairs$i, pairs$j)
  switch(method,
         pearson = cor_matrix(R, "pearson", threads = threads, cl = cl)[index],
         spearman = cor_matrix(midrank_scores(R), "spearman", ranks = FALSE,
                               threads = threads, cl = cl)[index],
         kendall = pair_matrix(R, "tau_b", call_threads(threads, cl, NULL), cl)[index],
         dcor = dcor_matrix(R, threads = threads, cl = cl)[index])
}

# The t-test of pair_tests(method = "pearson") is exact for normal columns;
# for skewed or heavy-tailed ones its far tail, which BH uses, is off (BH at
# 5% declared some null pair dependent in 15-25% of exponential and t3
# samples).
warn_pearson_pairs <- function(X) {
  departure <- normality_departure(X)
  if (departure > 3)
    warning(sprintf(paste("the columns of 'X' are skewed or heavy-tailed (%.0f standard errors",
                          "from the normal value): the t-test of pair_tests(method = \"pearson\")",
                          "assumes normal data and its small p-values may be far too small; use",
                          "method = \"spearman\" or \"kendall\", or permutations = 999"), departure),
            call. = FALSE)
}
