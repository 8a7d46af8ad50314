# Pairs on a cluster of R processes (parallel::makeCluster, PSOCK or fork).
#
# Every worker gets the sample once and prepares the statistics itself; the
# master hands out blocks of rows of pairs (and, for the banded scan's
# variance term, blocks of observation-pair cells, and for the permutation
# tests batches of permutations), each computed wholly by one worker on its
# own threads, and folds the values it gets back in pair (cell, permutation)
# order, so the result has the bits of a single-process call.  Work goes out
# as short jobs, at most one outstanding per worker.
#
# The master talks to the workers itself (cluster_exchange), not through
# clusterApplyLB, whose wait for a reply can be neither interrupted nor given
# up.  A message on a worker's connection must never be cut short: a read or
# write stopped halfway leaves the connection out of step (the next call
# reads the tail of an old value, or waits for ever).  So every exchange runs
# with Ctrl-C held back (with_interrupts_held), and the master polls for it
# between short waits on the workers' sockets:
#   - A terminal's Ctrl-C reaches the master and every worker (the whole
#     foreground process group).  A worker inside one of the functions below
#     answers it by replying at once that it was interrupted (worker_reply);
#     R's own worker loop would drop the job without a reply.
#   - On the first Ctrl-C the master sends no more work, collects every
#     reply still due (a worker it did not reach finishes its current short
#     job), cleans the workers' state and raises the interrupt: the cluster
#     stays usable.
#   - A second Ctrl-C, or a worker silent for longer than
#     getOption("tarnwick.cluster_timeout") seconds, abandons the cluster:
#     the call fails with a message that says so and how to make a new one,
#     and later calls refuse that cluster.
# Before any work, a call checks that every worker is alive, in step and runs
# this very build of the package (cluster_open).

# Worker side ------------------------------------------------------------

worker_state <- new.env(parent = emptyenv())

# What a worker sends back for a job it was interrupted in.
worker_interrupted <- structure(list(), class = "tarnwick_worker_interrupted")

# Evaluates `expr` on a worker, replying worker_interrupted when Ctrl-C
# reaches the worker meanwhile.  Outside these jobs a worker that has once
# answered worker_hello holds SIGINT back: a Ctrl-C that stopped R's worker
# loop halfway through reading a message (the sample, a permutation job's
# draws, or just the next call's first message) would leave the connection
# out of step.  A Ctrl-C held back so is raised as the next job starts,
# which then replies worker_interrupted, and the master sends it again
# (worker_cleanup drops one held back at the end of a call).  The mask is
# set again inside the handler's reach, so that an interrupt taken just as
# the job ends is answered here too.
#
# The hold outlasts the call, so Ctrl-C no longer stops the user's own jobs
# on such a worker.  Lifting it as each call ends was tried: the next call's
# hello is then read with SIGINT live, and a terminal's Ctrl-C while it was
# on its way killed a worker, whose loop then read garbage (the master saw
# "error reading from connection": 2 of 7 runs of
# test-cluster-interrupts.R failed so, 0 of 6 with the hold kept).
worker_reply <- function(expr) {
  tryCatch({
    .Call(C_tw_hold_interrupts, FALSE)
    value <- expr
    .Call(C_tw_hold_interrupts, TRUE)
    value
  }, interrupt = function(e) {
    .Call(C_tw_hold_interrupts, TRUE)
    worker_interrupted
  })
}

worker_hold_interrupts <- function(hold) {
  invisible(.Call(C_tw_hold_interrupts, hold))
}

worker_setup <- function(key, blocks, n, p) {
  worker_reply({
    handles <- list()
    for (s in names(blocks)) {
      handles[[s]] <- .Call(C_tw_prepare, blocks[[s]], n, p, s)
    }
    assign(key, handles, envir = worker_state)
    invisible(Sys.getpid())
  })
}

# maxima: the statistics each block folds into c(maximum, index) here.
worker_pairs <- function(job, key, m, threads, maxima = character()) {
  worker_reply({
    handles <- get(key, envir = worker_state)
    .Call(C_tw_block_values, unname(handles), job[["begin"]], job[["end"]], m,
          as.character(maxima), threads)
  })
}

