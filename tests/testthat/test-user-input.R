# Data as users bring it: missing values (complete and pairwise deletion,
# each with the bits of the complete-data call on the rows used), constant
# columns left out of the tests, and variables in rows (a transposed matrix
# or a SummarizedExperiment).

missing_fixture <- function() {
  set.seed(71)
  X <- matrix(rnorm(40 * 7), 40, 7, dimnames = list(NULL, paste0("v", 1:7)))
  X[, 2] <- X[, 1] + X[, 2]
  X[, 5] <- round(X[, 5])                  # ties, for Kendall and Spearman
  Xm <- X
  Xm[c(3, 9), 2] <- NA                     # v2 and v4 miss the same rows
  Xm[c(3, 9), 4] <- NA
  Xm[12, 6] <- NaN                         # v6 its own row
  Xm[c(1, 9, 20), 7] <- NA                 # v7 overlaps v2's pattern
  list(X = X, Xm = Xm, complete = stats::complete.cases(Xm))
}

test_that("use = \"complete.obs\" gives the bits of the call on the complete rows", {
  f <- missing_fixture()
  X <- f$Xm; C <- f$X[f$complete, ]
  calls <- list(
    cor_sum = function(Z, ...) cor_sum(Z, "kendall", ...),
    cor_max = function(Z, ...) cor_max(Z, "spearman", ...),
    cor_sum_tau_b = function(Z, ...) cor_sum(Z, "kendall", ties = "corrected", ...),
    cor_matrix = function(Z, ...) cor_matrix(Z, "spearman", ...),
    dcor_matrix = function(Z, ...) dcor_matrix(Z, ...),
    dcov_sum = function(Z, ...) dcov_sum(Z, ...),
    banded_scan = function(Z, ...) unclass(banded_scan(Z, m = 2, ...)),
    independence_test = function(Z, ...) as.data.frame(independence_test(Z, ...)),
    pair_tests = function(Z, ...) as.data.frame(pair_tests(Z, "kendall", ...)),
    pair_tests_dcor = function(Z, ...) as.data.frame(pair_tests(Z, "dcor", ...)))
  for (name in names(calls)) {
    expect_identical(suppressWarnings(calls[[name]](X, use = "complete.obs")),
                     suppressWarnings(calls[[name]](C)), info = name)
  }
  x <- X[, 2]; y <- X[, 7]
  both <- !is.na(x) & !is.na(y)
  expect_identical(dcov_u(x, y, use = "complete.obs"), dcov_u(x[both], y[both]))
  # With Y, an observation missing in either sample is left out.
  Y <- f$X
  Y[30, 1] <- NA
  keep <- f$complete & seq_len(nrow(X)) != 30
  expect_identical(unclass(banded_scan(X, Y = Y, use = "complete.obs")),
                   unclass(banded_scan(f$X[keep, ], Y = f$X[keep, ])))
})

