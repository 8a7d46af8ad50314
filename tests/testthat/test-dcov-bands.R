# Passes with dcov on several threads cut the last bands of rows by columns
# so that the threads finish together; every value keeps its bits.

test_that("dcov bands cut by columns give the values of whole bands", {
  suppressWarnings({
    set.seed(25)
    X <- matrix(rnorm(13 * 150), 13)
    X[, 7] <- round(X[, 7])            # ties
    X[, 140] <- X[, 3] * 1e-200        # distances that are not plain
    # Kendall's exact maxima (tau = 1) at (138, 20) and, last, (140, 3), in
    # the second share of the rows of the band [129, 144] on 7 threads.
    X[, 138] <- X[, 20]
    scan <- function(threads, m)
      banded_scan(X, m, statistics = c("dcov_sum", "kendall_max", "pearson_sum"), threads = threads)
    for (threads in c(2, 7)) {
      expect_identical(dcov_matrix(X, threads = threads), dcov_matrix(X, threads = 1))
      expect_identical(dcor_matrix(X, threads = threads), dcor_matrix(X, threads = 1))
      for (m in c(1, 3)) expect_identical(scan(threads, m), scan(1, m))
    }
    expect_identical(scan(7, 1)$max_pairs["kendall", ], c(i = 140L, j = 3L))
    # A cluster worker's rows, shipped as values in pair order: dcov's in
    # parts, Pearson's and Kendall's whole with each band's first part, and
    # Kendall's maximum folded beside them.
    h <- lapply(c(dcov = "dcov", pearson = "pearson", kendall = "kendall"),
                function(s) .Call(Tarnwick:::C_tw_prepare, t(X), nrow(X), ncol(X), s))
    for (m in c(1, 3)) for (maxima in list(character(), "kendall")) {
      one <- .Call(Tarnwick:::C_tw_block_values, unname(h), 40L, 150L, m, maxima, 1L)
      for (threads in c(3, 7))
        expect_identical(.Call(Tarnwick:::C_tw_block_values, unname(h), 40L, 150L, m, maxima,
                               threads), one)
    }
  })
})

test_that("at larger n (many chunks of cells per band) every shape gives the same bits", {
  set.seed(26)
  X <- matrix(rexp(260 * 140), 260)
  one <- list(dcov_sum(X, threads = 1), dcov_matrix(X, threads = 1),
              banded_scan(X, 4, statistics = c("dcov_sum", "pearson_max"), threads = 1))
  for (threads in c(3, 5))
    expect_identical(list(dcov_sum(X, threads = threads), dcov_matrix(X, threads = threads),
                          banded_scan(X, 4, statistics = c("dcov_sum", "pearson_max"),
                                      threads = threads)), one)
  dcov_raw <- .C("dcov_l2", t(X), nrow(X), ncol(X), a = 0, b = 0, PACKAGE = "Tarnwick")
  expect_same_bits(one[[1]], c(dcov_raw$a, dcov_raw$b))
})

test_that("a dcov pass without pairs on several threads has nothing to cut", {
  X <- matrix(rnorm(40), 20)
  expect_identical(dcov_sum(X[, 1, drop = FALSE], threads = 3), dcov_sum(X[, 1, drop = FALSE]))
  expect_identical(banded_scan(X, 5, threads = 3), banded_scan(X, 5, threads = 1))
})

test_that("cluster jobs of dcov come in whole bands of the workers' passes", {
  q <- Tarnwick:::job_quantum("dcov", 500L, 5000L, 1L, 1L)
  # The tile of this machine's L2 (256 rows for 1 MB): a power of two of 64 or more.
  expect_true(q >= 64L && bitwAnd(q, q - 1L) == 0L)
  expect_identical(Tarnwick:::job_quantum("pearson", 500L, 5000L, 1L, 1L), 1L)
  for (m in c(1L, 7L)) {
    # A target of a tenth of a row: jobs of one row each without the bands.
    jobs <- Tarnwick:::row_jobs(5000L, m, 500, q)
    begin <- vapply(jobs, `[[`, 0, "begin")
    end <- vapply(jobs, `[[`, 0, "end")
    pairs <- vapply(jobs, `[[`, 0, "pairs")
    offset <- vapply(jobs, `[[`, 0, "offset")
    expect_identical(begin[-1], end[-length(end)])
    expect_identical(c(begin[1], end[length(end)]), c(m, 5000))
    expect_true(all(begin[-1] %% q == 0))
    expect_identical(offset, c(0, cumsum(pairs)[-length(pairs)]))
    expect_identical(sum(pairs), Tarnwick:::scanned_pairs(5000, m))
  }
})
