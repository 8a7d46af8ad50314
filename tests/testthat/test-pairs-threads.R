# Matrices, threads and clusters against the single .C routines and the
# per-pair transcriptions, bit for bit.

# Random, tied and ranked columns, a constant column with an exact mean (NaN
# Pearson coefficients) and a duplicated column (exact maxima).  The warnings
# the constant column draws are not what these tests are about.
pair_fixture <- function(n = 24, p = 40, seed = 7) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  X[, 1] <- round(X[, 1])                   # ties
  X[, 2] <- rank(X[, 3])                    # ranks
  X[, 4] <- 5                               # constant
  X[, p] <- X[, 1]                          # duplicate
  X
}

raw_aggregate <- function(routine, X) {
  .C(routine, t(X), nrow(X), ncol(X), out = 0, PACKAGE = "Tarnwick")$out
}

test_that("every matrix entry is the per-pair value, and the entries fold to the sums", {
  X <- pair_fixture(n = 9, p = 7)
  R <- apply(X, 2, rank)
  cases <- suppressWarnings(list(
    list(cor_matrix(X, "pearson", threads = 2), r_pearson, X, "pearson_l2"),
    list(cor_matrix(X, "spearman", threads = 3, ties = "as_defined"), r_spearman, R, "spearman_l2"),
    list(cor_matrix(X, "spearman", ranks = FALSE), r_spearman, X, NULL),
    list(cor_matrix(X, "kendall", threads = 7, ties = "as_defined"), r_kendall, X, "kendall_l2"),
    list(dcov_matrix(X, threads = 2), function(x, y) call_dcov_new(x, y)[1], X, NULL)))
  for (case in cases) {
    M <- case[[1]]
    Z <- case[[3]]
    running <- 0
    for (i in 2:ncol(X)) for (j in seq_len(i - 1)) {
      v <- case[[2]](Z[, i], Z[, j])
      expect_same_bits(M[i, j], v)
      expect_same_bits(M[j, i], v)
      running <- running + v * v
    }
    if (!is.null(case[[4]])) expect_same_bits(running, raw_aggregate(case[[4]], Z))
  }
  expect_identical(diag(suppressWarnings(cor_matrix(X, "kendall", ties = "as_defined"))), rep(1, 7))
  expect_identical(diag(suppressWarnings(cor_matrix(X))), rep(1, 7))    # column 4 would give NaN
  expect_same_bits(diag(dcov_matrix(X)),
                   sapply(1:7, function(v) call_dcov_new(X[, v], X[, v])[1]))
})

test_that("dcor_matrix divides by each root in turn and is scale-free", {
  X <- pair_fixture(n = 12, p = 6)
  X[, 4] <- 2                               # constant: dcor NaN
  D <- suppressWarnings(dcor_matrix(X), classes = "tarnwick_constant_columns")
  v <- diag(dcov_matrix(X))
  for (i in 2:6) for (j in seq_len(i - 1)) {
    expect_same_bits(D[i, j], (call_dcov_new(X[, i], X[, j])[1] / sqrt(v[i])) / sqrt(v[j]))
  }
  expect_identical(diag(D)[-4], rep(1, 5))
  expect_true(is.nan(D[4, 4]) && all(is.nan(D[4, -4])))
  for (scale in c(1e-150, 1e150)) {
    S <- suppressWarnings(dcor_matrix(X * scale), classes = "tarnwick_constant_columns")
    expect_identical(is.nan(S), is.nan(D))
    expect_true(all(is.finite(S[!is.nan(D)]) & S[!is.nan(D)] != 0))
    expect_equal(S, D, tolerance = 1e-12)
  }
})

test_that("matrices carry the column names and take data frames", {
  df <- data.frame(a = c(1, 3, 2, 5, 4), b = 1:5, c = c(TRUE, FALSE, TRUE, TRUE, FALSE))
  M <- cor_matrix(df, "kendall")
  expect_identical(dimnames(M), list(c("a", "b", "c"), c("a", "b", "c")))
  expect_identical(unname(M), unname(cor_matrix(as.matrix(df) + 0, "kendall")))
  expect_null(dimnames(dcov_matrix(matrix(rnorm(20), 5))))
})

