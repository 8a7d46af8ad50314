# What a user meets at the surface: messages that name the argument and say
# what to do, warnings where a constant column decides a result, and the
# separation m taken at any size.

setClass("tarnwick_test_s4", representation(x = "numeric"))

# Each case: the call, the function the error is attributed to, and a
# pattern the message must match.
surface_errors <- list(
  list(quote(cor_sum(mtcars, "dcov")), "cor_sum",
       "^'method' must be one of \"pearson\", \"spearman\" or \"kendall\", not \"dcov\"$"),
  list(quote(cor_max(mtcars, c("pearson", "kendall"))), "cor_max",
       "'method' must be one of .*, not a character vector of length 2"),
  list(quote(cor_max(mtcars, NA)), "cor_max", "'method' must be one of .*, not NA"),
  list(quote(cor_matrix(mtcars, "dcov")), "cor_matrix",
       "^'method' must be one of \"pearson\", \"spearman\" or \"kendall\", not \"dcov\"$"),
  list(quote(banded_scan(mtcars, statistics = c("pearson_sum", "tau"))), "banded_scan",
       "'statistics' must name one or more of \"dcov_sum\", .* and \"spearman_max\", not \"tau\""),
  list(quote(dcov_u(Sys.Date() + 1:10, rnorm(10))), "dcov_u",
       "'x' must be a numeric vector, not a 'Date' object of length 10; convert the dates to numbers with as.numeric\\(x\\)"),
  list(quote(dcov_u(rnorm(10), as.POSIXct("2024-01-01", tz = "UTC") + 1:10)), "dcov_u",
       "'y' must be a numeric vector, not a 'POSIXct' object of length 10; .*as.numeric\\(y\\) \\(seconds"),
  list(quote(dcov_u(as.POSIXlt(as.POSIXct("2024-01-01", tz = "UTC") + 1:4), 1:4)), "dcov_u",
       "not a 'POSIXlt' object of length 4; .*as.numeric\\(as.POSIXct\\(x\\)\\)"),
  list(quote(dcov_u(as.difftime(1:4, units = "mins"), 1:4)), "dcov_u",
       "not a 'difftime' object of length 4; .*units = \"secs\""),
  list(quote(dcov_u(factor(c(2, 5, 7, 9)), 1:4)), "dcov_u",
       "not a factor of length 4; a factor holds category codes.*as.numeric\\(as.character\\(x\\)\\)"),
  list(quote(cor_sum(data.frame(a = 1:5, d = Sys.Date() + 1:5))), "cor_sum",
       "column 2 \\('d'\\) is of class 'Date'; convert the dates to numbers with as.numeric\\(X\\[\\[\"d\"\\]\\]\\)"),
  list(quote(cor_sum(Sys.Date() + 1:5)), "cor_sum",
       "not a 'Date' object of length 5; convert the dates"),
  list(quote(cor_sum(new("tarnwick_test_s4", x = 1))), "cor_sum",
       "not an S4 object of class 'tarnwick_test_s4'$"),
  list(quote(independence_test(matrix(numeric(), 5, 0))), "independence_test",
       "'X' has 0 columns; the tests need at least 2"),
  list(quote(independence_test(matrix(rnorm(10), 10, 1))), "independence_test",
       "'X' has 1 column; the tests need at least 2"),
  list(quote(pair_tests(matrix(numeric(), 5, 0))), "pair_tests",
       "'X' has 0 columns; pair_tests needs at least 2"),
  list(quote(pair_tests(mtcars, "distance")), "pair_tests",
       "'method' must be one of \"pearson\", \"spearman\", \"kendall\" or \"dcor\", not \"distance\""),
  list(quote(banded_scan(mtcars, m = 1e10 + 0.5)), "banded_scan", "whole number, not 10000000000.5$"),
  list(quote(banded_scan(mtcars, m = NaN)), "banded_scan", "'m' must be a single whole number, not NaN"),
  list(quote(banded_scan(mtcars, m = -Inf)), "banded_scan", "'m' must be a single whole number, not -Inf"),
  list(quote(banded_scan(mtcars, m = as.difftime(2, units = "days"))), "banded_scan",
       "'m' must be a single whole number, not a 'difftime' object of length 1"),
  list(quote(banded_scan(mtcars, m = NA)), "banded_scan", "'m' must be a single whole number, not NA$"),
  list(quote(banded_scan(mtcars, m = "2")), "banded_scan", "'m' must be a single whole number, not \"2\"$"),
  list(quote(independence_test(mtcars, m = 1e10)), "independence_test",
       "^'m' = 1e\\+10 leaves no pair of columns at least 1e\\+10 apart among 11"),
  list(quote(independence_test(mtcars, m = -1e10)), "independence_test",
       "^'m' must be at least 1 \\(1 tests mutual independence\\), not -1e\\+10$"),
  list(quote(independence_test(mtcars, statistics = "pearson")), "independence_test",
       "^'statistics' must name one or more of \"dcov_sum\", .* and \"kendall_max\", not \"pearson\"$"),
  list(quote(independence_test(cbind(a = 1:6, k = 2, b = c(2, 1, 4, 3, 6, 5), z = 0))),
       "independence_test",
       "^'X' has constant columns 2 \\('k'\\) and 4 \\('z'\\); their coefficients are undefined: remove them first, or give constant = \"drop\" to leave them out$"),
  list(quote(pair_tests(cbind(1:6, 2, c(2, 1, 4, 3, 6, 5)))), "pair_tests",
       "^'X' has a constant column 2; its coefficients are undefined: remove it first, or give constant = \"drop\" to leave it out$")
)

