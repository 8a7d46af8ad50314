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
# pairs declares K pairs dependent only when K q / m >= 1 / (B + 1), and the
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
# <= v: the same operations per level here, so the same bits.  Only the
# levels that some pair takes are formed (the others hold no p-value and
# leave the running minimum as it is), so memory grows with the pairs, not
# with B, and N(v) is counted in doubles (exact), whatever the number of pairs.
bh_permutation_discoveries <- function(exceed, permutations, alpha) {
  tests <- length(exceed)
  taken <- sort(unique(exceed))
  at <- match(exceed, taken)
  levels <- (1 + taken) / (1 + permutations)
  value <- tests / cumsum(as.double(tabulate(at, length(taken)))) * levels
  adjusted <- pmin(1, rev(cummin(rev(value))))
  which(adjusted[at] <= alpha)
}

# What every permutation of one call compares with: the sample R (which the
# passes read alone without laws), the observed coefficients and, for the
# step-down, each pair's scale (one number, or one per pair), its place in
# the observed order and the observed keys in that order.
permutation_base <- function(R, method, threads, estimate, step_down, law,
                             block_pairs = screen_block_pairs) {
  p <- ncol(R)
  base <- list(R = R, method = method, threads = threads, estimate = estimate,
               step_down = step_down, jobs = row_jobs(p, 1L, block_pairs))
  if (step_down) {
    base$scale <- if (method == "kendall") {
      pairs <- scanned_pair_indices(p, 1L)
      sqrt(law$mean_sq(pairs$i, pairs$j))
    } else 1
    key <- pair_key(method, estimate) / base$scale
    rank <- order(key, decreasing = TRUE)  # ties in pair order
    base$sorted <- key[rank]
    base$position <- integer(length(key))
    base$position[rank] <- seq_len(length(key))
  }
  base
}

# The counts of the permutations whose draws are the columns of `draws`
# (permuted_order of each), over the blocks of base$jobs on base$threads:
# exceed, per pair, how many reach its observed key; reached, per pair (for
# the step-down), how many have a successive maximum at its place in the
# observed order at least its observed key.  Whole numbers, so the counts of
# batches add up to the same in any order: a cluster's workers each count
# batches of their own.
permutation_counts <- function(base, draws) {
  n <- nrow(base$R); p <- ncol(base$R)
  method <- base$method
  exceed <- integer(length(base$estimate))
  reached <- if (base$step_down) integer(length(exceed))
  permuted <- if (base$step_down) numeric(length(exceed))
  for (b in seq_len(ncol(draws))) {
    Rb <- matrix(base$R[permuted_order(draws[, b], n, p)], n, p)
    state <- screen_state(Rb, NULL, method, base$threads)
    for (job in base$jobs) {
      v <- screen_block(state, job, list(kind = "values"))
      if (!length(v)) next
      at <- job$offset + seq_along(v)
      key <- pair_key(method, v)
      exceed[at] <- exceed[at] + (key >= pair_key(method, base$estimate[at]))
      if (base$step_down)
        permuted[base$position[at]] <- key / (if (length(base$scale) > 1L) base$scale[at]
                                             else base$scale)
    }
    release_state(state)
    if (base$step_down) reached <- reached + (rev(cummax(rev(permuted))) >= base$sorted)
  }
  list(exceed = exceed, reached = reached)
}

# Cluster workers: the base once per call, then batches of draws.
permutation_worker_base <- function(key, base) {
  worker_reply({
    assign(key, base, envir = worker_state)
    invisible(Sys.getpid())
  })
}

permutation_worker_counts <- function(draws, key) {
  worker_reply(permutation_counts(get(key, envir = worker_state), draws))
}

# pair_tests(X, method, permutations = B, adjust, alpha): the whole table, or
# the rows with p.adjusted <= alpha.  The permutations' draws are made here,
# in the order b = 1, 2, ..., whatever counts them.
permuted_pair_tests <- function(X, R, method, permutations, adjust, alpha, threads, cl,
                                columns, dropped, call, block_pairs = screen_block_pairs) {
  n <- nrow(X); p <- ncol(X)
  tests <- scanned_pairs(p)
  threads <- call_threads(threads, cl, NULL)
  warn_few_permutations(permutations, tests, adjust, alpha)
  law <- if (method %in% c("spearman", "kendall")) law_of(method, X, R, 1L, threads)
  step_down <- adjust == "westfall_young"
  # The observed coefficients (with laws = FALSE the passes read R alone).
  estimate <- numeric(tests)
  screen_passes(R, R, method, threads, cl, laws = FALSE, block_pairs = block_pairs,
                body = function(pass, jobs) {
    pass(list(kind = "values"), function(k, v) {
      if (length(v)) estimate[jobs[[k]]$offset + seq_along(v)] <<- v
    })
  })
  base <- permutation_base(R, method, threads, estimate, step_down, law, block_pairs)
  exceed <- integer(tests)
  reached <- if (step_down) integer(tests)
  add <- function(counts) {
    exceed <<- exceed + counts$exceed
    if (step_down) reached <<- reached + counts$reached
  }
  if (is.null(cl)) {
    bar <- if (show_progress()) utils::txtProgressBar(max = permutations, style = 3)
    on.exit(if (!is.null(bar)) close(bar))
    for (b in seq_len(permutations)) {
      add(permutation_counts(base, permutation_draws(n, p, 1L)))
      if (!is.null(bar)) utils::setTxtProgressBar(bar, b)
    }
  } else {
    # Batches of about a second of a worker, at least two per worker, each
    # batch's draws at most permutation_draw_bytes.
    pass_ns <- pair_cost_ns(screen_statistic(method), n) * tests / threads
    per_job <- max(1, min(floor(permutation_draw_bytes / (8 * n * p)),
                          ceiling(permutations / (2 * cluster_size(cl))),
                          ceiling(1e9 / max(pass_ns, 1))))
    first <- seq(1, permutations, by = per_job)
    sizes <- pmin(per_job, permutations - first + 1)
    with_cluster(cl, permutation_worker_base, base, body = function(session, key) {
      cluster_exchange(session, permutation_worker_counts, count = length(first),
                       job_of = function(k) permutation_draws(n, p, sizes[k]), key = key,
                       progress = sizes, round_jobs = 2L * cluster_size(cl),
                       consume = function(k, counts) add(counts))
    })
  }
  adjusted <- if (step_down) cummax((1 + reached) / (1 + permutations))[base$position]
  rm(base)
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
  if (!is.null(alpha)) discoveries_at(out, alpha, tests) else out
}