worker_cells <- function(job, key, m, threads) {
  worker_reply({
    handles <- get(key, envir = worker_state)
    .Call(C_tw_cell_values, handles[["dcov"]], m, job[["begin"]], job[["count"]], threads)
  })
}

worker_cleanup <- function(key) {
  value <- worker_reply({
    if (exists(key, envir = worker_state, inherits = FALSE)) rm(list = key, envir = worker_state)
    gc(verbose = FALSE)  # runs the finalizers that release the prepared statistics
    invisible(NULL)
  })
  # A Ctrl-C held back since the last job is dropped: the call it was meant
  # for has ended.
  .Call(C_tw_take_interrupt)
  value
}

# A fingerprint of this build of the package: its R functions and the native
# routines it registers.  Master and workers compare theirs before any work,
# so a worker running another build (whose functions would read the jobs
# differently) is told plainly.  Computed once per process.
build_fingerprint <- local({
  value <- NULL
  function() {
    if (is.null(value)) {
      ns <- environment(build_fingerprint)
      while (!isNamespace(ns)) ns <- parent.env(ns)
      names <- sort(ls(ns, all.names = TRUE))
      text <- unlist(lapply(names, function(name) {
        object <- get(name, envir = ns)
        if (is.function(object)) c(name, deparse(object)) else name
      }))
      routines <- getDLLRegisteredRoutines("Tarnwick")
      text <- c(text, sort(unlist(lapply(routines, names), use.names = FALSE)))
      file <- tempfile("fingerprint")
      on.exit(unlink(file))
      writeLines(text, file, useBytes = TRUE)
      value <<- unname(tools::md5sum(file))
    }
    value
  }
})

# Runs on a worker before any work (with the global environment as its
# environment, so that it also runs where the package is missing): the
# worker's package version and build, and the caller's `nonce`, by which the
# master tells this reply from a stale one.
worker_hello <- function(nonce) {
  # A Ctrl-C that came as the hello was read is dropped, not left to end the
  # job without a reply: the call has not begun.  R acts on a pending
  # interrupt at its next check, which any evaluation may reach before the
  # hold (one hello in ten did so inside requireNamespace), so the hello is
  # begun again after an interrupt; the second time SIGINT is held back.
  hello <- function() {
    if (!requireNamespace("Tarnwick", quietly = TRUE))
      return(list(nonce = nonce, installed = FALSE))
    ns <- asNamespace("Tarnwick")
    if (exists("worker_hold_interrupts", envir = ns, inherits = FALSE)) {
      hold <- get("worker_hold_interrupts", envir = ns)
      tryCatch(hold(TRUE), interrupt = function(e) hold(TRUE))
    }
    list(nonce = nonce, installed = TRUE,
         version = as.character(utils::packageVersion("Tarnwick")),
         build = if (exists("build_fingerprint", envir = ns, inherits = FALSE))
           get("build_fingerprint", envir = ns)() else NA_character_)
  }
  tryCatch(hello(), interrupt = function(e) hello())
}
environment(worker_hello) <- globalenv()

# What the master sends as the hello: a new, uncompiled closure that calls
# the worker's own worker_hello.  A fresh worker reads it with SIGINT live,
# so it must come in one piece: worker_hello itself, byte-compiled, is a
# 5 kB message, written in two parts (4 kB and the rest), and a terminal's
# Ctrl-C while a loaded master paused between them cut the worker's read,
# and the worker died on the rest (2 of 16 runs of the first call of
# test-cluster-interrupts.R).
hello_message <- function() {
  eval(quote(function(nonce) {
    if (!requireNamespace("Tarnwick", quietly = TRUE)) return(list(nonce = nonce, installed = FALSE))
    ns <- asNamespace("Tarnwick")
    if (exists("worker_hello", envir = ns, inherits = FALSE)) return(ns$worker_hello(nonce))
    list(nonce = nonce, installed = TRUE, version = as.character(utils::packageVersion("Tarnwick")),
         build = NA_character_)
  }), globalenv())
}

