# pair_tests(alpha =): the Benjamini-Hochberg discoveries without every pair
# in memory.  With m tests and p-values p_(1) <= ... <= p_(m), the step-up
# rejects the pairs with p <= p_(K), K the largest k with p_(k) <= k alpha / m:
# the cut is the largest p-value t with N(t) >= t m / alpha, N(t) the count
# of p-values <= t.  A first pass counts the p-values in the bins of a fine
# geometric grid of levels below alpha.  A bin (a, b] can hold the cut only if
# it holds a p-value and N(b) > a m / alpha (N(t) <= N(b) and t m / alpha >
# a m / alpha inside it), so the cut is at most the top b of such bins; the
# second pass keeps exactly the pairs with p <= b.  BH over the kept pairs
# with n = m then gives every discovery the adjusted p-value of BH over all
# the pairs: the kept ones are the smallest p-values, whole groups of equal
# ones, with their ranks among all, and every pair beyond them has
# m p_(j) / j > alpha (else its bin would qualify), so it never lowers the
# running minimum of a discovery.  A relative slack of 1e-9 in the bins' test
# covers the rounding of p.adjust's m / j * p.  The estimate a test reads
# (Pearson's clamped to [-1, 1]) is the key of the second pass' filter.

# Pairs per block of the passes: the block's coefficients, p-values and their
# temporaries, a few tens of MB.
screen_block_pairs <- 2^20

# Levels of the grid: alpha 2^(-k/16), k = 1600, ..., 0, below them 0 (a bin
# of its own): bins 4.4% wide, down to 2^-100 alpha.
screen_levels <- function(alpha) c(0, alpha * 2^(-(1600:0) / 16))

# 'alpha' of pair_tests: a single false discovery rate in (0, 1].
as_fdr_level <- function(alpha, call) {
  if (!is.numeric(alpha) || length(alpha) != 1L || is.na(alpha) || !(alpha > 0 && alpha <= 1))
    stop_input(call, sprintf("'alpha' must be a single false discovery rate in (0, 1], not %s",
                             describe_object(alpha)))
  as.double(alpha)
}

# The discoveries of pair_tests(X, method, alpha = alpha) without
# permutations: the rows of its whole table with p.adjusted <= alpha, to the
# bit, in memory of one block of pairs and the pairs kept.  The coefficients
# come from the engine's values of each block (the values of the matrices
# pair_tests reads, to the bit), on this process's threads.
screened_pair_tests <- function(X, R, method, alpha, threads, cl, columns = seq_len(ncol(X)),
                                dropped = integer(), block_pairs = screen_block_pairs) {
  n <- nrow(X); p <- ncol(X)
  threads <- call_threads(threads, NULL, NULL)
  laws <- pair_null_laws(method, X, R, threads)
  statistic <- switch(method, pearson = "pearson", spearman = "spearman", kendall = "tau_b",
                      dcor = "dcov")
  data <- switch(method, spearman = midrank_scores(R), kendall = R, X)
  handle <- .Call(C_tw_prepare, t(data), n, p, statistic)
  # dcor(i, j) = (dcov(i, j) / sqrt(dVar_i)) / sqrt(dVar_j), as dcor_matrix.
  root <- if (method == "dcor") sqrt(.Call(C_tw_distance_variances, t(X), n, p, threads))
  blocks <- .Call(C_tw_row_blocks, p, 1L, block_pairs)
  tests <- scanned_pairs(p)
  progress <- if (show_progress()) utils::txtProgressBar(max = 2 * length(blocks$begin), style = 3)
  on.exit(if (!is.null(progress)) close(progress))
  step <- 0
  # The tests of block b, of its pairs whose key (|estimate|; dcor's own
  # value, whose test is one-sided) is at least `least`.
  block_tests <- function(b, least = -Inf) {
    rows <- seq.int(blocks$begin[b] + 1L, length.out = blocks$end[b] - blocks$begin[b])
    i <- rep.int(rows, rows - 1L)
    j <- sequence(rows - 1L)
    v <- .Call(C_tw_block_values, list(handle), blocks$begin[b], blocks$end[b], 1L,
               character(), threads)[[1L]]
    if (method == "dcor") v <- (v / root[i]) / root[j]
    step <<- step + 1
    if (!is.null(progress)) utils::setTxtProgressBar(progress, step)
    # The first pass counts only p-values <= alpha: the pairs that cannot
    # reach it (level_filter) need none.
    keep <- if (least > -Inf) which(!(key(v) < least))
            else if (!is.null(may_pass)) which(may_pass(v, i, j))
    if (!is.null(keep)) {
      i <- i[keep]; j <- j[keep]; v <- v[keep]
    }
    c(list(i = i, j = j), pair_p_values(laws, v, i, j))
  }
  key <- if (method == "dcor") identity else abs
  may_pass <- level_filter(laws, alpha, threads)

  # Pass 1: the counts of the bins and, per block and bin, the smallest key
  # of the block's pairs in the bin, so that the second pass computes the
  # p-values of only the pairs that can be kept (the same values, so the same
  # keys: exact whatever the law).
  levels <- screen_levels(alpha)
  bins <- length(levels)
  counts <- numeric(bins)
  least_key <- matrix(Inf, length(blocks$begin), bins)
  for (b in seq_along(blocks$begin)) {
    t <- block_tests(b)
    low <- which(t$p_value <= alpha)  # the bins below alpha; the rest are not counted
    if (length(low)) {
      bin <- findInterval(t$p_value[low], levels, left.open = TRUE) + 1L
      counts <- counts + tabulate(bin, bins)
      least <- vapply(split(key(t$estimate[low]), bin), min, 0)
      least_key[b, as.integer(names(least))] <- least
    }
  }
  at_or_below <- cumsum(counts)
  possible <- counts > 0 &
    at_or_below * (1 + 1e-9) > c(0, levels[-bins]) * tests / alpha
  kept <- list()
  if (any(possible)) {
    top <- max(which(possible))
    bound <- levels[top]
    for (b in seq_along(blocks$begin)) {
      least <- min(least_key[b, seq_len(top)])
      if (least == Inf) next
      t <- block_tests(b, least)
      keep <- which(t$p_value <= bound)
      if (length(keep)) kept[[length(kept) + 1L]] <- lapply(t, `[`, keep)
    }
  }
  column <- function(name) unlist(lapply(kept, `[[`, name), use.names = FALSE)
  out <- pair_results(X, method, as.integer(column("i")), as.integer(column("j")),
                      as.double(column("estimate")), as.double(column("statistic")),
                      as.double(column("p_value")), tests, columns, dropped)
  out <- out[out$p.adjusted <= alpha, , drop = FALSE]
  rownames(out) <- NULL
  out
}
