# SIGINT held back around a cluster's messages: every hold that an interrupt
# cuts short lifts its mask again, or leaves the worker answering.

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
  # This process plays the worker, whose hello holds SIGINT back.
  # R acts on a pending interrupt at its next check, which any evaluation
  # may reach before the hold; the hello begins again after one, so only
  # the few evaluations before its own handler exists are exposed (1-3% of
  # trials), where a hello that did not hold or drop it fails every one.
  release <- function() tryCatch(.Call(Tarnwick:::C_tw_hold_interrupts, FALSE),
                                 interrupt = function(e) NULL)
  on.exit(release())
  hello <- Tarnwick:::worker_hello
  got <- vapply(1:50, function(k) {
    release()
    tryCatch({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      hello("nonce")$nonce
    }, interrupt = function(e) "interrupted")
  }, "")
  expect_gte(sum(got == "nonce"), 40)
})