# Master side ------------------------------------------------------------

# Evaluates `expr` with Ctrl-C held back until it is done: the signal is
# blocked on this thread (R's waits on a socket would otherwise answer it),
# and R's own suspension holds an interrupt that is not a signal.
with_interrupts_held <- function(expr) {
  # An interrupt pending as the hold begins is raised by it, the mask set:
  # lifted again on the way out (not nested, as a nested hold raises none).
  held <- FALSE
  on.exit(.Call(C_tw_hold_interrupts, held))
  held <- .Call(C_tw_hold_interrupts, TRUE)
  suspendInterrupts(expr)
}

# The seconds a worker may stay silent before a call gives up the cluster.
cluster_timeout <- function() {
  t <- getOption("tarnwick.cluster_timeout", Inf)
  if (!is.numeric(t) || length(t) != 1L || is.na(t) || t <= 0)
    stop("options(tarnwick.cluster_timeout) must be a single number of seconds > 0 ",
         "(Inf to wait for ever), not ", describe_object(t), call. = FALSE)
  t
}

# How often the master looks for Ctrl-C while it waits, in seconds.
cluster_poll <- 0.1

# The clusters that a call gave up; later calls refuse them.  A node is known
# by its connection's identity (the number of a closed connection is given to
# the next one opened, so it does not tell clusters apart).
abandoned <- new.env(parent = emptyenv())
abandoned$nodes <- list()
node_identity <- function(node) attr(node$con, "conn_id")
given_up <- function(node) {
  id <- node_identity(node)
  for (a in abandoned$nodes) if (identical(a$id, id)) return(a$why)
  NULL
}

# Rough cost of one pair in nanoseconds on one thread (for sizing jobs only).
pair_cost_ns <- function(statistics, n) .Call(C_tw_pair_cost, statistics, n)

# Row blocks [begin, end) (0-based rows) of about `target` pairs each, in
# whole bands of `quantum` rows (job_quantum) but the first and last.
row_jobs <- function(p, m, target, quantum = 1L) {
  b <- .Call(C_tw_row_blocks, p, m, target)
  if (quantum > 1L && length(b$begin) > 1L) {
    first <- b$begin[1L]
    inner <- ceiling(b$begin[-1L] / quantum) * quantum
    edges <- unique(c(first, inner[inner > first & inner < p], p))
    before <- vapply(edges, function(e) scanned_pairs(e, m), 0) - scanned_pairs(first, m)
    k <- length(edges)
    b <- list(begin = as.integer(edges[-k]), end = as.integer(edges[-1L]),
              offset = before[-k], pairs = diff(before))
  }
  lapply(seq_along(b$begin), function(k)
    list(begin = b$begin[k], end = b$end[k], offset = b$offset[k], pairs = b$pairs[k]))
}

# A name for one call's state on the workers, unique within this session
# (and drawn without touching the random number stream).
cluster_calls <- new.env(parent = emptyenv())
cluster_key <- function() {
  count <- if (is.null(cluster_calls$count)) 1 else cluster_calls$count + 1
  cluster_calls$count <- count
  sprintf("tarnwick_%d_%.0f", Sys.getpid(), count)
}

# "cluster worker 2 (host 'localhost')", "cluster workers 1 and 3".
workers_phrase <- function(session, ks) {
  words <- vapply(ks, function(k) {
    host <- session$cl[[k]]$host
    if (is.character(host) && length(host) == 1L) sprintf("%d (host '%s')", k, host)
    else as.character(k)
  }, "")
  paste(if (length(ks) == 1L) "cluster worker" else "cluster workers", list_phrase(words, "and"))
}

remake_advice <- paste("stop it with parallel::stopCluster() and make a new one with",
                       "parallel::makeCluster()")

