# pair_tests(permutations = B): every pair's permutation p-value and, with
# adjust = "westfall_young", the permutation calibration of the maximum.
#
# Permutation b permutes each column on its own (permutation_draws and
# permuted_order, the draws in the order b = 1, 2, ...), and the pairs'
# coefficients of the permuted sample come block by block from the passes of
# pair_screen.R, so no p x p matrix is formed: the call holds a few numbers
# per pair (the observed coefficients, the counts) and one block.
#
# Westfall and Young's max-T step-down (Westfall and Young, 1993): with the
# pairs ordered by their observed key s_(1) >= ... >= s_(m)
# (|statistic|; the distance correlation's own value), each permutation
# gives the successive maxima q_(k) = max_{l >= k} s*_(l) of its keys, and
# the adjusted p-value of the k-th pair is
#   max_{l <= k} (1 + #{b : q_(l)^b >= s_(l)}) / (1 + B),
# which is monotone in the observed order and controls the family-wise error
# rate: exactly when every column is independent of the others, and in
# general where the statistics of the independent pairs keep their joint
# permutation law whatever the dependent pairs do (subset pivotality).  The
# successive maxima of one permutation are formed over a vector of its keys
# in the observed order.  The key is |estimate| for Pearson's and Spearman's
# coefficients (whose null standard deviation is the same for every pair),
# the estimate itself for the distance correlation, and |estimate| over the
# pair's tie-corrected standard deviation for tau-b: the maximum is taken
# over comparable statistics.

# What one pair costs the permutation tests beyond its table row: the
# observed coefficient, the count, the p-value and its pair, and, for the
# step-down, the observed order, the pair's scale, the counts and the
# successive maxima with their temporaries.
permutation_pair_bytes <- function(adjust) 36 + if (adjust == "westfall_young") 72 else 0

# 'adjust' of pair_tests.
as_pair_adjust <- function(adjust, permutations, call) {
  adjust <- match_choice(adjust, c("BH", "westfall_young"), "adjust", call)
  if (adjust == "westfall_young" && permutations == 0L)
    stop_input(call, paste("adjust = \"westfall_young\" calibrates the maximum over the pairs",
                           "by permutations: give permutations = 999, say"))
  adjust
}

# With B permutations no p-value is below 1 / (B + 1): BH at level q over m
# pairs declares K pairs dependent only when K / m q >= 1 / (B + 1), and the
# step-down's adjusted p-values are no smaller.  `alpha` NULL: the level of
# the table's p.adjusted that print and summary use first, 0.05.
warn_few_permutations <- function(permutations, tests, adjust, alpha) {
  level <- if (is.null(alpha)) 0.05 else alpha
  smallest <- 1 / (1 + permutations)
  message <- if (adjust == "BH" && smallest > level / tests) {
    sprintf(paste(
      "with %s no p-value is below 1/(B + 1) = %s, so Benjamini-Hochberg at %s over %s",
      "declares pairs dependent only if %s or more of them reach it; B >= %s lets a single",
      "pair through, or adjust = \"westfall_young\" calibrates the maximum with these permutations"),
      count_of(permutations, "permutation"), format(signif(smallest, 3)), format(level),
      count_of(tests, "pair"),
      format(ceiling(tests / (level * (1 + permutations))), big.mark = ",", scientific = FALSE),
      format(ceiling(tests / level) - 1, big.mark = ",", scientific = FALSE))
  } else if (adjust == "westfall_young" && smallest > level) {
    sprintf(paste("with %s no adjusted p-value is below 1/(B + 1) = %s, above the level %s;",
                  "B >= %s permutations can reach it"),
            count_of(permutations, "permutation"), format(signif(smallest, 3)), format(level),
            format(ceiling(1 / level) - 1, big.mark = ",", scientific = FALSE))
  }
  if (!is.null(message))
    warning(structure(class = c("tarnwick_few_permutations", "warning", "condition"),
                      list(message = message, call = NULL)))
}

# The pairs (i, j) at positions `k` (1-based) of pair order among p columns:
# row i holds the pairs (i - 1)(i - 2)/2 + 1 .. i(i - 1)/2.
pairs_at <- function(k, p) {
  i <- ceiling((1 + sqrt(1 + 8 * k)) / 2)
  low <- (i - 1) * (i - 2) / 2 >= k
  i[low] <- i[low] - 1
  high <- i * (i - 1) / 2 < k
  i[high] <- i[high] + 1
  list(i = as.integer(i), j = as.integer(k - (i - 1) * (i - 2) / 2))
}