test_that("messages name the argument, the class met and what to do", {
  expect_input_errors(surface_errors)
})

test_that("choices keep match.arg's defaults and unique abbreviations", {
  X <- as.matrix(mtcars)
  expect_identical(cor_sum(X, "kend"), cor_sum(X, "kendall"))
  expect_identical(names(cor_max(X)), "pearson")
  expect_identical(banded_scan(X, statistics = c("vari", "pearson_s")),
                   banded_scan(X, statistics = c("variance_term", "pearson_sum")))
  expect_error(banded_scan(X, statistics = "spearman"), "not \"spearman\"")   # ambiguous
  # The usage default of independence_test is the list of its tests.
  expect_identical(eval(formals(independence_test)$statistics),
                   Tarnwick:::independence_statistics)
})

test_that("a whole m of any size selects pairs as the help says", {
  X <- matrix(rnorm(8 * 5), 8, 5)
  none <- banded_scan(X, m = 5)
  all <- banded_scan(X, m = 1)
  cases <- list(list(1e10, none), list(2^31, none), list(.Machine$double.xmax, none),
                list(-1e10, all), list(-2^31, all), list(-.Machine$double.xmax, all))
  for (case in cases) {
    s <- banded_scan(X, m = case[[1]])
    label <- format(case[[1]])
    expect_identical(s$pairs, case[[2]]$pairs, info = label)
    expect_identical(unclass(s)[1:8], unclass(case[[2]])[1:8], info = label)
    expect_identical(s$m, case[[1]], info = label)        # reported as given
  }
})

