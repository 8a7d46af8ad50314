# banded_scan against the raw routine, and the input checks it shares with the
# other user functions.

test_that("banded_scan returns the raw routine's values with column ranks as Y", {
  set.seed(11)
  X <- matrix(rnorm(15 * 6), 15, 6)
  X[, 4] <- round(X[, 4])                      # ties: average ranks in Y
  Y <- apply(X, 2, rank)
  for (m in c(-2, 0, 1, 2, 5, 6, 9)) {
    s <- banded_scan(X, m)
    raw <- call_mutual_m(X, m, Y)
    got <- unlist(s[c("dcov_sum", "variance_term", "pearson_sum", "kendall_sum",
                      "spearman_sum", "pearson_max", "kendall_max", "spearman_max")])
    expect_same_bits(got, raw[1:8])
    expect_identical(s$pairs, as.double(raw[9]))
    expect_identical(c(s$n, s$p, s$m), c(15, 6, m))
  }
  # An explicit Y is used as given, also when it is not ranks.
  expect_same_bits(unlist(banded_scan(X, 2, Y = X)[1:8]), call_mutual_m(X, 2, X)[1:8])
})

test_that("banded_scan keeps its contract: class, names and types", {
  s <- banded_scan(matrix(rnorm(24), 8, 3), m = 2)
  expect_s3_class(s, "tarnwick_scan")
  expect_named(s, c("dcov_sum", "variance_term", "pearson_sum", "kendall_sum",
                    "spearman_sum", "pearson_max", "kendall_max", "spearman_max",
                    "pairs", "n", "p", "m", "max_pairs"))
  expect_true(all(vapply(s, is.numeric, TRUE)))
  expect_identical(s$pairs, 1)
  expect_output(print(s), "n = 8 observations, p = 3 variables, m = 2")
  expect_output(print(s), "1 pair of variables")
  expect_output(expect_invisible(print(s)), "Spearman")
})

test_that("data frames, integers and logicals give the bits of the double matrix", {
  set.seed(12)
  X <- cbind(a = sample(1:20, 10), b = rnorm(10), c = rnorm(10), d = rep(0:1, 5))
  df <- data.frame(a = as.integer(X[, 1]), b = X[, 2], c = X[, 3], d = X[, 4] == 1)
  expect_identical(banded_scan(df), banded_scan(X))
  expect_identical(banded_scan(X, Y = df), banded_scan(X, Y = X))
})

# Each case: an expression that must fail and a pattern its message must match.
input_errors <- list(
  list(quote(banded_scan(letters)), "'X' must be a matrix or data frame.*not a character vector of length 26"),
  list(quote(banded_scan(rnorm(10))), "'X' must be a matrix.*not a double vector of length 10"),
  list(quote(banded_scan(NULL)), "'X' must be a numeric matrix.*not NULL"),
  list(quote(banded_scan(list(1, 2))), "not a list of length 2"),
  list(quote(banded_scan(array(0, c(4, 2, 2)))), "not a double array of dimension 4 x 2 x 2"),
  list(quote(banded_scan(matrix("1", 5, 2))), "must be a numeric matrix or data frame, not a character matrix of dimension 5 x 2"),
  list(quote(banded_scan(matrix(1i, 5, 2))), "not a complex matrix"),
  list(quote(banded_scan(data.frame(u = 1:5, g = factor(1:5)))), "numeric columns; column 2 \\('g'\\) is a factor"),
  list(quote(banded_scan(data.frame(u = 1:5, w = letters[1:5]))), "column 2 \\('w'\\) is of class 'character'"),
  list(quote(banded_scan(data.frame(u = 1:5, d = Sys.Date() + 1:5))), "column 2 \\('d'\\) is of class 'Date'"),
  list(quote(banded_scan(matrix(1:6, 3, 2))), "'X' has 3 observations \\(rows\\);.*needs at least 4"),
  list(quote(banded_scan(matrix(0, 46342, 2))), "46,342 observations.*at most 46341"),
  list(quote(banded_scan(fixture_with(NA))), "'X' has a missing value \\(NA\\) in column 3 \\('c'\\), row 5;"),
  list(quote(banded_scan(fixture_with(NaN))), "'X' has NaN in column 3 \\('c'\\), row 5"),
  list(quote(banded_scan(fixture_with(-Inf))), "'X' has -Inf in column 3"),
  list(quote(banded_scan(as.data.frame(fixture_with(Inf)))), "'X' has Inf in column 3 \\('c'\\), row 5"),
  list(quote(banded_scan(matrix(1:8, 4), m = 1.5)), "'m' must be a single whole number, not 1.5"),
  list(quote(banded_scan(matrix(1:8, 4), m = 1:2)), "'m' must be a single whole number, not an integer vector of length 2"),
  list(quote(banded_scan(matrix(1:8, 4), m = NA)), "'m' must be a single whole number"),
  list(quote(banded_scan(matrix(1:8, 4), m = "2")), "'m' must be a single whole number, not \"2\""),
  list(quote(banded_scan(matrix(1:8, 4), m = Inf)), "'m' must be a single whole number, not Inf"),
  list(quote(banded_scan(matrix(1:8, 4), Y = matrix(1:6, 3))), "'Y' must have the shape of 'X' \\(4 x 2\\), not 3 x 2"),
  list(quote(banded_scan(matrix(1:8, 4), Y = 1:8)), "'Y' must be a matrix"),
  list(quote(banded_scan(matrix(1:8, 4), Y = matrix(c(1:7, NaN), 4))), "'Y' has NaN in column 2, row 4")
)

fixture_with <- function(value) {
  X <- matrix(seq_len(24) + 0.5, 6, 4, dimnames = list(NULL, c("a", "b", "c", "d")))
  X[5, 3] <- value
  X[6, 4] <- NA                                # later in column order: not named
  X
}

test_that("bad input stops banded_scan with a message saying what to fix", {
  expect_input_errors(input_errors)
})

test_that("row names of a data frame appear in the message", {
  df <- data.frame(mpg = c(21, 22, NA, 19, 18), row.names = c("a1", "b2", "c3", "d4", "e5"))
  df$wt <- 1:5
  expect_error(banded_scan(df), "column 1 \\('mpg'\\), row 3 \\('c3'\\)")
})
