# An interrupted long call stops its threads (or its cluster's jobs), returns
# to R soon, and leaves the session, and the cluster, able to compute the same
# bits again.  Each case runs in a child R process that is sent SIGINT, as
# Ctrl-C sends it, `delay` seconds into the call.

# Runs `setup`, then `call` in a child R process, interrupts it, and returns
# what the child reports: whether the call was "interrupted" or "finished",
# how long after the signal it answered, and `values`, which the lines of
# `report` compute after the call.
interrupt_child <- function(setup, call, report, delay, timeout = 60) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pid_file <- file.path(dir, "pid")
  out_file <- file.path(dir, "out")
  err_file <- file.path(dir, "stderr")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(Tarnwick)",
    setup,
    sprintf("cat(Sys.getpid(), file = '%s')", pid_file),
    sprintf("r <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')", call),
    "stopped <- as.numeric(Sys.time())",
    report,
    sprintf("writeLines(c(r, format(stopped, digits = 15), values), '%s.part')", out_file),
    sprintf("invisible(file.rename('%s.part', '%s'))", out_file, out_file)), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          wait = FALSE, stdout = FALSE, stderr = err_file)
  wait_for <- function(file) wait_for_file(file, timeout)
  child_said <- function() paste(readLines(err_file, warn = FALSE), collapse = "\n")
  if (!wait_for(pid_file)) stop("the child did not start within ", timeout, " s: ", child_said())
  pid <- as.integer(readLines(pid_file, warn = FALSE))
  Sys.sleep(delay)
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  if (!wait_for(out_file)) {
    tools::pskill(pid, tools::SIGKILL)
    stop("no answer within ", timeout, " s of the interrupt: ", child_said())
  }
  out <- readLines(out_file)
  list(outcome = out[1], answered = as.numeric(out[2]) - sent, values = out[-(1:2)])
}

test_that("an interrupted threaded call joins its threads and the next call gives the same bits", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/status"), "no /proc to count threads")
  threads_now <- c(
    "threads_now <- function() as.integer(sub('Threads:\\\\s+', '',",
    "  grep('^Threads:', readLines('/proc/self/status'), value = TRUE)))")
  # small: a quick call whose result the interrupted session must give again.
  cases <- list(
    list(what = "banded_scan, past the preparation, inside the scan",
         small = "banded_scan(small, threads = %d)", shape = "30 * 25",
         call = "banded_scan(matrix(rnorm(200 * 4000), 200), threads = 2)", delay = 2.5),
    list(what = "permutations, inside a whole permuted scan (seconds long) on each thread",
         small = "{ set.seed(2); independence_test(small, permutations = 99, threads = %d) }",
         shape = "30 * 6",
         call = paste("Tarnwick:::permutation_scans(X <- matrix(rnorm(100 * 5000), 100), X, 1L,",
                      "'dcov_sum', 9999L, threads = 2L, mode = 'whole')"),
         delay = 2))
  for (case in cases) {
    got <- interrupt_child(
      setup = c(threads_now, "set.seed(1)",
                sprintf("small <- matrix(rnorm(%s), 30)", case$shape),
                sprintf("reference <- %s", sprintf(case$small, 1L)),
                "before <- threads_now()"),
      call = case$call,
      report = c("after <- threads_now()",
                 sprintf("same <- identical(%s, reference)", sprintf(case$small, 2L)),
                 "values <- c(before, after, as.character(same))"),
      delay = case$delay)
    expect_identical(got$outcome, "interrupted", info = case$what)
    expect_lt(got$answered, 1.5, label = case$what)  # checked between blocks of pairs
    expect_identical(got$values[2], got$values[1], info = case$what)  # no thread left behind
    expect_identical(got$values[3], "TRUE", info = case$what)
  }
})

test_that("an interrupted cluster call leaves the workers in step, idle and clean", {
  skip_on_os("windows")
  # An interrupt that cut a message on a worker's connection short would leave
  # the connection out of step: the next call would read the tail of an old
  # value, or wait for ever.  R answers Ctrl-C even inside suspendInterrupts()
  # while it waits on a socket, so the first case holds on its own.
  cluster <- c("cl <- parallel::makePSOCKcluster(2)",
               "set.seed(1)",
               "small <- matrix(rnorm(20 * 15), 20)",
               "reference <- dcov_sum(small, threads = 1)",
               "X <- matrix(rnorm(300 * 6000), 300)")
  after_dcov <- c(
    "left <- parallel::clusterCall(cl, function() length(ls(Tarnwick:::worker_state)))",
    "same <- identical(dcov_sum(small, cl = cl), reference)",
    "parallel::stopCluster(cl)",
    "values <- c(sum(unlist(left)), as.character(same))")
  cases <- list(
    list(what = "during an exchange, which completes first",
         setup = "cl <- parallel::makePSOCKcluster(1)",
         call = paste("Tarnwick:::with_interrupts_held(parallel::clusterCall(cl,",
                      "function() { Sys.sleep(2); 'the old value' }))"),
         report = c("values <- parallel::clusterCall(cl, function() 'the next value')[[1]]",
                    "parallel::stopCluster(cl)"),
         delay = 1, values = "the next value"),
    list(what = "in dcov_sum's first rounds", setup = cluster,
         call = "dcov_sum(X, cl = cl)", report = after_dcov, delay = 0.5,
         values = c("0", "TRUE")),
    list(what = "in dcov_sum, the workers computing", setup = cluster,
         call = "dcov_sum(X, cl = cl)", report = after_dcov, delay = 3,
         values = c("0", "TRUE")))
  for (case in cases) {
    got <- interrupt_child(case$setup, case$call, case$report, case$delay)
    expect_identical(got$outcome, "interrupted", info = case$what)
    # At the end of the current exchange or round of jobs (a dcov band each,
    # under a second here): well before dcov_sum's end (about 20 s on one
    # machine), with room for a loaded one.
    expect_lt(got$answered, 8, label = paste("seconds to answer,", case$what))
    expect_identical(got$values, case$values, info = case$what)
  }
})

test_that("an interrupt inside one long block of pairs is answered within half a second", {
  skip_on_os("windows")
  # n = 4000 and 200 variables: on one thread the whole pass is a single dcov
  # band of several seconds, on two a few bands of a second or more each; the
  # stop is seen between chunks of cells inside the band.
  for (threads in c(1L, 2L)) {
    got <- interrupt_child(
      setup = c("set.seed(3)", "X <- matrix(rnorm(4000 * 200), 4000)",
                "small <- X[1:60, 1:12]", "reference <- dcov_sum(small, threads = 1)"),
      call = sprintf("dcov_sum(X, threads = %d)", threads),
      report = sprintf("values <- as.character(identical(dcov_sum(small, threads = %d), reference))",
                       threads),
      delay = 1.5)
    what <- sprintf("dcov_sum at n = 4000 on %d thread(s)", threads)
    expect_identical(got$outcome, "interrupted", info = what)
    expect_lt(got$answered, 0.5, label = paste("seconds to answer,", what))
    expect_identical(got$values, "TRUE", info = what)
  }
})
