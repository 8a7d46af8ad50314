# The interrupt check between blocks (and inside a long block on one thread)
# runs R_CheckUserInterrupt, which also enforces setTimeLimit(): a limit
# reached there is an error, raised as that error once the pass has ended,
# not taken for an interrupt.

test_that("a time limit reached in a long call raises its error, and the next call works", {
  set.seed(4)
  # Several seconds of dcov on two threads: R looks at its time limits only
  # about once a second, so a call of about a second (3000 x 100 now) may end
  # before any check sees the limit; stopped at the limit, this one takes ~1 s.
  X <- matrix(rnorm(3000 * 300), 3000)
  small <- X[1:40, 1:8]
  reference <- dcov_sum(small, threads = 1)
  on.exit(setTimeLimit())
  for (threads in c(1L, 2L)) {
    what <- sprintf("dcov_sum on %d thread(s)", threads)
    got <- tryCatch({
      setTimeLimit(elapsed = 0.2, transient = TRUE)
      dcov_sum(X, threads = threads)
      "finished"
    }, error = function(e) conditionMessage(e), interrupt = function(e) "interrupted")
    setTimeLimit()
    expect_match(got, "elapsed time limit", info = what)
    expect_identical(dcov_sum(small, threads = threads), reference, info = what)
  }
})
