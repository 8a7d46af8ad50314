# A cluster's worker holds SIGINT back only during a call of this package:
# once the call is over (or refused), Ctrl-C stops the user's own jobs on it.

test_that("a worker answers Ctrl-C again once a call has used or refused it", {
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cl))
  set.seed(1)
  small <- matrix(rnorm(20 * 6), 20)
  # The worker signals itself, as a terminal's Ctrl-C would.
  own_job <- function() tryCatch({
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(3)
    "not interrupted"
  }, interrupt = function(e) "interrupted")
  calls <- list(
    "a call that used the cluster" = function() dcov_sum(small, cl = cl),
    "a call that refused the worker's build" = function() {
      parallel::clusterCall(cl, function()
        assign("value", "another build", envir = environment(Tarnwick:::build_fingerprint)))
      on.exit(parallel::clusterCall(cl, function()
        assign("value", NULL, envir = environment(Tarnwick:::build_fingerprint))))
      expect_error(dcov_sum(small, cl = cl), "another build")
    })
  for (what in names(calls)) {
    calls[[what]]()
    expect_identical(parallel::clusterCall(cl, own_job)[[1]], "interrupted", info = what)
  }
})
test_that("an interrupt pending as the master's hold begins leaves SIGINT unblocked", {
  skip_on_os("windows")
  hold <- function(h) .Call(Tarnwick:::C_tw_hold_interrupts, h)
  # The signal reaches R's handler before kill() returns; R raises it at its
  # next check, the one inside the hold.
  callers <- list(
    with_interrupts_held = function() Tarnwick:::with_interrupts_held(NULL),
    raise_interrupt = function() Tarnwick:::raise_interrupt())
  for (what in names(callers)) {
    got <- tryCatch({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      callers[[what]]()
      "not raised"
    }, interrupt = function(e) "raised")
    was_blocked <- tryCatch(hold(FALSE), interrupt = function(e) NA)
    expect_identical(c(got, as.character(was_blocked)), c("raised", "FALSE"), info = what)
  }
})

test_that("a Ctrl-C pending as a worker starts a call's hello is dropped, and the hello answered", {
  skip_on_os("windows")
  on.exit(Tarnwick:::worker_release_interrupts())  # this process played the worker
  got <- tryCatch({
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Tarnwick:::worker_hello("nonce")$nonce
  }, interrupt = function(e) "interrupted")
  expect_identical(got, "nonce")
})
