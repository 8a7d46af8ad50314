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
#
# The passes run over blocks of rows of pairs (screen_passes), on this
# process's threads or on a cluster, whose workers prepare the statistic once
# per call and send back only what a block's filter lets through: a few
# counts per block in the first pass, the kept pairs in the second (and the
# strongest pairs of top_pairs, the values of the permutation tests).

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

# The engine's name of the statistic behind a pair_tests method.
screen_statistic <- function(method) {
  switch(method, pearson = "pearson", spearman = "spearman", kendall = "tau_b", dcor = "dcov")
}

# What the passes of one call need, on this process or on a cluster worker:
# the statistic prepared once per variable, the distance correlation's roots
# of the distance variances and, with `laws`, the per-pair null laws (their
# rank tails on `threads` threads; Pearson's warning about skewed columns is
# the caller's, not the workers') and, with `alpha`, the test that picks the
# pairs whose p-value can reach it (NULL: every pair).
screen_state <- function(X, R, method, threads, laws = FALSE, alpha = NULL) {
  n <- nrow(X); p <- ncol(X)
  if (is.null(R)) R <- X
  data <- switch(method, spearman = midrank_scores(R), kendall = R, X)
  state <- list(method = method, threads = threads,
                handle = .Call(C_tw_prepare, t(data), n, p, screen_statistic(method)),
                # dcor(i, j) = (dcov(i, j) / sqrt(dVar_i)) / sqrt(dVar_j), as dcor_matrix.
                root = if (method == "dcor") sqrt(.Call(C_tw_distance_variances, t(X), n, p,
                                                        threads)))
  if (laws) {
    state$laws <- pair_null_laws(method, X, R, threads, warn = FALSE)
    # The pairs that can reach alpha (level_filter; NULL: every pair).
    if (!is.null(alpha)) state$may_pass <- level_filter(state$laws, alpha, threads)
  }
  state
}

# The coefficients of the pairs of rows [begin, end) (0-based), in pair
# order: the values of the matrices pair_tests reads, to the bit.
screen_block_values <- function(state, begin, end) {
  rows <- seq.int(begin + 1L, length.out = end - begin)
  i <- rep.int(rows, rows - 1L)
  j <- sequence(rows - 1L)
  v <- .Call(C_tw_block_values, list(state$handle), begin, end, 1L, character(),
             state$threads)[[1L]]
  if (state$method == "dcor") v <- (v / state$root[i]) / state$root[j]
  list(i = i, j = j, v = v)
}

# The key by which a test ranks its pairs: |estimate|; the distance
# correlation's own value, whose test is one-sided.
pair_key <- function(method, v) if (method == "dcor") v else abs(v)

# What a filter lets through of one block (job: begin, end and, for "keep"
# and "top", the least key of interest `least`):
#   values: the coefficients of the block, in pair order;
#   bins: per bin of filter$levels below filter$alpha that holds a p-value,
#     the count and the least key of the pairs in it;
#   keep: the tests of the pairs with key >= least and p <= filter$bound;
#   top: the filter$k pairs of largest key >= least (the clamped estimate's
#     key for Pearson), ties in pair order.
screen_block <- function(state, job, filter) {
  b <- screen_block_values(state, job$begin, job$end)
  method <- state$method
  switch(filter$kind,
    values = b$v,
    bins = {
      if (!is.null(state$may_pass)) b <- lapply(b, `[`, which(state$may_pass(b$v, b$i, b$j)))
      t <- pair_p_values(state$laws, b$v, b$i, b$j)
      low <- which(t$p_value <= filter$alpha)  # the bins below alpha; the rest are not counted
      if (!length(low)) return(list(bins = integer(), counts = integer(), least = numeric()))
      bin <- findInterval(t$p_value[low], filter$levels, left.open = TRUE) + 1L
      least <- vapply(split(pair_key(method, t$estimate[low]), bin), min, 0)
      bins <- as.integer(names(least))
      list(bins = bins, counts = tabulate(bin, length(filter$levels))[bins], least = unname(least))
    },
    keep = {
      keep <- which(!(pair_key(method, b$v) < job$least))
      t <- pair_p_values(state$laws, b$v[keep], b$i[keep], b$j[keep])
      ok <- which(t$p_value <= filter$bound)
      list(i = b$i[keep][ok], j = b$j[keep][ok], estimate = t$estimate[ok],
           statistic = t$statistic[ok], p_value = t$p_value[ok])
    },
    top = {
      v <- if (method == "pearson") pmax(-1, pmin(1, b$v)) else b$v
      key <- pair_key(method, v)
      keep <- which(key >= job$least)
      keep <- keep[utils::head(order(-key[keep]), filter$k)]
      list(i = b$i[keep], j = b$j[keep], estimate = v[keep], key = key[keep])
    })
}

# Releases the prepared statistic of a state now: the memory it holds is
# not R's, so R's collector does not hurry for it.
release_state <- function(state) invisible(.Call(C_tw_release_statistic, state$handle))

# Cluster workers: the state of one call, then jobs of blocks.
screen_worker_setup <- function(key, X, R, method, threads, laws, alpha) {
  worker_reply({
    assign(key, screen_state(X, R, method, threads, laws, alpha), envir = worker_state)
    invisible(Sys.getpid())
  })
}

screen_worker_block <- function(job, key, filter) {
  worker_reply(screen_block(get(key, envir = worker_state), job, filter))
}