test_that("use = \"pairwise.complete.obs\": each entry is the two columns' on their shared rows", {
  f <- missing_fixture()
  X <- f$Xm
  cases <- list(
    list("pearson", function(Z) cor_matrix(Z, use = "pairwise.complete.obs"), 2L),
    list("spearman", function(Z) cor_matrix(Z, "spearman", ties = "as_defined",
                                            use = "pairwise.complete.obs"), 2L),
    list("kendall", function(Z) cor_matrix(Z, "kendall", ties = "as_defined",
                                           use = "pairwise.complete.obs"), 2L),
    list("dcov", function(Z) dcov_matrix(Z, use = "pairwise.complete.obs"), 4L),
    list("dcor", function(Z) dcor_matrix(Z, use = "pairwise.complete.obs"), 4L))
  for (case in cases) {
    f_matrix <- case[[2]]
    M <- suppressWarnings(f_matrix(X))
    expect_identical(dimnames(M), list(colnames(X), colnames(X)), info = case[[1]])
    for (i in seq_len(ncol(X))) for (j in seq_len(i)) {
      rows <- !is.na(X[, i]) & !is.na(X[, j])
      info <- sprintf("%s (%d, %d)", case[[1]], i, j)
      pair <- suppressWarnings(f_matrix(X[rows, unique(c(j, i)), drop = FALSE]))
      expect_identical(M[i, j], unname(pair[nrow(pair), 1L]), info = info)
      expect_identical(M[j, i], M[i, j], info = info)
    }
  }
  # The tie-corrected coefficients (the default): R's own, to rounding (the
  # tau-b matrix takes tau-a, with other bits, when no column of the call is
  # tied); no missing value: the complete-data matrix itself.
  for (method in c("kendall", "spearman"))
    expect_equal(cor_matrix(X, method, use = "pairwise"),
                 cor(X, method = method, use = "pairwise.complete.obs"), tolerance = 1e-12,
                 info = method)
  expect_identical(cor_matrix(f$X, use = "pairwise.complete.obs"), cor_matrix(f$X))
  # Too few shared rows: NA (the diagonal keeps the column's own rows).
  S <- f$X[1:8, 1:3]
  S[1:5, 1] <- NA
  S[6:8, 2] <- NA
  M <- dcor_matrix(S, use = "pairwise.complete.obs")
  expect_true(is.na(M[2, 1]) && is.na(M[1, 2]) && is.na(M[1, 1]))
  expect_identical(M[3, 2], dcor_matrix(S[1:5, 2:3])[2, 1])
  expect_identical(diag(cor_matrix(S, use = "pairwise")), c(v1 = 1, v2 = 1, v3 = 1))
})

test_that("pairwise deletion has the same bits on threads and on a cluster", {
  set.seed(74)
  # Enough complete columns that the block among them goes to the threads or
  # workers, and the chunks of the groups' pairs run in this process.
  W <- matrix(rnorm(20 * 150), 20, 150)
  W[cbind(c(1, 1, 4, 7, 7), c(3, 90, 91, 140, 150))] <- NA
  one <- dcor_matrix(W, use = "pairwise.complete.obs", threads = 1)
  expect_identical(dcor_matrix(W, use = "pairwise.complete.obs", threads = 3), one)
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  expect_identical(dcor_matrix(W, use = "pairwise.complete.obs", cl = cl), one)
  expect_identical(one[150, 3], dcor_matrix(W[-c(1, 7), c(3, 150)])[2, 1])
})

test_that("missing values are refused by default and where deletion cannot help", {
  f <- missing_fixture()
  X <- f$Xm
  few <- f$X[1:6, 1:3]
  few[1:3, 2] <- NA
  expect_input_errors(list(
    list(quote(cor_sum(X)), "'X' has a missing value \\(NA\\) in column 2 \\('v2'\\), row 3.*use = \"complete.obs\""),
    list(quote(dcov_u(X[, 6], X[, 1])), "'x' has NaN at position 12.*use = \"complete.obs\""),
    list(quote(independence_test(X, use = "pairwise.complete.obs")),
         "\"pairwise.complete.obs\" is for the matrices.*use = \"complete.obs\""),
    list(quote(cor_max(X, use = "pairwise")), "is for the matrices"),
    list(quote(cor_matrix(X, use = "all")), "'use' must be one of \"everything\", \"complete.obs\""),
    list(quote(cor_sum(replace(X, 5, Inf), use = "complete.obs")), "'X' has Inf in column 1"),
    list(quote(dcov_sum(few, use = "complete.obs")),
         "'X' has only 3 observations \\(rows\\) without a missing value; distance covariance needs at least 4 \\(column 2 \\('v2'\\) of 'X' has fewer than 4 values\\)$"),
    # A variable never measured is named: leaving it out is the remedy.
    list(quote(cor_sum(replace(few, cbind(1:6, 3), NA), use = "complete.obs")),
         "without a missing value; .* needs at least \\d+ \\(column 3 \\('v3'\\) of 'X' has fewer than \\d+ values\\)$")))
})