# Gives up the cluster: later calls refuse it, and this one fails saying why.
cluster_abandon <- function(session, why) {
  session$abandoned <- TRUE
  for (node in session$cl)
    if (!is.null(node_identity(node)))
      abandoned$nodes[[length(abandoned$nodes) + 1L]] <- list(id = node_identity(node), why = why)
  stop(structure(class = c("tarnwick_cluster_abandoned", "error", "condition"), list(
    message = sprintf("the cluster is no longer usable: %s; %s", why, remake_advice),
    call = session$call)))
}

cluster_refuse <- function(session, what) {
  stop(simpleError(sprintf("'cl' cannot be used: %s", what), session$call))
}

# Checks that `cl` is a cluster this call can use, before any work: its
# connections open, not given up by an earlier call, every worker answering,
# in step, and running this package's own version and build.  Returns the
# session of the call: the cluster and the job still due from each worker
# (none between exchanges).
cluster_open <- function(cl, call) {
  session <- new.env(parent = emptyenv())
  session$cl <- cl
  session$call <- call
  session$due <- integer(length(cl))
  session$abandoned <- FALSE
  has_connection <- vapply(cl, function(node) is.list(node) && !is.null(node$con), TRUE)
  if (!all(has_connection))
    cluster_refuse(session, paste(
      "its workers have no socket connection; Tarnwick uses the clusters of",
      "parallel::makeCluster() of type \"PSOCK\" or \"FORK\""))
  open <- vapply(cl, function(node) tryCatch(isOpen(node$con), error = function(e) FALSE), TRUE)
  if (!any(open))
    cluster_refuse(session, paste("it has been stopped (parallel::stopCluster);",
                                  "make a new one with parallel::makeCluster()"))
  if (!all(open))
    cluster_refuse(session, sprintf(paste(
      "the connection to %s is closed; %s"), workers_phrase(session, which(!open)),
      remake_advice))
  for (node in cl) {
    why <- given_up(node)
    if (!is.null(why))
      cluster_refuse(session, sprintf("an earlier call gave it up (%s); %s", why, remake_advice))
  }
  nonce <- paste0("tarnwick-hello-", cluster_key())
  hello <- vector("list", length(cl))
  cluster_exchange(session, hello_message(), rep(list(nonce), length(cl)), pinned = TRUE,
                   unordered = TRUE, consume = function(k, value) hello[[k]] <<- value,
                   nonce = nonce)
  lacking <- which(!vapply(hello, function(h) isTRUE(h$installed), TRUE))
  if (length(lacking))
    stop(simpleError(sprintf(paste(
      "Tarnwick is not installed where %s %s its packages: install it on every machine",
      "of the cluster (each worker loads it itself), or start the workers with the",
      "library that holds it"), workers_phrase(session, lacking),
      if (length(lacking) == 1L) "finds" else "find"), call))
  version <- as.character(utils::packageVersion("Tarnwick"))
  build <- build_fingerprint()
  other <- which(!vapply(hello, function(h) identical(h$version, version) &&
                                             identical(h$build, build), TRUE))
  if (length(other)) {
    theirs <- unique(vapply(hello[other], function(h) h$version, ""))
    cluster_refuse(session, sprintf(paste(
      "%s %s Tarnwick %s%s, this session %s: install the same version on every machine",
      "of the cluster and make a new cluster (each worker loads the package once)"),
      workers_phrase(session, other), if (length(other) == 1L) "runs" else "run",
      list_phrase(theirs, "and"),
      if (all(theirs == version)) " of another build" else "", version))
  }
  session
}