# Evaluates body(pass, jobs) where pass(filter, consume, skip, least) runs
# `filter` over the blocks of pairs `jobs` (a list of begin, end, offset and
# pairs) in pair order, those with skip[k] FALSE, block k with job$least =
# least(k) (asked as the block is sent, so it may follow what earlier blocks
# gave), calling consume(k, value) in block order.  On this process the
# state is prepared once on `threads` threads; on a cluster every worker
# prepares its own once per call (threads: per worker), so the body's passes
# share it.  `progress` FALSE: no progress bar (the caller shows its own).
screen_passes <- function(X, R, method, threads, cl, laws, body,
                          block_pairs = screen_block_pairs, progress = TRUE, alpha = NULL) {
  p <- ncol(X)
  if (is.null(cl)) {
    jobs <- row_jobs(p, 1L, block_pairs)
    state <- screen_state(X, R, method, threads, laws, alpha)
    bar <- NULL
    on.exit({
      if (!is.null(bar)) close(bar)
      release_state(state)
    })
    pass <- function(filter, consume, skip = logical(length(jobs)), least = function(k) -Inf) {
      todo <- which(!skip)
      if (progress && show_progress() && length(todo) > 1L)
        bar <<- utils::txtProgressBar(max = length(todo), style = 3)
      for (s in seq_along(todo)) {
        k <- todo[s]
        job <- jobs[[k]]
        job$least <- least(k)
        consume(k, screen_block(state, job, filter))
        if (!is.null(bar)) utils::setTxtProgressBar(bar, s)
      }
      if (!is.null(bar)) close(bar)
      bar <<- NULL
    }
    return(body(pass, jobs))
  }
  n <- nrow(X)
  cost <- pair_cost_ns(screen_statistic(method), n) + if (laws) 200 else 0
  jobs <- row_jobs(p, 1L, min(block_pairs, job_pairs(cost, threads, scanned_pairs(p),
                                                     cluster_size(cl))))
  with_cluster(cl, screen_worker_setup, X, if (identical(R, X)) NULL else R, method, threads,
               laws, alpha, body = function(session, key) {
    pass <- function(filter, consume, skip = logical(length(jobs)), least = function(k) -Inf) {
      todo <- which(!skip)
      cluster_exchange(session, screen_worker_block, count = length(todo),
                       job_of = function(s) c(jobs[[todo[s]]], list(least = least(todo[s]))),
                       key = key, filter = filter,
                       consume = function(s, value) consume(todo[s], value),
                       progress = if (progress) vapply(jobs[todo], function(job) job$pairs, 0))
    }
    body(pass, jobs)
  })
}

# The discoveries of pair_tests(X, method, alpha = alpha) without
# permutations: the rows of its whole table with p.adjusted <= alpha, to the
# bit, in memory of one block of pairs per thread or worker and the pairs
# kept.  Before the second pass, the discoveries' table is refused if it
# cannot fit.
screened_pair_tests <- function(X, R, method, alpha, threads, cl, columns = seq_len(ncol(X)),
                                dropped = integer(), block_pairs = screen_block_pairs,
                                call = NULL) {
  p <- ncol(X)
  threads <- call_threads(threads, cl, NULL)
  if (method == "pearson") warn_pearson_pairs(X)
  tests <- scanned_pairs(p)
  levels <- screen_levels(alpha)
  bins <- length(levels)
  kept <- screen_passes(X, R, method, threads, cl, laws = TRUE, alpha = alpha,
                        block_pairs = block_pairs, body = function(pass, jobs) {
    # Pass 1: the counts of the bins and, per block and bin, the smallest key
    # of the block's pairs in the bin, so that the second pass computes the
    # p-values of only the pairs that can be kept (the same values, so the
    # same keys: exact whatever the law).
    counts <- numeric(bins)
    least_key <- matrix(Inf, length(jobs), bins)
    pass(list(kind = "bins", alpha = alpha, levels = levels), function(k, r) {
      counts[r$bins] <<- counts[r$bins] + r$counts
      least_key[k, r$bins] <<- r$least
    })
    at_or_below <- cumsum(counts)
    possible <- counts > 0 &
      at_or_below * (1 + 1e-9) > c(0, levels[-bins]) * tests / alpha
    if (!any(possible)) return(list())
    top <- max(which(possible))
    # The passes hold a block of pairs anyway: a table beyond that is checked.
    if (at_or_below[top] > block_pairs)
      check_pairs_memory(p, pair_row_bytes * at_or_below[top],
                         sprintf("the table of the %s pairs with p-values up to the step-up's cut",
                                 format(at_or_below[top], big.mark = ",")),
                         "a smaller 'alpha' keeps fewer pairs; top_pairs() keeps the k strongest",
                         call)
    least <- apply(least_key[, seq_len(top), drop = FALSE], 1L, min)
    kept <- list()
    pass(list(kind = "keep", bound = levels[top]), skip = least == Inf,
         least = function(k) least[k], function(k, r) {
      if (length(r$i)) kept[[length(kept) + 1L]] <<- r
    })
    kept
  })
  column <- function(name) unlist(lapply(kept, `[[`, name), use.names = FALSE)
  out <- pair_results(X, method, as.integer(column("i")), as.integer(column("j")),
                      as.double(column("estimate")), as.double(column("statistic")),
                      as.double(column("p_value")), tests, columns, dropped)
  discoveries_at(out, alpha, tests)
}

# The rows of a pair table with p.adjusted <= alpha.  They no longer show
# the level that cut them nor how many pairs were tested, which print and
# summary need: both are kept as attributes.
discoveries_at <- function(table, alpha, tests) {
  out <- table[table$p.adjusted <= alpha, , drop = FALSE]
  rownames(out) <- NULL
  structure(out, alpha = alpha, tests = tests)
}

# Bytes of one row of a pair table and the work of building and sorting it.
pair_row_bytes <- 112
