# Scans of permuted samples, for the permutation tests of independence_test.
#
# Permutation b permutes each column on its own by o = order(column,
# runif(n * p)) (permutation_draws and permuted_order), the draws made on
# this R process from its random stream in the order b = 1, 2, ..., so
# set.seed fixes them whatever computes the scans (the orders themselves are
# taken by the threads, ties in row order as order() keeps them).  Each
# permuted sample's statistics are those of banded_scan on matrix(X[o], n, p)
# (Y[o] for the rank statistics), to the last bit, computed in one of three
# ways:
#   "whole": whole single-threaded scans, one permutation per worker thread
#     at a time (src/r/r_permutations.cpp): no scan waits for another, so small
#     scans keep every thread busy;
#   "threaded": one scan after another, each on all the threads (what a scan
#     alone does), for scans too large to run one per thread, for fewer
#     permutations than threads, and for long scans on one thread;
#   a cluster: batches of permutations sent to the workers, each computing
#     whole scans on its own threads, collected in order.
# The draws are made in batches of at most permutation_draw_bytes (runif(N)
# then runif(M) are runif(N + M)).

permutation_draw_bytes <- 64 * 2^20
permutation_scan_bytes <- 2^31

# The uniform draws of `count` permutations of an n x p sample, one column
# each, and the order that permutes every column of the sample by one of
# them: matrix(X[permuted_order(u, n, p)], n, p).
permutation_draws <- function(n, p, count) {
  matrix(stats::runif(n * p * count), n * p, count)
}
permuted_order <- function(u, n, p) order(rep(seq_len(p), each = n), u)

# The statistics (a subset of independence_statistics) of `permutations`
# permuted samples, one row per permutation.  threads: NULL for the default
# (1 per worker with cl).  mode: "auto" chooses between "whole" and
# "threaded" by memory and by the number of permutations.  batch_bytes: the
# most memory the draws of one batch take.  extra: NULL, or a function of a
# permuted_order giving statistics computed in R (named; they replace the
# scan's statistics of those names), called for every permutation in order.
permutation_scans <- function(X, Y, m, statistics, permutations, threads = NULL, cl = NULL,
                              mode = c("auto", "whole", "threaded"),
                              batch_bytes = permutation_draw_bytes, extra = NULL,
                              draw = NULL) {
  mode <- match.arg(mode)
  n <- nrow(X); p <- ncol(X)
  if (is.null(threads)) threads <- if (is.null(cl)) default_threads() else 1L
  storage.mode(X) <- "double"
  storage.mode(Y) <- "double"
  coefficients <- intersect(pair_statistics, sub("_.*", "", statistics))
  wanted <- coefficients
  null <- matrix(0, permutations, length(statistics), dimnames = list(NULL, statistics))
  if (permutations == 0L) return(null)
  extra_rows <- list()
  if (is.null(draw)) draw <- function(count) {
    u <- permutation_draws(n, p, count)
    if (!is.null(extra))
      for (b in seq_len(count)) extra_rows[[length(extra_rows) + 1L]] <<- extra(permuted_order(u[, b], n, p))
    u
  }
  if (!is.null(extra)) {
    on_top <- function(null) {
      rows <- do.call(rbind, extra_rows)
      null[, colnames(rows)] <- rows
      null
    }
    scanned <- setdiff(statistics, names(extra(seq_len(n * p))))
    if (!length(scanned)) {
      for (first in seq(1L, permutations, by = 1000L)) draw(min(1000L, permutations - first + 1L))
      return(on_top(null))
    }
    out <- permutation_scans(X, Y, m, scanned, permutations, threads, cl, mode, batch_bytes,
                             extra = NULL, draw = draw)
    null[, scanned] <- out
    return(on_top(null))
  }
  batch <- max(1, floor(batch_bytes / (8 * n * p)))
  scan_ns <- pair_cost_ns(coefficients, n) * scanned_pairs(p, m)
  if (!is.null(cl))
    return(cluster_permutation_scans(cl, X, Y, m, wanted, statistics, permutations, batch,
                                     threads, draw, scan_ns))
  workers <- min(threads, batch, max(1, floor(permutation_scan_bytes /
                                                 whole_scan_bytes(n, p, coefficients))))
  if (mode == "auto") {
    # On one thread a whole scan answers an interrupt only when it ends; a
    # threaded scan between its blocks.
    whole <- if (threads == 1L) scan_ns < 0.2e9
             else workers >= threads / 2 && permutations >= threads / 2
    mode <- if (whole) "whole" else "threaded"
  }
  if (mode == "threaded") {
    for (b in seq_len(permutations)) {
      o <- permuted_order(draw(1L), n, p)
      r <- scan_pairs(matrix(X[o], n, p), matrix(Y[o], n, p), m, coefficients,
                      threads = threads)
      null[b, ] <- unlist(r[statistics])
    }
    return(null)
  }
  batch <- max(workers, floor(batch / workers) * workers)
  show <- show_progress()
  start <- Sys.time()
  for (first in seq(1L, permutations, by = batch)) {
    count <- min(batch, permutations - first + 1L)
    last <- first + count - 1L
    scans <- .Call(C_tw_permutation_scans, X, Y, n, p, as.integer(m), wanted, draw(count),
                   threads_for(threads, count),
                   if (show) as.double(c(first - 1, permutations, last == permutations,
                                         difftime(Sys.time(), start, units = "secs"))))
    null[first:last, ] <- permutation_columns(scans, statistics)
  }
  null
}