# Runs `fun(job, ...)` on the workers for jobs 1..count, at most one due per
# worker, and calls consume(k, value) for each job k: in job order, or as the
# values come with `unordered`.  job_of(k) makes job k (called once per job, in
# increasing k, when it is sent; `jobs` instead gives them as a list);
# `pinned` sends job k to worker k.  With `progress` (the weight of each job)
# a call that runs longer than a second shows a progress bar.  `nonce`: the
# values of jobs sent before this exchange that are still on a connection
# (after an earlier call was abandoned) are read and dropped until one
# carries it.
#
# After the first Ctrl-C no job is sent; a worker still silent half a second
# later is sent a ping: R's worker loop drops a job whose interrupt came
# outside worker_reply (before our function started, or as it returned), and
# then the ping's answer is the next value on its connection.  A worker is
# free when its job and its pings are answered.
cluster_exchange <- function(session, fun, jobs = NULL, ..., count = length(jobs),
                             job_of = function(k) jobs[[k]], consume, pinned = FALSE,
                             unordered = FALSE, progress = NULL, nonce = NULL,
                             round_jobs = Inf) {
  if (!is.null(session$backend))
    return(backend_exchange(session, fun, count, job_of, list(...), consume, round_jobs))
  cl <- session$cl
  workers <- length(cl)
  args <- list(...)
  send_call <- utils::getFromNamespace("sendCall", "parallel")
  receive <- utils::getFromNamespace("recvResult", "parallel")
  timeout <- cluster_timeout()
  window <- 2L * workers  # values held back for their turn, at most
  made <- list()          # the jobs sent and not yet answered, by number
  waiting <- list()       # values that came before their turn
  retry <- integer()      # jobs whose worker alone was interrupted
  pings <- integer(workers)
  ping <- paste0("tarnwick-ping-", cluster_key())
  next_job <- 1L
  next_value <- 1L
  sent_at <- numeric(workers)
  interrupted_at <- NA_real_
  told <- FALSE
  failure <- NULL
  broken <- NULL          # an error of consume's, raised once nothing is due
  start <- as.numeric(Sys.time())
  bar <- NULL
  on.exit(if (!is.null(bar)) close(bar), add = TRUE)
  done <- 0
  total <- if (is.null(progress)) 0 else sum(progress)
  stopping <- function() !is.na(interrupted_at) || !is.null(failure) || !is.null(broken)
  silent <- function() which(session$due > 0L | pings > 0L)

  # An error in consume (a table refused for memory, say) stops the sending
  # like a worker's failure: raised at once, it would leave the replies still
  # due unread on their connections, to be taken for the next call's.
  take <- function(k, value)
    tryCatch(consume(k, value), error = function(e) broken <<- e)
  deliver <- function(k, value) {
    if (unordered) {
      take(k, value)
    } else {
      waiting[[as.character(k)]] <<- value
      while (is.null(broken) && !is.null(v <- waiting[[as.character(next_value)]])) {
        waiting[[as.character(next_value)]] <<- NULL
        take(next_value, v)
        next_value <<- next_value + 1L
      }
    }
    if (!is.null(progress)) {
      done <<- done + progress[k]
      if (is.null(bar) && show_progress() && as.numeric(Sys.time()) - start > 1)
        bar <<- utils::txtProgressBar(min = 0, max = 1, style = 3, file = stderr())
      if (!is.null(bar)) utils::setTxtProgressBar(bar, done / max(total, 1e-300))
    }
  }
  post <- function(w, f, a) {
    failed <- tryCatch({
      send_call(cl[[w]], f, a)
      FALSE
    }, error = function(e) conditionMessage(e))
    if (!isFALSE(failed))
      cluster_abandon(session, sprintf("%s has died or closed its connection (%s)",
                                       workers_phrase(session, w), failed))
    sent_at[w] <<- as.numeric(Sys.time())
  }
  send <- function(w, k) {
    if (is.null(made[[as.character(k)]])) made[[as.character(k)]] <<- list(job_of(k))
    post(w, fun, c(made[[as.character(k)]], args))
    session$due[w] <- k
  }
  dispatch <- function() {
    if (stopping()) return()
    for (w in which(session$due == 0L & pings == 0L)) {
      if (pinned) {
        if (w %in% retry) { retry <<- setdiff(retry, w); send(w, w) }
      } else if (length(retry)) {
        k <- retry[1L]
        retry <<- retry[-1L]
        send(w, k)
      } else if (next_job <= count && (unordered || next_job < next_value + window)) {
        send(w, next_job)
        next_job <<- next_job + 1L
      }
    }
  }
  read <- function(w) {
    value <- tryCatch(receive(cl[[w]]), error = function(e)
      cluster_abandon(session, sprintf("%s has died or closed its connection (%s)",
                                       workers_phrase(session, w), conditionMessage(e))))
    if (identical(value, ping)) {
      pings[w] <<- pings[w] - 1L
      session$due[w] <- 0L  # a job still due was dropped
      return()
    }
    if (session$due[w] == 0L) return()  # a dropped job's value that came after all
    if (!is.null(nonce) && !(is.list(value) && identical(value$nonce, nonce)))
      return()  # the value of a job sent by an earlier, abandoned call
    k <- session$due[w]
    session$due[w] <- 0L
    if (inherits(value, "tarnwick_worker_interrupted")) {
      # Ctrl-C reached the worker (alone, or also this process, which then
      # sends no more work): the job goes out again unless this call stops.
      if (!stopping()) retry <<- c(retry, k)
      return()
    }
    made[[as.character(k)]] <<- NULL
    if (inherits(value, "try-error")) {
      if (is.null(failure)) failure <<- value
    } else if (!stopping()) {
      deliver(k, value)
    }
  }

  with_interrupts_held({
    if (pinned) {
      for (w in seq_len(count)) send(w, w)
      next_job <- count + 1L
    }
    repeat {
      dispatch()
      busy <- silent()
      if (!length(busy)) break
      ready <- socketSelect(lapply(cl[busy], `[[`, "con"), timeout = cluster_poll)
      if (isTRUE(.Call(C_tw_take_interrupt))) {
        if (!is.na(interrupted_at))
          cluster_abandon(session, sprintf("a second interrupt came while %s had not answered",
                                           workers_phrase(session, silent())))
        interrupted_at <- as.numeric(Sys.time())
      }
      for (w in busy[ready]) read(w)
      now <- as.numeric(Sys.time())
      if (!is.na(interrupted_at) && now - interrupted_at > 0.5) {
        for (w in which(session$due > 0L & pings == 0L)) {
          post(w, identity, list(ping))
          pings[w] <- 1L
        }
        if (!told && length(silent()) && now - interrupted_at > 1) {
          told <- TRUE
          message(sprintf(paste("Interrupted: waiting for %s to finish;",
                                "press Ctrl-C again to give up the cluster"),
                          workers_phrase(session, silent())))
        }
      }
      late <- silent()
      late <- late[now - sent_at[late] > timeout]
      if (length(late))
        cluster_abandon(session, sprintf(
          "%s did not answer within %s s (options(tarnwick.cluster_timeout))",
          workers_phrase(session, late), format(timeout)))
    }
  })
  if (!is.na(interrupted_at)) raise_interrupt()
  if (!is.null(broken)) stop(broken)
  if (!is.null(failure))
    stop(simpleError(sprintf("a cluster worker failed: %s",
                             sub("^Error in [^:]*: ", "", trimws(as.character(failure)))),
                     session$call))
  invisible(NULL)
}

