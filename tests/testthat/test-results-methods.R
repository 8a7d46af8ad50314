# What users do with results: print a long pair table, subset it, summarise
# tests, scans and pair tables, and plot them (tests against their null
# laws, pairs as a network, matrices with the diagonal masked); and the
# statistic column of pair_tests.

pairs_fixture <- function() {
  set.seed(81)
  X <- matrix(rnorm(40 * 12), 40, 12, dimnames = list(NULL, paste0("g", 1:12)))
  X[, 2] <- X[, 1] + X[, 2]
  X[, 3] <- X[, 1] - X[, 3]
  X[, 5] <- X[, 4]^2 + 0.3 * X[, 5]
  X
}

test_that("a pair table prints its first rows and how many there are", {
  pt <- pair_tests(pairs_fixture())
  out <- capture.output(print(pt))
  expect_match(out[1], "^Pair tests, Pearson: 66 pairs of 12 variables, n = 40$")
  expect_match(out[2], "^[0-9]+ pairs? with p.adjusted < 0.05$")
  expect_length(out, 3 + 10 + 1)  # header, 10 rows, the count of the others
  expect_match(out[length(out)], "^# \\.\\.\\. 56 pairs more: print\\(x, n = Inf\\)")
  expect_length(capture.output(print(pt, n = Inf)), 3 + 66)
  # head() and [ keep the class; a column alone is a plain vector;
  # as.data.frame() is the plain table with the same columns.
  top <- head(pt, 3)
  expect_s3_class(top, "tarnwick_pairs")
  expect_identical(attr(top, "method"), "pearson")
  expect_length(capture.output(print(top)), 3 + 3)
  expect_identical(pt[pt$i == 2, "j"], 1L)
  plain <- as.data.frame(pt)
  expect_identical(class(plain), "data.frame")
  expect_identical(names(plain), names(pt))
  expect_identical(plain$p.value, pt$p.value)
})

test_that("pair_tests' statistic is t or the coefficient over its null sd, in both modes", {
  set.seed(82)
  X <- matrix(rnorm(40 * 5), 40, 5)
  X[, 2] <- X[, 1] + X[, 2]
  n <- nrow(X)
  tied <- round(X)
  z_tau <- function(estimate) estimate / sqrt(2 * (2 * n + 5) / (9 * n * (n - 1)))
  cases <- list(
    list("pearson", X, function(r) r * sqrt((n - 2) / (1 - r^2))),
    list("spearman", X, function(r) r * sqrt(n - 1)),
    list("kendall", X, z_tau),
    list("dcor", X, function(r) r * sqrt(n * (n - 3) / 2)))
  for (case in cases) for (B in c(0, 19)) {
    set.seed(1)
    pt <- suppressWarnings(pair_tests(case[[2]], case[[1]], permutations = B),
                           classes = "tarnwick_few_permutations")
    expect_equal(pt$statistic, case[[3]](pt$estimate), tolerance = 1e-14,
                 info = sprintf("%s, %d permutations", case[[1]], B))
  }
  # With ties, tau-b over Kendall's tie-corrected standard deviation: the
  # z of cor.test's normal approximation.
  pt <- pair_tests(tied, "kendall")
  z <- mapply(function(i, j) cor.test(tied[, i], tied[, j], method = "kendall", exact = FALSE)$statistic,
              pt$i, pt$j)
  expect_equal(pt$statistic, unname(z), tolerance = 1e-12)
})

test_that("summaries say what tests, scans and pair tables found", {
  X <- pairs_fixture()
  pt <- pair_tests(X, "dcor")
  s <- summary(pt, level = 0.05)
  expect_s3_class(s, "summary.tarnwick_pairs")
  expect_identical(s$discoveries[["0.05"]], sum(pt$p.adjusted < 0.05))
  expect_identical(s$discoveries[["0.01"]], sum(pt$p.adjusted < 0.01))
  expect_identical(names(s$hubs)[1], "g1")  # in the pairs (2, 1), (3, 1)
  expect_output(print(s), "Pair tests, distance correlation: 66 pairs")

  it <- suppressWarnings(independence_test(X))
  st <- summary(it, level = 0.01)
  expect_identical(st$table$test, names(it))
  expect_identical(st$table$reject, as.data.frame(it)$p.value <= 0.01)
  expect_output(print(st), sprintf("%d of 7 tests reject independence at level 0.01",
                                   sum(st$table$reject)))

  scan <- banded_scan(X, m = 3, statistics = c("pearson_sum", "dcov_sum", "kendall_max"))
  ss <- summary(scan)
  expect_identical(ss$table$statistic, c("dcov_sum", "pearson_sum", "kendall_max"))
  expect_identical(ss$table$per_pair[2], scan$pearson_sum / scan$pairs)
  expect_identical(ss$table$independent[1:2], c(0, 1 / 39))
  expect_true(is.na(ss$table$per_pair[3]))
  expect_output(print(ss), "Banded scan of 45 pairs \\(n = 40, p = 12, m = 3\\)")

  expect_input_errors(list(
    list(quote(summary(pt, level = 2)), "summary.tarnwick_pairs", "'level' must be a single number between 0 and 1")))
})

test_that("plots draw tests, pair networks and masked matrices", {
  X <- pairs_fixture()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  it <- suppressWarnings(independence_test(X))
  expect_identical(plot(it), it)
  # The sums carry the skewness of the law their p-value comes from.
  z <- unname(it$pearson_sum$statistic)
  s <- it$pearson_sum$null.skewness
  expect_gt(s, 0)
  expect_equal(Tarnwick:::gamma_upper(z, s), it$pearson_sum$p.value)
  set.seed(2)
  permuted <- independence_test(X, statistics = c("dcov_sum", "spearman_max"), permutations = 39)
  expect_length(permuted$dcov_sum$null.statistic, 39)
  expect_silent(plot(permuted))

  pt <- pair_tests(X, "spearman")
  edges <- plot(pt, engine = "base", level = 0.05)
  expect_identical(edges, as.data.frame(pt)[pt$p.adjusted < 0.05, ])
  expect_identical(nrow(plot(pt, engine = "base", level = 1e-300)), 0L)  # an empty network
  expect_input_errors(list(
    list(quote(plot(pt, engine = "tikz")), "plot.tarnwick_pairs", "'engine' must be one of"),
    list(quote(plot_matrix(X)), "'M' must be a square numeric matrix")))

  D <- dcor_matrix(X)
  expect_identical(sort(plot_matrix(D)), seq_len(12))
  expect_identical(plot_matrix(cor_matrix(X), order = "none"), seq_len(12))
  skip_if_not_installed("igraph")
  graph <- plot(pt, engine = "igraph")
  expect_equal(igraph::ecount(graph), sum(pt$p.adjusted < 0.05))
})