# The columns of tw_permutation_scans' result (named there) that hold
# `statistics`.
permutation_columns <- function(scans, statistics) scans[, statistics, drop = FALSE]

# Rough working memory of one whole scan on one thread, in bytes: the
# permuted sample twice, each statistic's per-variable state (about three
# copies of the sample), and the block buffers.
whole_scan_bytes <- function(n, p, coefficients) {
  8 * (n * p * (2 + 3 * length(coefficients)) +
         p * (128 + if ("dcov" %in% coefficients) 616 else 12))
}

# Cluster workers: the sample once per call, then jobs of permutation
# draws, each scanned whole on the worker's threads.
permutation_worker_setup <- function(key, X, Y) {
  worker_reply({
    assign(key, list(X = X, Y = Y), envir = worker_state)
    invisible(Sys.getpid())
  })
}

permutation_worker_scans <- function(draws, key, m, wanted, threads) {
  worker_reply({
    s <- get(key, envir = worker_state)
    .Call(C_tw_permutation_scans, s$X, s$Y, nrow(s$X), ncol(s$X), m, wanted, draws,
          threads, NULL)
  })
}

# Jobs of permutations, each job's draws made as it is sent (jobs go out in
# order, so the draws are those of b = 1, 2, ...), at most `batch` held at
# once, the results stored in permutation order.  A job takes about half a
# second of a worker's threads (scan_ns: one scan on one thread), so that an
# interrupted call soon has its workers back.
cluster_permutation_scans <- function(cl, X, Y, m, wanted, statistics, permutations, batch,
                                      threads, draw, scan_ns) {
  null <- matrix(0, permutations, length(statistics), dimnames = list(NULL, statistics))
  per_job <- max(1, min(floor(batch / (2L * cluster_size(cl))),
                        ceiling(permutations / (2L * cluster_size(cl))),
                        ceiling(0.5e9 * threads / max(scan_ns, 1))))
  first <- seq(1, permutations, by = per_job)
  sizes <- pmin(per_job, permutations - first + 1)
  with_cluster(cl, permutation_worker_setup, X, Y, body = function(session, key) {
    cluster_exchange(session, permutation_worker_scans, count = length(first),
                     job_of = function(k) draw(sizes[k]),
                     key = key, m = as.integer(m), wanted = wanted,
                     threads = threads_for(threads, per_job), progress = sizes,
                     round_jobs = 2L * cluster_size(cl),
                     consume = function(k, scans) {
                       null[first[k] - 1L + seq_len(sizes[k]), ] <<-
                         permutation_columns(scans, statistics)
                     })
  })
  null
}
