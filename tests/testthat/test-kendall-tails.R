# Kendall's untied exact law, P(|S| >= s), built in C: the bits of the
# recursion in R it replaced, and the exact probabilities from whole-number
# counts of permutations.

# The convolution of the inversion table's uniforms, as the package computed
# it in R before the table moved to C.
kendall_table_in_r <- function(n) {
  f <- 1
  for (j in 2:n) {
    cs <- cumsum(c(f, numeric(j - 1L)))
    f <- (cs - c(numeric(j), cs[seq_len(length(cs) - j)])) / j
  }
  N0 <- n * (n - 1) / 2
  lower <- cumsum(f)
  s <- 0:N0
  tail <- pmin(1, 2 * lower[floor((N0 - s) / 2) + 1L])
  tail[s == 0] <- 1
  tail
}

test_that("Kendall's exact table has the bits of the R recursion", {
  for (n in c(2L, 3L, 4L, 9L, 30L, 61L, 150L)) {
    expect_identical(.Call(Tarnwick:::C_tw_kendall_tail_table, n), kendall_table_in_r(n),
                     info = sprintf("n = %d", n))
  }
})

# P(|S| >= s) from the numbers of permutations of 1..n with I inversions
# (Mahonian numbers), whole numbers exact in doubles while n! < 2^53.
kendall_table_by_counts <- function(n) {
  counts <- 1
  for (j in 2:n) counts <- stats::filter(c(counts, numeric(j - 1L)), rep(1, j), sides = 1,
                                         circular = TRUE)
  N0 <- n * (n - 1) / 2
  lower <- cumsum(as.numeric(counts))
  tail <- pmin(1, 2 * lower[floor((N0 - 0:N0) / 2) + 1L] / factorial(n))
  tail[1L] <- 1
  tail
}

test_that("Kendall's exact table gives the exact probabilities", {
  for (n in c(4L, 11L, 18L)) {
    table <- Tarnwick:::kendall_tail_table(n)
    expect_length(table, n * (n - 1) / 2 + 1)
    expect_equal(table, kendall_table_by_counts(n), tolerance = 1e-14,
                 info = sprintf("n = %d", n))
    # |S| = N0 only for the two monotone orders.
    expect_equal(table[length(table)], 2 / factorial(n), tolerance = 1e-14)
  }
})

test_that("the untied Kendall maximum is the Sidak combination of cor.test's exact tails", {
  set.seed(24)
  for (n in c(9L, 25L)) {
    X <- matrix(rnorm(n * 4), n)
    X[, 2] <- X[, 1] + rnorm(n, sd = 0.7)  # a clearly dependent pair, far in the tail
    tau <- stats::cor(X, method = "kendall")
    top <- which(abs(tau) == max(abs(tau[upper.tri(tau)])) & upper.tri(tau), arr.ind = TRUE)[1L, ]
    q <- stats::cor.test(X[, top[1]], X[, top[2]], method = "kendall", exact = TRUE)$p.value
    p_value <- suppressWarnings(independence_test(X, statistics = "kendall_max"))$kendall_max$p.value
    expect_equal(p_value, 1 - (1 - q)^6, tolerance = 1e-8, info = sprintf("n = %d", n))
  }
})
