# The engine's tie-aware coefficients: tau-b and the correlation of
# mid-ranks against cor() on tied, untied and mixed columns, and the same bits
# on any number of threads and on a cluster.

tied_sample <- function(n, p, tied) {
  set.seed(23)
  X <- matrix(rnorm(n * p), n, p)
  for (j in tied) X[, j] <- rpois(n, c(0.7, 3, 20)[1 + j %% 3])
  X
}

test_that("tau-b and mid-rank Spearman agree with cor() in every value", {
  cases <- list(list(n = 30, p = 12, tied = c(1, 4, 5, 9)),     # both, one, none tied
                list(n = 7, p = 5, tied = 1:5),
                list(n = 300, p = 6, tied = c(2, 3)),           # pair bits past a tile of words
                list(n = 40, p = 9, tied = integer()))
  for (case in cases) {
    X <- tied_sample(case$n, case$p, case$tied)
    info <- sprintf("n = %d, p = %d, %d tied", case$n, case$p, length(case$tied))
    for (method in c("kendall", "spearman")) {
      expected <- cor(X, method = method)
      M <- cor_matrix(X, method, ties = "corrected")
      expect_equal(M, expected, tolerance = 1e-12, info = paste(method, info))
      squares <- expected[lower.tri(expected)]^2
      expect_equal(as.vector(cor_sum(X, method, ties = "corrected")), sum(squares),
                   tolerance = 1e-12, info = paste(method, info))
      expect_equal(as.vector(cor_max(X, method, ties = "corrected")), max(squares),
                   tolerance = 1e-12, info = paste(method, info))
      tests <- pair_tests(X, method)
      expect_equal(tests$estimate, expected[cbind(tests$i, tests$j)], tolerance = 1e-12,
                   info = paste("pair_tests", method, info))
    }
  }
})

test_that("the tie-aware coefficients have the same bits on any threads and a cluster", {
  X <- tied_sample(50, 40, c(1, 2, 7, 20, 33))
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(path) .libPaths(c(path, .libPaths())), .libPaths()[1])
  for (method in c("kendall", "spearman")) {
    reference <- list(cor_matrix(X, method, threads = 1), cor_sum(X, method, threads = 1),
                      cor_max(X, method, threads = 1))
    for (threads in c(2, 7))
      expect_identical(list(cor_matrix(X, method, threads = threads),
                            cor_sum(X, method, threads = threads),
                            cor_max(X, method, threads = threads)),
                       reference, info = paste(method, threads, "threads"))
    expect_identical(list(cor_matrix(X, method, cl = cl), cor_sum(X, method, cl = cl),
                          cor_max(X, method, cl = cl)),
                     reference, info = paste(method, "cluster"))
  }
  expect_identical(independence_test(X, statistics = c("kendall_sum", "kendall_max"), cl = cl),
                   independence_test(X, statistics = c("kendall_sum", "kendall_max"), threads = 1))
})