test_that("constant = \"drop\" leaves constant columns out of the tests, saying which", {
  set.seed(72)
  X <- matrix(rnorm(30 * 5), 30, 5, dimnames = list(NULL, paste0("g", 1:5)))
  X[, 2] <- X[, 1] + X[, 2]
  Z <- cbind(X[, 1:2], zero = 0, X[, 3:4], ones = 1, X[, 5, drop = FALSE])
  w <- NULL
  pt <- withCallingHandlers(pair_tests(Z, "spearman", constant = "drop"),
                            warning = function(c) { w <<- c; invokeRestart("muffleWarning") })
  expect_s3_class(w, "tarnwick_dropped_columns")
  expect_identical(w$columns, c(3L, 6L))
  expect_match(conditionMessage(w), "'X' has 2 constant columns, left out: columns 3 \\('zero'\\) and 6 \\('ones'\\)")
  # The same tests as on the other columns, under Z's column numbers.
  reference <- as.data.frame(pair_tests(X, "spearman"))
  kept <- c(1L, 2L, 4L, 5L, 7L)
  reference$i <- kept[reference$i]; reference$j <- kept[reference$j]
  expect_identical(as.data.frame(pt), reference)
  expect_identical(
    as.data.frame(suppressWarnings(independence_test(Z, constant = "drop")))[, -1],
    as.data.frame(independence_test(X))[, -1])
  expect_input_errors(list(
    list(quote(pair_tests(Z)), "constant columns 3 \\('zero'\\) and 6 \\('ones'\\)"),
    list(quote(independence_test(Z, m = 2, constant = "drop")), "constant = \"drop\" needs m = 1"),
    list(quote(suppressWarnings(pair_tests(Z[, c(1, 3, 6)], constant = "drop"))), "pair_tests",
         "at least 2 variables"),
    list(quote(pair_tests(Z, constant = "keep")), "'constant' must be one of \"error\" or \"drop\"")))
})

test_that("variables in rows: transposed = TRUE and SummarizedExperiment give the same bits", {
  set.seed(73)
  X <- matrix(rpois(25 * 6, 3), 25, 6, dimnames = list(paste0("s", 1:25), paste0("gene", 1:6)))
  G <- t(X)
  calls <- list(
    function(Z, ...) cor_sum(Z, "spearman", ...),
    function(Z, ...) cor_max(Z, "kendall", ...),
    function(Z, ...) cor_matrix(Z, "kendall", ...),
    function(Z, ...) dcov_matrix(Z, ...),
    function(Z, ...) dcov_sum(Z, ...),
    function(Z, ...) unclass(banded_scan(Z, m = 2, Y = Z, ...)),
    function(Z, ...) as.data.frame(independence_test(Z, statistics = c("dcov_sum", "kendall_max"), ...)),
    function(Z, ...) as.data.frame(pair_tests(Z, ...)))
  for (k in seq_along(calls)) {
    expect_identical(calls[[k]](G, transposed = TRUE), calls[[k]](X), info = k)
    expect_identical(calls[[k]](as.data.frame(G), transposed = TRUE), calls[[k]](X), info = k)
  }
  Gm <- G
  Gm[2, 7] <- NA
  expect_identical(cor_matrix(Gm, use = "pairwise", transposed = TRUE),
                   cor_matrix(t(Gm), use = "pairwise"))
  # Messages name the genes as rows, where the user sees them.
  G0 <- rbind(G, silent = 0)
  expect_input_errors(list(
    list(quote(cor_sum(Gm, transposed = TRUE)),
         "'X' has a missing value \\(NA\\) in column 7 \\('s7'\\), row 2 \\('gene2'\\)"),
    list(quote(pair_tests(G0, transposed = TRUE)), "'X' has a constant row 7 \\('silent'\\)"),
    list(quote(cor_sum(G, transposed = NA)), "'transposed' must be TRUE or FALSE"),
    list(quote(cor_sum(1:5, transposed = TRUE)), "with variables in rows when transposed = TRUE")))
  expect_warning(pair_tests(G0, transposed = TRUE, constant = "drop"),
                 "'X' has 1 constant row, left out: row 7 \\('silent'\\)")
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(list(counts = G, logs = log1p(G)))
  expect_identical(cor_matrix(se, "spearman"), cor_matrix(X, "spearman"))
  expect_identical(as.data.frame(pair_tests(se, "kendall")), as.data.frame(pair_tests(X, "kendall")))
})
