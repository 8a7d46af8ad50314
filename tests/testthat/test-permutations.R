# The permutation tests' scans: every permuted statistic has the bits of
# banded_scan on the permuted matrix, whichever way the scans are computed,
# and the permutations are those of set.seed.

permutation_statistics <- c("dcov_sum", "pearson_sum", "spearman_sum", "kendall_sum",
                            "pearson_max", "spearman_max", "kendall_max")

# Skewed columns, one with heavy ties, one of ranks; Y the rescaled mid-ranks
# independence_test gives the rank statistics.
permutation_fixture <- function(n = 14, p = 6, seed = 11) {
  set.seed(seed)
  X <- matrix(rexp(n * p), n, p)
  X[, 2] <- round(X[, 2])
  X[, 3] <- rank(X[, 4])
  list(X = X, Y = Tarnwick:::midrank_scores(apply(X, 2, rank)))
}

# One banded_scan per permutation, the permutations drawn as
# order(column, runif(n * p)).
scans_of_permuted <- function(X, Y, m, statistics, B) {
  n <- nrow(X); p <- ncol(X)
  column <- rep(seq_len(p), each = n)
  t(vapply(seq_len(B), function(b) {
    o <- order(column, stats::runif(n * p))
    s <- banded_scan(matrix(X[o], n, p), m = m, Y = matrix(Y[o], n, p),
                     statistics = statistics, threads = 1)
    unlist(s[statistics])
  }, numeric(length(statistics))))
}

test_that("each way of computing the scans gives banded_scan's bits on the permuted samples", {
  f <- permutation_fixture()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  B <- 7L
  some <- c("spearman_sum", "pearson_max", "kendall_max")
  cases <- list(
    list(mode = "whole", threads = 1L), list(mode = "whole", threads = 3L),
    list(mode = "whole", threads = 3L, batch = 3), list(mode = "whole", threads = 2L, m = 2L),
    list(mode = "threaded", threads = 3L), list(mode = "whole", threads = 4L, statistics = some),
    list(mode = "auto", cl = cl), list(mode = "auto", cl = cl, threads = 2L, batch = 1),
    list(mode = "auto", cl = cl, statistics = some))
  for (case in cases) {
    m <- if (is.null(case[["m"]])) 1L else case[["m"]]
    statistics <- if (is.null(case[["statistics"]])) permutation_statistics else case[["statistics"]]
    batch_bytes <- if (is.null(case[["batch"]])) 64 * 2^20 else case[["batch"]] * 8 * length(f$X)
    set.seed(5)
    expected <- scans_of_permuted(f$X, f$Y, m, statistics, B)
    set.seed(5)
    got <- Tarnwick:::permutation_scans(f$X, f$Y, m, statistics, B, case[["threads"]], case[["cl"]],
                                        mode = case[["mode"]], batch_bytes = batch_bytes)
    label <- paste(names(case), vapply(case, function(v) if (inherits(v, "cluster")) "PSOCK"
                                                         else paste(v, collapse = "+"), ""),
                   sep = "=", collapse = ", ")
    expect(same_bits(got, expected), paste("permuted scans differ:", label))
    expect_identical(colnames(got), statistics)
    # The stream is left where B draws of n * p leave it.
    expect_identical(stats::runif(1), { set.seed(5); stats::runif(B * length(f$X)); stats::runif(1) })
  }
})

test_that("equal draws keep their rows in order, as order() does", {
  f <- permutation_fixture(n = 9, p = 4)
  n <- nrow(f$X); p <- ncol(f$X)
  column <- rep(seq_len(p), each = n)
  draws <- cbind(rep(0.5, n * p),                                  # the identity
                 rep(c(0.3, 0.1, 0.3, 0.2, 0.1, 0.3, 0.2, 0.2, 0.1), p),
                 rev(seq_len(n * p)) %% 4)
  got <- .Call(Tarnwick:::C_tw_permutation_scans, f$X, f$Y, n, p, 1L, Tarnwick:::pair_statistics,
               draws, 2L, NULL)
  for (k in seq_len(ncol(draws))) {
    o <- order(column, draws[, k])
    s <- banded_scan(matrix(f$X[o], n, p), Y = matrix(f$Y[o], n, p),
                     statistics = permutation_statistics)
    expect_same_bits(got[k, permutation_statistics], unlist(s[permutation_statistics]))
  }
})

test_that("independence_test's permutation p-values are those of the permuted scans", {
  f <- permutation_fixture(n = 20, p = 5)
  B <- 19L
  observed <- banded_scan(f$X, Y = f$Y, statistics = permutation_statistics)
  set.seed(8)
  null <- scans_of_permuted(f$X, f$Y, 1L, permutation_statistics, B)
  set.seed(8)
  tests <- independence_test(f$X, permutations = B, threads = 3)
  for (s in permutation_statistics)
    expect_identical(tests[[s]]$p.value, (1 + sum(null[, s] >= observed[[s]])) / (1 + B),
                     label = s)
  set.seed(8)
  expect_identical(independence_test(f$X, permutations = B, threads = 1), tests)
})
