# Faults found in review of the distance moments and Kendall's exact table.

test_that("columns whose U-centred distance matrix vanishes cost O(n^2), not O(n^3)", {
  # One value apart from 999 equal ones, or two placed symmetrically about
  # them: Q is rounding noise and the columns get zeros.  Such noise once
  # sent each column to the direct O(n^3) sum of tr(A^3) first (over a
  # second a column at n = 1000), so these 40 columns took about a minute.
  n <- 1000L
  X <- vapply(seq_len(40), function(k) {
    x <- numeric(n)
    if (k %% 2 == 0) x[k] <- 1 else x[c(k, n - k)] <- c(-1, 1)
    x + k
  }, numeric(n))
  setTimeLimit(elapsed = 10, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  moments <- Tarnwick:::distance_moments(X, threads = 1L)
  setTimeLimit(elapsed = Inf)
  expect_true(all(moments == 0))
})