# Raises the interrupt that the polling took, as R raises Ctrl-C (on Windows,
# where a signal would end the process, as R's own interrupt condition).
raise_interrupt <- function() {
  if (.Platform$OS.type == "windows") {
    signalCondition(structure(class = c("interrupt", "condition"),
                              list(message = "", call = NULL)))
    invokeRestart("abort")
  }
  on.exit(.Call(C_tw_hold_interrupts, FALSE))  # however the interrupt comes
  .Call(C_tw_hold_interrupts, TRUE)
  tools::pskill(Sys.getpid(), tools::SIGINT)
  .Call(C_tw_hold_interrupts, FALSE)  # delivers it, and R raises it here
  Sys.sleep(0.01)
}

# One call on a cluster: checks it (cluster_open), sends each worker its
# setup, `setup(key, ...)`, evaluates `body(session, key)` and, however that
# ends, clears the workers' state unless the cluster was given up.
with_cluster <- function(cl, setup, ..., body, call = NULL) {
  key <- cluster_key()
  if (!inherits(cl, "cluster"))
    return(body(backend_session(cl, setup, c(list(key), list(...))), key))
  session <- cluster_open(cl, call)
  on.exit(if (!session$abandoned)
    cluster_exchange(session, worker_cleanup, rep(list(key), length(cl)), pinned = TRUE,
                     unordered = TRUE, consume = function(k, value) NULL), add = TRUE)
  setup_args <- list(...)
  do.call(cluster_exchange, c(list(session, setup, rep(list(key), length(cl))), setup_args,
                              list(pinned = TRUE, unordered = TRUE,
                                   consume = function(k, value) NULL)))
  body(session, key)
}

