# A cluster that cannot serve a call is refused before any work, or given up
# during it, with a message that says which worker and what to do; a cluster
# merely out of step (a value left on a connection) is read back into step.

test_that("stopped, dead, stalled, foreign and out-of-step clusters are told apart", {
  skip_on_os("windows")  # signals to the workers
  set.seed(3)
  X <- matrix(rnorm(30 * 8), 30)
  reference <- dcov_sum(X, threads = 1)
  pid_of <- function(cl) unlist(parallel::clusterCall(cl, Sys.getpid))
  make <- function() parallel::makePSOCKcluster(2)
  refused <- function(expr, pattern, what) {
    started <- Sys.time()
    err <- tryCatch(expr, error = function(e) e)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), pattern, info = what)
    as.numeric(difftime(Sys.time(), started, units = "secs"))
  }
  later_refused <- "'cl' cannot be used: an earlier call gave it up"

  cases <- list(
    list(what = "stopped", break_it = function(cl) parallel::stopCluster(cl),
         first = "'cl' cannot be used: it has been stopped \\(parallel::stopCluster\\); make a new one"),
    list(what = "a worker killed before the call",
         break_it = function(cl) { tools::pskill(pid_of(cl)[2], tools::SIGKILL); Sys.sleep(0.3) },
         first = paste("^the cluster is no longer usable: cluster worker 2 \\(host 'localhost'\\)",
                       "has died or closed its connection.*parallel::stopCluster\\(\\) and make"),
         later = later_refused),
    list(what = "a worker stalled past options(tarnwick.cluster_timeout)",
         break_it = function(cl) { tools::pskill(pid_of(cl)[1], tools::SIGSTOP); 1 },
         first = paste("^the cluster is no longer usable: cluster worker 1 \\(host 'localhost'\\)",
                       "did not answer within 1 s"),
         later = later_refused),
    list(what = "a worker of another build",
         break_it = function(cl) parallel::clusterCall(cl[2], function() {
           ns <- asNamespace("Tarnwick")
           unlockBinding("build_fingerprint", ns)
           assign("build_fingerprint", function() "another", envir = ns)
         }),
         first = paste("^'cl' cannot be used: cluster worker 2 \\(host 'localhost'\\) runs",
                       "Tarnwick [0-9.]+ of another build, this session [0-9.]+: install the same")))
  for (case in cases) {
    cl <- make()
    pids <- pid_of(cl)
    timeout <- case$break_it(cl)
    old <- options(tarnwick.cluster_timeout = if (is.numeric(timeout)) timeout else Inf)
    took <- refused(dcov_sum(X, cl = cl), case$first, case$what)
    expect_lt(took, 5, label = case$what)
    if (!is.null(case$later)) refused(cor_matrix(X, cl = cl), case$later, case$what)
    options(old)
    tools::pskill(pids, tools::SIGCONT)
    try(parallel::stopCluster(cl), silent = TRUE)
  }

  # A value left on a worker's connection by an earlier exchange is read and
  # dropped; so is the Ctrl-C a worker held back between two jobs.
  cl <- make()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  send_call <- utils::getFromNamespace("sendCall", "parallel")
  send_call(cl[[1]], identity, list("a stale value"))
  expect_identical(dcov_sum(X, cl = cl), reference)
  expect_identical(dcov_matrix(X, cl = cl), dcov_matrix(X, threads = 1))
  expect_identical(parallel::clusterCall(cl, function() "in step"), list("in step", "in step"))
})

test_that("a worker killed during a call fails it at once, and the next call is refused", {
  skip_on_os("windows")
  skip_if_not(capabilities("fifo"), "no fork for the killer")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(try(parallel::stopCluster(cl), silent = TRUE))
  pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
  X <- matrix(rnorm(200 * 3000), 200)
  killer <- parallel::mcparallel({ Sys.sleep(1); tools::pskill(pid, tools::SIGKILL) })
  started <- Sys.time()
  err <- tryCatch(dcov_sum(X, cl = cl), error = function(e) e)
  took <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  parallel::mccollect(killer)
  expect_match(conditionMessage(err), "cluster worker 2 \\(host 'localhost'\\) has died")
  expect_lt(took, 5)
  expect_error(dcov_sum(X[, 1:3], cl = cl), "an earlier call gave it up \\(cluster worker 2")
})
