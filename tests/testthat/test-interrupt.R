# An interrupted long call stops its threads, returns to R within about a
# second, and leaves the session able to compute the same bits again.  Run in
# a child R process that is sent SIGINT, as Ctrl-C sends it, once the scan is
# past its preparation (the per-variable quantities, which are computed in
# one piece before the pairs).

test_that("an interrupted scan joins its threads and the next call gives the same bits", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/status"), "no /proc to count threads")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pid_file <- file.path(dir, "pid")
  out_file <- file.path(dir, "out")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(Tarnwick)",
    "threads_now <- function() as.integer(sub('Threads:\\\\s+', '',",
    "  grep('^Threads:', readLines('/proc/self/status'), value = TRUE)))",
    "set.seed(1)",
    "small <- matrix(rnorm(30 * 25), 30)",
    "reference <- banded_scan(small, threads = 1)",
    "X <- matrix(rnorm(200 * 4000), 200)",
    "before <- threads_now()",
    sprintf("cat(Sys.getpid(), file = '%s')", pid_file),
    "r <- tryCatch({ banded_scan(X, threads = 2); 'finished' },",
    "              interrupt = function(e) 'interrupted')",
    "stopped <- as.numeric(Sys.time())",
    "after <- threads_now()",
    "same <- identical(banded_scan(small, threads = 2), reference)",
    sprintf("writeLines(c(r, format(stopped, digits = 15), before, after, same), '%s')",
            out_file)), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  deadline <- Sys.time() + 30
  while (!file.exists(pid_file) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(pid_file))
  pid <- as.integer(readLines(pid_file, warn = FALSE))
  Sys.sleep(2.5)                                   # past the preparation, inside the scan
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  deadline <- Sys.time() + 30
  while (!file.exists(out_file) && Sys.time() < deadline) Sys.sleep(0.05)
  if (!file.exists(out_file)) tools::pskill(pid, tools::SIGKILL)
  Sys.sleep(0.2)                                   # let the child finish writing
  out <- readLines(out_file)
  expect_identical(out[1], "interrupted")
  expect_lt(as.numeric(out[2]) - sent, 1.5)       # answered within about a second
  expect_identical(out[4], out[3])                # no thread left behind
  expect_identical(out[5], "TRUE")
})

test_that("an interrupted cluster call leaves the workers idle and clean", {
  skip_on_os("windows")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pid_file <- file.path(dir, "pid")
  out_file <- file.path(dir, "out")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(Tarnwick)",
    "cl <- parallel::makePSOCKcluster(2)",
    "set.seed(1)",
    "small <- matrix(rnorm(20 * 15), 20)",
    "reference <- dcov_sum(small, threads = 1)",
    "X <- matrix(rnorm(200 * 3000), 200)",
    sprintf("cat(Sys.getpid(), file = '%s')", pid_file),
    "r <- tryCatch({ dcov_sum(X, cl = cl); 'finished' },",
    "              interrupt = function(e) 'interrupted')",
    "stopped <- as.numeric(Sys.time())",
    "left <- unlist(parallel::clusterCall(cl, function() length(ls(Tarnwick:::worker_state))))",
    "same <- identical(dcov_sum(small, cl = cl), reference)",
    "parallel::stopCluster(cl)",
    sprintf("writeLines(c(r, format(stopped, digits = 15), sum(left), same), '%s')",
            out_file)), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  deadline <- Sys.time() + 60
  while (!file.exists(pid_file) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(pid_file))
  pid <- as.integer(readLines(pid_file, warn = FALSE))
  Sys.sleep(3)                                     # the workers are computing
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  deadline <- Sys.time() + 60
  while (!file.exists(out_file) && Sys.time() < deadline) Sys.sleep(0.05)
  if (!file.exists(out_file)) tools::pskill(pid, tools::SIGKILL)
  Sys.sleep(0.2)
  out <- readLines(out_file)
  expect_identical(out[1], "interrupted")
  expect_lt(as.numeric(out[2]) - sent, 2)          # at the end of a round of short jobs
  expect_identical(out[3], "0")                    # no state left on the workers
  expect_identical(out[4], "TRUE")
})