# The sample blocks the workers need: each statistic's observation-major block.
cluster_blocks <- function(X, Y, statistics) {
  tx <- t(X)
  ty <- if (identical(X, Y)) tx else t(Y)
  blocks <- list()
  for (s in statistics) blocks[[s]] <- if (s %in% c("spearman", "kendall")) ty else tx
  blocks
}

# The rows a job's pairs come in multiples of: the bands of a worker's pass
# (a dcov job of fewer rows computes a lower band at a fraction of the rate).
job_quantum <- function(statistics, n, p, m, threads) {
  .Call(C_tw_job_quantum, statistics, n, p, m, threads)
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
                         sums = pair_statistics, call = NULL) {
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
  cost <- pair_cost_ns(statistics, n)
  jobs <- row_jobs(p, m, job_pairs(cost, threads, total, cluster_size(cl)),
                   job_quantum(statistics, n, p, m, threads))
  cells <- n * (n - 1) / 2
  consume_pairs <- function(k, values) {
    job <- jobs[[k]]
    for (i in seq_along(statistics)) {
      s <- statistics[i]
      v <- values[[i]]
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
  with_cluster(cl, worker_setup, cluster_blocks(X, Y, statistics), n, p,
               call = call, body = function(session, key) {
    cluster_exchange(session, worker_pairs, jobs, key = key, m = m, threads = threads,
                     maxima = maxima, consume = consume_pairs,
                     progress = vapply(jobs, function(job) job$pairs, 0))
    if (variance) {
      per_job <- max(64, min(cells / (4 * cluster_size(cl)),
                             0.25e9 * threads * 8 / max(total, 1)))
      starts <- seq(0, cells - 1, by = ceiling(per_job))
      cell_jobs <- lapply(starts, function(b) list(begin = b,
                                                  count = min(ceiling(per_job), cells - b)))
      v <- 0
      cluster_exchange(session, worker_cells, cell_jobs, key = key, m = m, threads = threads,
                       consume = function(k, values) v <<- .Call(C_tw_fold_sum, values, v, TRUE))
      r$variance_term <<- v / (as.double(n) * as.double(n - 1) * 0.5)
    }
  })
  if (products && "dcov" %in% statistics)
    r$variance_product_sum <- .Call(C_tw_variance_product_sum, t(X), n, p, as.integer(m),
                                    threads_for(threads, p))
  for (s in maxima) r[[paste0(s, "_sum")]] <- NA_real_
  r
}

# The p x p matrix of one statistic on a cluster, placed as each block of
# values comes: the values of row i of the pairs (i, j), j < i, in pair order,
# go to row i and to column i left of and above the diagonal.  Beside the
# result the master holds one block per worker at most, and the index vectors
# of one row.  `diagonal` (one value or p) goes on the diagonal, in place.
# With `dcor` (statistic "dcov", the distance variances on the diagonal) the
# matrix is turned into the distance correlations in place.
cluster_matrix <- function(cl, X, statistic, threads, diagonal = 0, call = NULL, dcor = FALSE) {
  n <- nrow(X)
  p <- ncol(X)
  M <- matrix(0, p, p)
  M[cbind(seq_len(p), seq_len(p))] <- diagonal
  if (p < 2L) return(if (dcor) .Call(C_tw_dcor_from_dcov, M, diagonal) else M)
  cost <- pair_cost_ns(statistic, n)
  total <- scanned_pairs(p, 1)
  jobs <- row_jobs(p, 1L, job_pairs(cost, threads, total, cluster_size(cl)),
                   job_quantum(statistic, n, p, 1L, threads))
  # Each job's values go straight into M, which no one else holds (in place,
  # in C: R's subassignment left a result's worth of garbage behind).
  place <- function(k, values)
    .Call(C_tw_place_pair_rows, M, values[[1L]], jobs[[k]]$begin, jobs[[k]]$end)
  with_cluster(cl, worker_setup, cluster_blocks(X, X, statistic), n, p,
               call = call, body = function(session, key) {
    cluster_exchange(session, worker_pairs, jobs, key = key, m = 1L, threads = threads,
                     consume = place, unordered = TRUE,
                     progress = vapply(jobs, function(job) job$pairs, 0))
  })
  if (dcor) M <- .Call(C_tw_dcor_from_dcov, M, diagonal)
  M
}

# Other back-ends --------------------------------------------------------
#
# A BiocParallel back-end (cl = a BiocParallelParam) or the current future
# plan (cl = "future") runs the same worker functions, without state kept on
# its workers between tasks: each task sets the statistics up from the sample
# it carries, computes a run of consecutive jobs and clears them, and the
# master folds the values in job order, so the result has the same bits.
# The jobs of a pass go out at once, one task of consecutive jobs per worker
# (the permutations in rounds of `round_jobs`, whose draws are made as each
# round is sent).  Interrupts, time-outs and broken workers are the
# back-end's own business.

# The number of workers of a cluster or back-end.
cluster_size <- function(cl) {
  if (inherits(cl, "cluster")) length(cl)
  else if (inherits(cl, "BiocParallelParam")) BiocParallel::bpnworkers(cl)
  else future::nbrOfWorkers()
}

backend_session <- function(backend, setup, setup_args) {
  session <- new.env(parent = emptyenv())
  session$backend <- backend
  session$setup <- setup
  session$setup_args <- setup_args
  session
}

# One task on a back-end's worker (possibly this process, whose interrupt
# mask it restores).
backend_task <- function(jobs, setup, setup_args, fun, args) {
  held <- FALSE
  on.exit(.Call(C_tw_hold_interrupts, held))
  held <- .Call(C_tw_hold_interrupts, TRUE)
  key <- setup_args[[1L]]
  ready <- do.call(setup, setup_args)
  on.exit(if (exists(key, envir = worker_state, inherits = FALSE))
    rm(list = key, envir = worker_state), add = TRUE)
  if (inherits(ready, "tarnwick_worker_interrupted")) return(list(ready))
  lapply(jobs, function(job) do.call(fun, c(list(job), args)))
}

backend_exchange <- function(session, fun, count, job_of, args, consume, round_jobs) {
  backend <- session$backend
  workers <- max(1L, cluster_size(backend))
  if (!is.finite(round_jobs)) round_jobs <- count
  first <- 1L
  while (first <= count) {
    last <- min(count, first + round_jobs - 1L)
    jobs <- lapply(first:last, job_of)
    groups <- split(seq_along(jobs), ceiling(seq_along(jobs) * min(workers, length(jobs)) /
                                               length(jobs)))
    tasks <- lapply(groups, function(g) jobs[g])
    extra <- list(setup = session$setup, setup_args = session$setup_args, fun = fun,
                  args = args)
    results <- if (inherits(backend, "BiocParallelParam"))
      do.call(BiocParallel::bplapply, c(list(tasks, backend_task), extra,
                                        list(BPPARAM = backend)))
    else do.call(future.apply::future_lapply, c(list(tasks, backend_task), extra,
                                                list(future.seed = FALSE)))
    values <- unlist(unname(results), recursive = FALSE)
    if (any(vapply(values, inherits, TRUE, "tarnwick_worker_interrupted"))) raise_interrupt()
    failed <- Filter(function(v) inherits(v, "try-error"), values)
    if (length(failed)) stop(sprintf("a worker failed: %s", as.character(failed[[1L]])),
                             call. = FALSE)
    for (i in seq_along(values)) consume(first - 1L + i, values[[i]])
    first <- last + 1L
  }
  invisible(NULL)
}