test_that("sums, maxima and the scan equal the single routines for any thread count", {
  suppressWarnings({
    X <- pair_fixture()
    R <- apply(X, 2, rank)
    expected <- list(
      pearson = c(raw_aggregate("pearson_l2", X), raw_aggregate("pearson_max", X)),
      spearman = c(raw_aggregate("spearman_l2", R), raw_aggregate("spearman_max", R)),
      kendall = c(raw_aggregate("kendall_l2", X), raw_aggregate("kendall_max", X)))
    dcov_raw <- .C("dcov_l2", t(X), nrow(X), ncol(X), a = 0, b = 0, PACKAGE = "Tarnwick")
    scans <- lapply(c(1, 2, 5), function(m) call_mutual_m(X, m, R))
    for (threads in c(1, 2, 7)) {
      for (method in names(expected)) {
        got <- c(cor_sum(X, method, threads = threads, ties = "as_defined"),
                 cor_max(X, method, threads = threads, ties = "as_defined"))
        expect_same_bits(got, expected[[method]])
      }
      expect_same_bits(dcov_sum(X, threads = threads), c(dcov_raw$a, dcov_raw$b))
      for (k in 1:3) {
        s <- banded_scan(X, c(1, 2, 5)[k], threads = threads)
        expect_same_bits(unlist(s[1:8]), scans[[k]][1:8])
        expect_identical(s$pairs, as.double(scans[[k]][9]))
      }
    }
    # Wide enough that the blocks of 2 and 7 threads shrink towards the end
    # (quanta of 64 or 32 rows halving down to dcov's 8), and that the
    # variance term's cells go out in groups of 24 rather than whole chunks.
    W <- pair_fixture(n = 13, p = 150, seed = 11)
    dcov_raw <- .C("dcov_l2", t(W), nrow(W), ncol(W), a = 0, b = 0, PACKAGE = "Tarnwick")
    scan_raw <- call_mutual_m(W, 3, apply(W, 2, rank))
    for (threads in c(2, 7)) {
      expect_same_bits(dcov_sum(W, threads = threads), c(dcov_raw$a, dcov_raw$b))
      expect_same_bits(unlist(banded_scan(W, 3, threads = threads)[1:8]), scan_raw[1:8])
    }
  })
})

test_that("a 2-worker PSOCK cluster gives the same bits", {
  suppressWarnings({
    X <- pair_fixture(n = 20, p = 30)
    R <- apply(X, 2, rank)
    cl <- parallel::makePSOCKcluster(2)
    on.exit(parallel::stopCluster(cl))
    expect_same_bits(cor_sum(X, "kendall", cl = cl, ties = "as_defined"), raw_aggregate("kendall_l2", X))
    expect_identical(cor_max(X, "spearman", cl = cl, threads = 2, ties = "as_defined"),
                     cor_max(X, "spearman", ties = "as_defined"))
    dcov_raw <- .C("dcov_l2", t(X), nrow(X), ncol(X), a = 0, b = 0, PACKAGE = "Tarnwick")
    expect_same_bits(dcov_sum(X, cl = cl), c(dcov_raw$a, dcov_raw$b))
    for (m in c(1, 4)) {
      s <- banded_scan(X, m, cl = cl)
      expect_same_bits(unlist(s[1:8]), call_mutual_m(X, m, R)[1:8])
      expect_identical(s, banded_scan(X, m, threads = 1))
    }
    expect_identical(cor_matrix(X, "pearson", cl = cl), cor_matrix(X, "pearson"))
    expect_identical(dcor_matrix(X, cl = cl), dcor_matrix(X))
    expect_identical(dcov_matrix(X, cl = cl), dcov_matrix(X))
    # Maxima alone come back as each job's maximum and pair: exact ties of
    # the largest square in many jobs (copies of column 1, Kendall and
    # Spearman 1) take the last; NaN coefficients (the constant column 4,
    # every Kendall value of row 4 and column 4) never enter, and a sample
    # of NaN coefficients only names no pair.
    Z <- X
    Z[, c(9, 17, 23, 29)] <- X[, 1]
    for (method in c("pearson", "spearman", "kendall")) {
      expect_identical(cor_max(Z, method, cl = cl), cor_max(Z, method, threads = 1))
      expect_identical(cor_max(Z[, 4:6], method, cl = cl), cor_max(Z[, 4:6], method))
    }
    expect_identical(attr(cor_max(Z, "kendall", cl = cl), "pair"), c(i = 30L, j = 29L))
    expect_identical(cor_max(matrix(5, 6, 40), "pearson", cl = cl),
                     cor_max(matrix(5, 6, 40), "pearson"))
    only_maxima <- c("pearson_max", "kendall_max", "spearman_max")
    for (m in c(1, 6)) {
      expect_identical(banded_scan(Z, m, statistics = c(only_maxima, "pearson_sum"), cl = cl),
                       banded_scan(Z, m, statistics = c(only_maxima, "pearson_sum"),
                                   threads = 1))
    }
    # Nothing of the call is left on the workers.
    left <- parallel::clusterCall(cl, function() length(ls(Tarnwick:::worker_state)))
    expect_identical(unlist(left), c(0L, 0L))
  })
})

