# Pairs on a cluster of R processes (parallel::makeCluster, PSOCK or fork).
#
# Every worker gets the sample once and prepares the statistics itself; the
# master hands out blocks of rows of pairs (and, for the banded scan's
# variance term, blocks of observation-pair cells), each computed wholly by
# one worker on its own threads, and folds the values it gets back in pair
# (cell) order, so the result has the bits of a single-process call.  Work
# goes out as short jobs, at most one outstanding per worker.  A message on a
# worker's connection must never be cut short: an interrupt that stopped the
# master halfway through writing or reading one would leave the connection
# out of step (the next call on the cluster then fails or waits for ever).
# So every exchange with the workers (the sample, a round of jobs, the
# clean-up) runs with interrupts held back (with_interrupts_held), and an
# interrupt takes effect between them, at the end of a round of short jobs.
# An error leaves each worker finishing its current job: the call then reads
# and drops those results, so that the cluster stays usable, and clears the
# workers' state.

# Worker side ------------------------------------------------------------

worker_state <- new.env(parent = emptyenv())

worker_setup <- function(key, blocks, n, p) {
  handles <- list()
  for (s in names(blocks)) {
    handles[[s]] <- .Call(C_tw_prepare, blocks[[s]], n, p, s)
  }
  assign(key, handles, envir = worker_state)
  invisible(Sys.getpid())
}

# maxima: the statistics each block folds into c(maximum, index) here.
worker_pairs <- function(job, key, m, threads, maxima = character()) {
  handles <- get(key, envir = worker_state)
  .Call(C_tw_block_values, unname(handles), job[["begin"]], job[["end"]], m,
        names(handles) %in% maxima, threads)
}

worker_cells <- function(job, key, m, threads) {
  handles <- get(key, envir = worker_state)
  .Call(C_tw_cell_values, handles[["dcov"]], m, job[["begin"]], job[["count"]], threads)
}

worker_cleanup <- function(key) {
  if (exists(key, envir = worker_state, inherits = FALSE)) rm(list = key, envir = worker_state)
  gc(verbose = FALSE)  # runs the finalizers that release the prepared statistics
  invisible(NULL)
}

# Master side ------------------------------------------------------------

# Evaluates `expr` with Ctrl-C held back until it is done: the signal is
# blocked on this thread (R's waits on a socket would otherwise answer it),
# and R's own suspension holds an interrupt that is not a signal.
with_interrupts_held <- function(expr) {
  held <- .Call(C_tw_hold_interrupts, TRUE)
  on.exit(.Call(C_tw_hold_interrupts, held))
  suspendInterrupts(expr)
}

# Rough cost of one pair in nanoseconds on one thread (for sizing jobs only).
pair_cost_ns <- function(statistics, n) .Call(C_tw_pair_cost, statistics, n)

# Row blocks [begin, end) (0-based rows) of about `target` pairs each.
row_jobs <- function(p, m, target) {
  b <- .Call(C_tw_row_blocks, p, m, target)
  lapply(seq_along(b$begin), function(k)
    list(begin = b$begin[k], end = b$end[k], offset = b$offset[k], pairs = b$pairs[k]))
}

# Runs `fun` over `jobs` on the cluster in rounds of about two jobs per
# worker, calling `consume(job, result)` in job order.
run_rounds <- function(cl, jobs, fun, consume, progress_total, progress_of, ...) {
  per_round <- 2L * length(cl)
  bar <- NULL
  start <- Sys.time()
  on.exit(if (!is.null(bar)) close(bar), add = TRUE)
  done <- 0
  for (first in seq(1L, length(jobs), by = per_round)) {
    round <- jobs[first:min(length(jobs), first + per_round - 1L)]
    results <- with_interrupts_held(parallel::clusterApplyLB(cl, round, fun, ...))
    for (k in seq_along(round)) {
      consume(round[[k]], results[[k]])
      done <- done + progress_of(round[[k]])
    }
    if (is.null(bar) && show_progress() &&
        difftime(Sys.time(), start, units = "secs") > 1) {
      bar <- utils::txtProgressBar(min = 0, max = 1, style = 3, file = stderr())
    }
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done / progress_total)
  }
  invisible(NULL)
}

