# Ctrl-C during a call on a cluster.  A terminal sends SIGINT to the whole
# foreground process group, the cluster's workers included; a GUI or kill(1)
# to the master alone.  Either way the call must return soon, leave the
# workers alive, idle and clean, and the next call must give the same bits.
# One child R session (in its own process group, made by setsid, so that the
# signals never reach this test runner) runs each call of the table on a
# two-worker cluster in turn; this process interrupts each at a random moment,
# between its start and about a second and a half in.

cluster_trials <- function(calls, groups, timeout = 60) {
  kill <- Sys.which("kill")  # the program: a shell's own kill may not take a group
  dir <- tempfile("cluster-interrupts")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(Tarnwick)",
    "cl <- parallel::makePSOCKcluster(2)",
    "pids <- unlist(parallel::clusterCall(cl, Sys.getpid))",
    "set.seed(1)",
    # Seconds of work for every call, so that the interrupt (at most 1.5 s
    # in) comes while it runs: L's Kendall scans take 5 times K's, and dcov
    # on X about 3.5 s on two workers (at n = 200 it took 1.8 s once its
    # tiles grew faster, and could return first).
    "X <- matrix(rnorm(300 * 3000), 300)",
    "K <- matrix(rnorm(100 * 11000), 100)",
    "L <- matrix(rnorm(100 * 30000), 100)",
    "small <- matrix(rnorm(20 * 12), 20)",
    "reference <- list(dcov_sum(small), cor_matrix(small, 'kendall'))",
    "next_call <- function() list(dcov_sum(small, cl = cl), cor_matrix(small, 'kendall', cl = cl))",
    sprintf("calls <- as.list(quote(%s))[-1]", paste(deparse(calls), collapse = "\n")),
    sprintf("dir <- '%s'", dir),
    "for (k in seq_along(calls)) {",
    "  writeLines(as.character(Sys.getpid()), file.path(dir, paste0('ready', k)))",
    "  r <- tryCatch({ eval(calls[[k]]); 'finished' }, interrupt = function(e) 'interrupted')",
    "  answered <- as.numeric(Sys.time())",
    "  writeLines(c(r, format(answered, digits = 15)), file.path(dir, paste0('returned', k, '.part')))",
    "  file.rename(file.path(dir, paste0('returned', k, '.part')), file.path(dir, paste0('returned', k)))",
    "  left <- unlist(parallel::clusterCall(cl, function() length(ls(Tarnwick:::worker_state))))",
    "  same <- identical(next_call(), reference)",
    "  now <- unlist(parallel::clusterCall(cl, Sys.getpid))",
    "  writeLines(c(r, format(answered, digits = 15), sum(left), same, identical(now, pids)),",
    "             file.path(dir, paste0('done', k, '.part')))",
    "  file.rename(file.path(dir, paste0('done', k, '.part')), file.path(dir, paste0('done', k)))",
    "}",
    "parallel::stopCluster(cl)"), script)
  err <- file.path(dir, "stderr")
  system2("setsid", c(file.path(R.home("bin"), "Rscript"), "--vanilla", shQuote(script)),
          wait = FALSE, stdout = FALSE, stderr = err)
  wait_for <- function(file) wait_for_file(file, timeout)
  said <- function() paste(readLines(err, warn = FALSE), collapse = "\n")
  results <- list()
  pid <- NA
  on.exit(if (!is.na(pid) && length(results) < length(calls))
    system2(kill, c("-s", "KILL", "--", paste0("-", pid))), add = TRUE, after = FALSE)
  for (k in seq_along(calls)) {
    if (!wait_for(file.path(dir, paste0("ready", k))))
      stop("call ", k, " did not start: ", said())
    pid <- as.integer(readLines(file.path(dir, paste0("ready", k))))
    Sys.sleep(stats::runif(1, 0.1, 1.5))
    sent <- as.numeric(Sys.time())
    # setsid made the child the leader of its own group: -pid is the group.
    system2(kill, c("-s", "INT", "--", if (groups[k]) paste0("-", pid) else pid))
    # A call that returned before its interrupt came leaves the signal to end
    # the child in the middle of its own calls on the cluster, which never
    # answer: say so rather than wait.
    returned <- file.path(dir, paste0("returned", k))
    too_short <- function() {
      got <- if (file.exists(returned)) readLines(returned) else ""
      got[1L] == "finished" && as.numeric(got[2L]) < sent
    }
    if (too_short() || !wait_for(file.path(dir, paste0("done", k)))) {
      if (too_short())
        stop("call ", k, " returned before its interrupt came: its sample is too small")
      stop("call ", k, " did not answer within ", timeout, " s of the interrupt: ", said())
    }
    out <- readLines(file.path(dir, paste0("done", k)))
    results[[k]] <- list(outcome = out[1], latency = as.numeric(out[2]) - sent,
                         left = out[3], same = out[4], alive = out[5])
  }
  results
}

test_that("Ctrl-C to the process group or to the master alone returns soon from every cluster call", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("setsid")) || !nzchar(Sys.which("kill")), "no setsid or kill program")
  calls <- list(
    quote(cor_sum(L, "kendall", cl = cl)),
    quote(cor_max(L, "kendall", cl = cl)),
    quote(dcov_sum(X, cl = cl)),
    quote(banded_scan(X, m = 2, cl = cl)),
    quote(cor_matrix(K, "kendall", cl = cl)),
    quote(dcov_matrix(X, cl = cl)),
    quote(dcor_matrix(X, cl = cl)),
    quote(independence_test(X, permutations = 1000, cl = cl)),
    quote(pair_tests(X, "dcor", cl = cl)))
  # Each call once with the group's signal and once with the master's.
  trials <- c(calls, calls)
  groups <- rep(c(TRUE, FALSE), each = length(calls))
  got <- cluster_trials(trials, groups)
  for (k in seq_along(trials)) {
    what <- paste(deparse(trials[[k]]), if (groups[k]) "(process group)" else "(master alone)")
    expect_identical(got[[k]]$outcome, "interrupted", info = what)
    # The group's Ctrl-C stops the workers' jobs too; the master's alone lets
    # them finish the current job (a few tenths of a second, or half a
    # second of permutations), with room here for a loaded machine.
    expect_lt(got[[k]]$latency, if (groups[k]) 1.5 else 3, label = what)
    expect_identical(c(got[[k]]$left, got[[k]]$same, got[[k]]$alive), c("0", "TRUE", "TRUE"),
                     info = what)
  }
})

test_that("a fresh worker's first message from Tarnwick comes in one piece", {
  # Read before the worker holds SIGINT back: a message that R writes to the
  # socket in parts (of about 4 kB) could be cut between them by a
  # terminal's Ctrl-C.  (The hello itself runs in every cluster test.)
  message <- list(type = "EXEC", data = list(fun = Tarnwick:::hello_message(),
                                             args = list(strrep("x", 40)), return = TRUE,
                                             tag = NULL))
  expect_lt(length(serialize(message, NULL)), 4000)
})