test_that("each maximum names the last pair in pair order that it took", {
  suppressWarnings({
    set.seed(3)
    a <- rnorm(10); b <- rnorm(10); c <- rnorm(10)
    X <- cbind(a, b, a, b, c)        # tau = 1 exactly for (3, 1) and (4, 2)
    expect_identical(attr(cor_max(X, "kendall", threads = 2), "pair"), c(i = 4L, j = 2L))
    expect_identical(attr(cor_max(X[, c(1, 2, 5)], "kendall"), "pair"),
                     {
                       t2 <- c(r_kendall(b, a), r_kendall(c, a), r_kendall(c, b))^2
                       list(c(i = 2L, j = 1L), c(i = 3L, j = 1L), c(i = 3L, j = 2L))[[
                         max(which(t2 == max(t2)))]]
                     })
    s <- banded_scan(X, m = 2)       # (3, 1), (4, 1), (4, 2), (5, 1), (5, 2), (5, 3)
    expect_identical(s$max_pairs["kendall", ], c(i = 4L, j = 2L))
    expect_identical(banded_scan(X, m = 3)$max_pairs["kendall", ], c(i = 5L, j = 2L))
    # No pair, or only NaN coefficients: no pair is named.
    expect_identical(attr(cor_max(matrix(1:4, 4)), "pair"), c(i = NA_integer_, j = NA_integer_))
    expect_identical(attr(cor_max(matrix(5, 4, 3)), "pair"), c(i = NA_integer_, j = NA_integer_))
    expect_true(all(is.na(banded_scan(X, m = 5)$max_pairs)))
  })
})

test_that("pair counts are exact doubles beyond the 32-bit range", {
  p <- 65537
  expect_identical(Tarnwick:::scanned_pairs(p), 2147516416)
  expect_identical(Tarnwick:::scanned_pairs(p, 3), (p - 3) * (p - 2) / 2)
  # The native count, with no statistic to compute.
  r <- .Call(Tarnwick:::C_tw_pair_scan, double(p), double(p), 1L, as.integer(p), 1L,
             character(), FALSE, FALSE, 2L, FALSE)
  expect_identical(r[["pairs"]], 2147516416)
  q <- 2147516416 - 1
  expect_identical(Tarnwick:::pair_of_index(q), c(i = 65537L, j = 65536L))
  expect_identical(Tarnwick:::pair_of_index(q - 65535), c(i = 65537L, j = 1L))
  expect_identical(Tarnwick:::pair_of_index(0, 4), c(i = 5L, j = 1L))
})

test_that("the thread default honours the option, OMP_THREAD_LIMIT and R CMD check", {
  old <- options(tarnwick.threads = NULL)
  env <- Sys.getenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_", "_R_CHECK_PACKAGE_NAME_"),
                    unset = NA)
  on.exit({
    options(old)
    for (k in names(env)) if (is.na(env[[k]])) Sys.unsetenv(k) else do.call(Sys.setenv, as.list(env[k]))
  })
  Sys.unsetenv(names(env))
  cores <- tarnwick_threads()
  expect_true(cores >= 1)
  Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  expect_identical(tarnwick_threads(), min(cores, 2L))
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  previous <- tarnwick_threads(5)
  expect_identical(previous, cores)
  expect_identical(tarnwick_threads(), 5L)
  Sys.setenv(OMP_THREAD_LIMIT = "3")
  expect_identical(tarnwick_threads(), 3L)
  tarnwick_threads(NA)
  expect_identical(tarnwick_threads(), min(cores, 3L))
})

test_that("threads and cl are checked before any computation, and matrices refuse what sums refuse", {
  X <- matrix(rnorm(40), 10, 4)
  calls <- list(
    function(...) cor_sum(X, ...), function(...) cor_max(X, "kendall", ...),
    function(...) dcov_sum(X, ...), function(...) banded_scan(X, 2, ...),
    function(...) independence_test(X, ...), function(...) cor_matrix(X, ...),
    function(...) dcov_matrix(X, ...), function(...) dcor_matrix(X, ...))
  bad_threads <- list(0, -1, 1.5, NA, NaN, Inf, "2", c(1, 2), TRUE, list(2))
  for (f in calls) {
    for (t in bad_threads)
      expect_error(f(threads = t), "'threads' must be a single whole number >= 1",
                   info = deparse(t))
    expect_error(f(cl = "localhost"), "'cl' must be a cluster made by parallel::makeCluster")
    expect_error(f(cl = structure(list(), class = "cluster")), "a cluster without workers")
  }
  expect_error(tarnwick_threads(0), "'threads' must be a single whole number >= 1")
  bad_samples <- list(
    list(quote(cor_matrix(matrix(1, 1, 3))), "'X' has 1 observation \\(row\\)"),
    list(quote(cor_matrix(cbind(1:3, c(1, NA, 3)))), "'X' has a missing value \\(NA\\) in column 2, row 2"),
    list(quote(cor_matrix(data.frame(a = 1:3, b = letters[1:3]))), "column 2 \\('b'\\) is of class 'character'"),
    list(quote(cor_matrix(1:5)), "for one variable use as.matrix"),
    list(quote(dcov_matrix(matrix(1, 3, 2))), "'X' has 3 observations \\(rows\\); distance covariance needs at least 4"),
    list(quote(dcor_matrix(cbind(1:5, c(1, 2, Inf, 4, 5)))), "'X' has Inf in column 2, row 3"),
    list(quote(cor_matrix(X, ranks = NA)), "'ranks' must be TRUE or FALSE"))
  for (case in bad_samples) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})