# A name for one call's state on the workers, unique within this session
# (and drawn without touching the random number stream).
cluster_calls <- new.env(parent = emptyenv())
cluster_key <- function() {
  count <- if (is.null(cluster_calls$count)) 1 else cluster_calls$count + 1
  cluster_calls$count <- count
  sprintf("tarnwick_%d_%.0f", Sys.getpid(), count)
}

# The sample blocks the workers need: each statistic's observation-major block.
cluster_blocks <- function(X, Y, statistics) {
  tx <- t(X)
  ty <- if (identical(X, Y)) tx else t(Y)
  blocks <- list()
  for (s in statistics) blocks[[s]] <- if (s %in% c("spearman", "kendall")) ty else tx
  blocks
}

cluster_start <- function(cl, key, X, Y, statistics) {
  cluster_setup(cl, worker_setup, key, cluster_blocks(X, Y, statistics), nrow(X), ncol(X))
}

# Sends a call's setup to every worker.  A worker without this package gets
# our function without its namespace, so it fails on a missing object; that
# case is told plainly.
cluster_setup <- function(cl, fun, ...) {
  tryCatch(with_interrupts_held(parallel::clusterCall(cl, fun, ...)), error = function(e) {
    loads <- function() requireNamespace("Tarnwick", quietly = TRUE)
    environment(loads) <- globalenv()
    loaded <- tryCatch(unlist(with_interrupts_held(parallel::clusterCall(cl, loads))),
                       error = function(e2) NULL)
    lacking <- which(!loaded)
    if (length(loaded) != length(cl) || !length(lacking)) stop(e)
    hosts <- vapply(lacking, function(k) {
      host <- cl[[k]]$host
      if (is.character(host) && length(host) == 1L) sprintf("%d (host '%s')", k, host)
      else as.character(k)
    }, "")
    one <- length(lacking) == 1L
    stop(sprintf(paste("Tarnwick is not installed where cluster %s %s %s its packages:",
                       "install it on every machine of the cluster (each worker loads it",
                       "itself), or start the workers with the library that holds it"),
                 if (one) "worker" else "workers", list_phrase(hosts, "and"),
                 if (one) "finds" else "find"),
         call. = FALSE)
  })
}

# After an error the workers may still be computing the jobs of the last
# round, and their results would be read by the next call on the cluster.
# Each worker is sent a marker: when the first value back is not the marker,
# it was such a result, and the marker's own value follows it on the
# worker's connection.
cluster_drain <- function(cl) {
  for (i in seq_along(cl)) {
    marker <- paste0("tarnwick-drain-", cluster_key())
    got <- try(parallel::clusterCall(cl[i], identity, marker)[[1L]], silent = TRUE)
    if (!identical(got, marker) && !is.null(cl[[i]]$con))
      try(unserialize(cl[[i]]$con), silent = TRUE)
  }
}

cluster_stop <- function(cl, key, finished) {
  with_interrupts_held({
    if (!finished) cluster_drain(cl)
    try(parallel::clusterCall(cl, worker_cleanup, key), silent = TRUE)
  })
}

# Pairs per job: a few tenths of a second of one worker's threads, and at
# least four jobs per worker.
job_pairs <- function(cost_ns, threads, total, workers) {
  target <- 0.25e9 * threads / max(cost_ns, 1)
  max(1, min(target, total / (4 * workers), 2^20))
}