# The positions of the pairs whose Benjamini-Hochberg adjusted p-value over
# all of them (p.adjust(, "BH")) is at most alpha, from the counts `exceed`
# of the p-values (1 + exceed) / (1 + B).  p.adjust gives a group of equal
# p-values v the running minimum, from the largest p-value down, of
# n / i * v at the group's largest rank i = N(v), the count of p-values
# <= v: the same operations per level here, so the same bits.
bh_permutation_discoveries <- function(exceed, permutations, alpha) {
  tests <- length(exceed)
  levels <- (1 + 0:permutations) / (1 + permutations)
  counts <- tabulate(exceed + 1L, permutations + 1L)
  value <- ifelse(counts > 0, tests / cumsum(counts) * levels, Inf)
  adjusted <- pmin(1, rev(cummin(rev(value))))
  which(adjusted[exceed + 1L] <= alpha)
}

# pair_tests(X, method, permutations = B, adjust, alpha): the whole table, or
# the rows with p.adjusted <= alpha.
permuted_pair_tests <- function(X, R, method, permutations, adjust, alpha, threads, cl,
                                columns, dropped, call, block_pairs = screen_block_pairs) {
  n <- nrow(X); p <- ncol(X)
  tests <- scanned_pairs(p)
  threads <- call_threads(threads, cl, NULL)
  warn_few_permutations(permutations, tests, adjust, alpha)
  estimate <- pair_values(X, R, method, threads, cl, block_pairs)
  law <- if (method %in% c("spearman", "kendall")) law_of(method, X, R, 1L)
  exceed <- integer(tests)
  step_down <- adjust == "westfall_young"
  if (step_down) {
    scale <- if (method == "kendall") {
      pairs <- scanned_pair_indices(p, 1L)
      sqrt(law$mean_sq(pairs$i, pairs$j))
    } else 1
    order_key <- pair_key(method, estimate) / scale
    rank <- order(order_key, decreasing = TRUE)  # ties in pair order
    sorted <- order_key[rank]
    rm(order_key)
    position <- integer(tests)
    position[rank] <- seq_len(tests)
    rm(rank)
    reached <- integer(tests)
    permuted <- numeric(tests)
  }
  bar <- if (show_progress()) utils::txtProgressBar(max = permutations, style = 3)
  on.exit(if (!is.null(bar)) close(bar))
  for (b in seq_len(permutations)) {
    Rb <- matrix(R[permuted_order(permutation_draws(n, p, 1L), n, p)], n, p)
    screen_passes(Rb, Rb, method, threads, cl, laws = FALSE, block_pairs = block_pairs,
                  progress = FALSE, body = function(pass, jobs) {
      pass(list(kind = "values"), function(k, v) {
        if (!length(v)) return()
        at <- jobs[[k]]$offset + seq_along(v)
        key <- pair_key(method, v)
        exceed[at] <<- exceed[at] + (key >= pair_key(method, estimate[at]))
        if (step_down)
          permuted[position[at]] <<- key / (if (length(scale) > 1L) scale[at] else scale)
      })
    })
    if (step_down) reached <- reached + (rev(cummax(rev(permuted))) >= sorted)
    if (!is.null(bar)) utils::setTxtProgressBar(bar, b)
  }
  adjusted <- if (step_down) cummax((1 + reached) / (1 + permutations))[position]
  keep <- if (is.null(alpha)) NULL
          else if (step_down) which(adjusted <= alpha)
          else bh_permutation_discoveries(exceed, permutations, alpha)
  pairs <- if (is.null(keep)) scanned_pair_indices(p, 1L) else pairs_at(keep, p)
  if (!is.null(keep)) {
    estimate <- estimate[keep]
    exceed <- exceed[keep]
    if (step_down) adjusted <- adjusted[keep]
  }
  p_value <- (1 + exceed) / (1 + permutations)
  statistic <- pair_statistic(method, estimate, n, pairs$i, pairs$j, law)
  out <- pair_results(X, method, pairs$i, pairs$j, estimate, statistic, p_value, tests,
                      columns, dropped, adjusted = adjusted)
  if (!is.null(alpha)) {
    out <- out[out$p.adjusted <= alpha, , drop = FALSE]
    rownames(out) <- NULL
  }
  out
}
