test_that("mutual_m equals the per-pair routines over the pairs at least m apart", {
  set.seed(4)
  X <- matrix(rnorm(12 * 5), 12, 5)
  Y <- apply(X, 2, rank)
  for (m in c(-1, 1, 2, 4, 5)) {
    got <- call_mutual_m(X, m, Y)
    dcov <- 0; ps <- 0; ks <- 0; ss <- 0; pm <- 0; km <- 0; sm <- 0; count <- 0
    for (i in 2:5) for (j in 1:(i - 1)) if (i - j >= m) {
      count <- count + 1
      dcov <- dcov + r_dcov(X[, i], X[, j])[1]
      rp <- r_pearson(X[, i], X[, j])^2; rk <- r_kendall(Y[, i], Y[, j])^2
      rs <- r_spearman(Y[, i], Y[, j])^2
      ps <- ps + rp; ks <- ks + rk; ss <- ss + rs
      pm <- r_max(pm, rp); km <- r_max(km, rk); sm <- r_max(sm, rs)
    }
    expect_same_bits(got[c(1, 3:8)], c(dcov, ps, ks, ss, pm, km, sm))
    expect_identical(as.integer(got[9]), as.integer(count))
  }
})

test_that("mutual_m with no pair scanned divides the caller's variance term", {
  X <- matrix(rnorm(5 * 3), 5, 3)
  got <- call_mutual_m(X, 3, X, start = c(2, 1, 3, 4, 5, NaN, 0.5, 2))
  expect_same_bits(got, c(2, 0.1, 3, 4, 5, NaN, 0.5, 2, 0))
})