# The scan of scan_pairs() on a cluster; returns what tw_pair_scan returns
# (NA sums for the statistics not in `sums`).  A statistic whose sum is not
# wanted comes back from each job as the job's maximum and the index of its
# pair, folded here in job order with the rule of the fold over pairs (take
# it when the running maximum is <= it): the same maximum and pair, since
# both are those of the last pair that reaches the largest square.  Sums are
# folded value by value in pair order, so their values travel; but the sum of
# the dcov variance products needs only each variable's own sum, so the
# master computes it itself.
cluster_scan <- function(cl, X, Y, m, statistics, products, variance, threads,
                         sums = pair_statistics) {
  maxima <- setdiff(statistics, c(sums, pair_statistics[!statistic_table$has_maximum]))
  variance <- variance && "dcov" %in% statistics
  n <- nrow(X)
  p <- ncol(X)
  total <- scanned_pairs(p, m)
  r <- list(pairs = total, variance_term = NA_real_, variance_product_sum = 0)
  for (s in pair_statistics) {
    r[[paste0(s, "_sum")]] <- 0
    r[[paste0(s, "_max")]] <- 0
    r[[paste0(s, "_index")]] <- NA_real_
  }
  if (!length(statistics)) return(r)
  finished <- FALSE
  key <- cluster_key()
  on.exit(cluster_stop(cl, key, finished), add = TRUE)
  cluster_start(cl, key, X, Y, statistics)

  cost <- pair_cost_ns(statistics, n)
  jobs <- row_jobs(p, m, job_pairs(cost, threads, total, length(cl)))
  cells <- n * (n - 1) / 2
  cell_cost <- total * cells  # products
  pair_work <- cost * total
  consume_pairs <- function(job, values) {
    for (k in seq_along(statistics)) {
      s <- statistics[k]
      v <- values[[k]]
      if (s == "dcov") {
        r$dcov_sum <<- .Call(C_tw_fold_sum, v, r$dcov_sum, FALSE)
      } else if (s %in% maxima) {
        if (v[2L] >= 0 && r[[paste0(s, "_max")]] <= v[1L]) {
          r[[paste0(s, "_max")]] <<- v[1L]
          r[[paste0(s, "_index")]] <<- job$offset + v[2L]
        }
      } else {
        r[[paste0(s, "_sum")]] <<- .Call(C_tw_fold_sum, v, r[[paste0(s, "_sum")]], TRUE)
        mx <- .Call(C_tw_fold_maximum, v, r[[paste0(s, "_max")]])
        r[[paste0(s, "_max")]] <<- mx[1L]
        if (mx[2L] >= 0) r[[paste0(s, "_index")]] <<- job$offset + mx[2L]
      }
    }
  }
  progress_total <- pair_work + if (variance) cell_cost / 8 else 0
  run_rounds(cl, jobs, worker_pairs, consume_pairs, progress_total,
             function(job) cost * job$pairs, key = key, m = m,
             threads = threads, maxima = maxima)
  if (products && "dcov" %in% statistics)
    r$variance_product_sum <- .Call(C_tw_variance_product_sum, t(X), n, p, as.integer(m),
                                    as.integer(threads))
  for (s in maxima) r[[paste0(s, "_sum")]] <- NA_real_
  if (variance) {
    per_job <- max(64, min(cells / (4 * length(cl)), 0.25e9 * threads * 8 / max(total, 1)))
    starts <- seq(0, cells - 1, by = ceiling(per_job))
    cell_jobs <- lapply(starts, function(b) list(begin = b, count = min(ceiling(per_job), cells - b)))
    v <- 0
    consume_cells <- function(job, values) v <<- .Call(C_tw_fold_sum, values, v, TRUE)
    run_rounds(cl, cell_jobs, worker_cells, consume_cells, 1, function(job) 0, key = key,
               m = m, threads = threads)
    r$variance_term <- v / (as.double(n) * as.double(n - 1) * 0.5)
  }
  finished <- TRUE
  r
}

# The p x p matrix of one statistic on a cluster: the off-diagonal entries
# from the workers, in pair order into the upper triangle (column i, row j).
cluster_matrix <- function(cl, X, statistic, threads) {
  n <- nrow(X)
  p <- ncol(X)
  M <- matrix(0, p, p)
  if (p < 2L) return(M)
  finished <- FALSE
  key <- cluster_key()
  on.exit(cluster_stop(cl, key, finished), add = TRUE)
  cluster_start(cl, key, X, X, statistic)
  cost <- pair_cost_ns(statistic, n)
  total <- scanned_pairs(p, 1)
  jobs <- row_jobs(p, 1L, job_pairs(cost, threads, total, length(cl)))
  pieces <- vector("list", length(jobs))
  at <- 0L
  consume <- function(job, values) {
    at <<- at + 1L
    pieces[[at]] <<- values[[1L]]
  }
  run_rounds(cl, jobs, worker_pairs, consume, cost * total, function(job) cost * job$pairs,
             key = key, m = 1L, threads = threads)
  upper <- upper.tri(M)
  M[upper] <- unlist(pieces, use.names = FALSE)
  M[lower.tri(M)] <- t(M)[lower.tri(M)]
  finished <- TRUE
  M
}