# Each case: the call, a pattern the warning must match, and whether the value
# is what the constant column makes it.
constant_warnings <- list(
  list(quote(cor_max(matrix(1, 6, 3))), "constant columns 1, 2 and 3: their Pearson coefficients are undefined", 0),
  list(quote(cor_sum(matrix(1, 6, 3), "spearman", ties = "as_defined")), "their Spearman values are not correlations", 3),
  list(quote(cor_max(matrix(1, 6, 3), "kendall", ties = "as_defined")), "their Kendall coefficients are 1", 1),
  list(quote(cor_sum(cbind(x = c(1, 4, 2, 8), k = 2, y = c(3, 1, 2, 5)))),
       "^'X' has a constant column 2 \\('k'\\): its Pearson", NaN),
  list(quote(cor_sum(cbind(1:4, 0.1, 4:1), "kendall", ranks = FALSE, ties = "as_defined")), "a constant column 2: its Kendall", 3),
  list(quote(cor_matrix(cbind(1:4, 0.1, 4:1), "kendall", ties = "as_defined")[3, 2]), "a constant column 2: its Kendall", 1),
  list(quote(banded_scan(cbind(1:6, 7, c(2, 1, 4, 3, 6, 5)), m = 1)$kendall_max),
       "^'X' has a constant column 2: its Pearson .*, its Kendall .* and its Spearman", 1),
  list(quote(banded_scan(cbind(1:6, c(2, 1, 4, 3, 6, 5), 7), m = 2, statistics = "pearson_sum")$pearson_sum),
       "'X' has a constant column 3: its Pearson coefficients", NaN),
  list(quote(banded_scan(cbind(1:6, c(2, 1, 4, 3, 6, 5)), Y = cbind(1:6, 1))$kendall_sum),
       "^'Y' has a constant column 2: its Kendall .* and its Spearman", 1),
  list(quote(cor_sum(cbind(1:5, 2, c(2, 1, 4, 3, 5), 0), "kendall", ties = "corrected")),
       "^'X' has constant columns 2 and 4: their tau-b coefficients are undefined \\(NaN\\)", NaN),
  list(quote(dcor_matrix(cbind(x = 1:5, k = 2, y = c(2, 1, 4, 3, 5)))[3, 2]),
       "^'X' has a constant column 2 \\('k'\\): its distance correlations are undefined", NaN)
)

test_that("a constant column that decides a result draws a warning naming it", {
  for (case in constant_warnings) {
    value <- NULL
    expect_warning(value <- eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
    expect_same_bits(value, case[[3]])
  }
  # One class, so that code handling constant columns itself can muffle it.
  expect_warning(cor_sum(matrix(1, 6, 3)), class = "tarnwick_constant_columns")
  # A constant's distance covariances are 0, a value that measures its
  # independence: no warning.
  expect_silent(dcov_matrix(cbind(1:5, 2, c(2, 1, 4, 3, 5))))
  expect_silent(dcov_sum(cbind(1:5, 2, c(2, 1, 4, 3, 5))))
  # No warning where the constant column enters no computed coefficient or
  # no scanned pair.
  Z <- cbind(1:6, c(2, 1, 4, 3, 6, 5), 7)
  expect_silent(banded_scan(Z, m = 3))
  expect_silent(banded_scan(Z, statistics = c("dcov_sum", "variance_term")))
  expect_silent(cor_sum(Z[, 3, drop = FALSE]))
  expect_silent(cor_sum(Z[, 1:2]))
})

test_that("a cluster worker without the package is told so, and the cluster stays usable", {
  empty <- tempfile("library")
  dir.create(empty)
  on.exit(unlink(empty, recursive = TRUE))
  # The worker inherits this process's environment, libraries included.
  saved <- Sys.getenv(c("R_LIBS", "R_LIBS_USER"), unset = NA)
  Sys.setenv(R_LIBS = empty, R_LIBS_USER = "NONE")
  cl <- tryCatch(parallel::makePSOCKcluster(1), finally = {
    for (v in names(saved))
      if (is.na(saved[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(saved[v]))
  })
  on.exit(parallel::stopCluster(cl), add = TRUE)
  skip_if(parallel::clusterCall(cl, requireNamespace, "Tarnwick", quietly = TRUE)[[1]],
          "Tarnwick is installed where every R finds it")
  X <- matrix(rnorm(40), 10)
  for (call in list(quote(cor_sum(X, cl = cl)), quote(dcov_matrix(X, cl = cl)),
                    quote(independence_test(X, permutations = 9, cl = cl)))) {
    expect_error(eval(call), paste("^Tarnwick is not installed where cluster worker 1",
                                   "\\(host 'localhost'\\) finds its packages: install it"),
                 info = deparse(call))
  }
  expect_identical(parallel::clusterCall(cl, function() "still in step")[[1]], "still in step")
})
