# Benjamini-Hochberg over permutation p-values (1 + exceed) / (1 + B), from
# the counts alone: p.adjust's discoveries, in memory of the pairs whatever B.

test_that("the BH discoveries from permutation counts are p.adjust's, for any B", {
  discoveries <- Tarnwick:::bh_permutation_discoveries
  set.seed(5)
  cases <- list(
    list(exceed = sample(0:20, 500, TRUE), B = 99L, alpha = 0.5),
    list(exceed = c(rep(0L, 40), sample(0:999, 60, TRUE)), B = 999L, alpha = 0.05),
    list(exceed = rep(3L, 10), B = 9L, alpha = 1),                   # one tied group
    list(exceed = c(0L, 0L, 1L, 7L), B = .Machine$integer.max, alpha = 0.01))
  for (case in cases) {
    expected <- which(p.adjust((1 + case$exceed) / (1 + case$B), "BH") <= case$alpha)
    expect_identical(discoveries(case$exceed, case$B, case$alpha), expected,
                     info = sprintf("B = %d", case$B))
  }
  # The levels no pair takes are never formed: B = 10^7 once took 600 MB.
  invisible(gc(reset = TRUE))
  before <- gc()[2L, 6L]
  discoveries(sample(0:50, 300, TRUE), 1e7L, 0.5)
  expect_lt(gc()[2L, 6L] - before, 50)
})
