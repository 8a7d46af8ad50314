# Results as R users handle them: subsets, data frames, printing, and a scan
# that computes only the statistics asked for, with the whole scan's bits.

all_statistics <- c("dcov_sum", "variance_term", "pearson_sum", "kendall_sum",
                    "spearman_sum", "pearson_max", "kendall_max", "spearman_max")

test_that("a scan of some statistics returns those, with the whole scan's bits", {
  set.seed(31)
  X <- matrix(rnorm(14 * 7), 14, 7)
  X[, 5] <- round(X[, 5])                      # ties
  Y <- X + matrix(rnorm(14 * 7), 14, 7)
  subsets <- list("pearson_sum", "dcov_sum", "variance_term", c("kendall_max", "spearman_sum"),
                  c("spearman_max", "pearson_max", "kendall_sum"), c("dcov_sum", "variance_term"),
                  all_statistics[-2])
  for (m in c(-1, 1, 3, 7)) for (Ys in list(NULL, Y)) {
    whole <- banded_scan(X, m, Y = Ys)
    for (statistics in subsets) {
      s <- banded_scan(X, m, Y = Ys, statistics = statistics)
      label <- paste(m, is.null(Ys), paste(statistics, collapse = "+"))
      expect_s3_class(s, "tarnwick_scan")
      expect_named(s, c(intersect(all_statistics, statistics), "pairs", "n", "p", "m",
                        if (any(endsWith(statistics, "_max"))) "max_pairs"))
      expect(same_bits(unlist(s[statistics]), unlist(whole[statistics])), label)
      expect_identical(s[c("pairs", "n", "p", "m")], whole[c("pairs", "n", "p", "m")],
                       info = label)
    }
  }
})

test_that("tests of some statistics are those of all the tests, to the bit", {
  set.seed(34)
  X <- matrix(rnorm(16 * 6), 16, 6)
  X[, 2] <- round(X[, 2])                      # ties: Kendall's tau-b
  for (m in c(1, 2)) {
    whole <- suppressWarnings(independence_test(X, m))
    for (statistics in list("pearson_sum", "dcov_sum", c("kendall_max", "spearman_sum"))) {
      part <- suppressWarnings(independence_test(X, m, statistics = statistics))
      expect_identical(unclass(part), unclass(whole)[statistics],
                       info = paste(m, paste(statistics, collapse = "+")))
    }
  }
  # Permutations: the same draws whatever is asked, so the same p-values.
  set.seed(35); whole <- independence_test(X, permutations = 19)
  set.seed(35); part <- independence_test(X, statistics = c("dcov_sum", "kendall_sum"),
                                           permutations = 19)
  expect_identical(unclass(part)[1:2], unclass(whole)[c("dcov_sum", "kendall_sum")])
})

test_that("as.data.frame gives one row per statistic, and scans bind into a table", {
  X <- as.matrix(mtcars)
  s <- banded_scan(X, m = 2)
  d <- as.data.frame(s)
  expect_identical(names(d), c("statistic", "value", "i", "j", "m", "pairs"))
  expect_identical(d$statistic, all_statistics)
  expect_same_bits(d$value, unlist(s[all_statistics]))
  expect_identical(unname(cbind(d$i, d$j)[6:8, ]), unname(s$max_pairs[c("pearson", "kendall", "spearman"), ]))
  expect_true(all(is.na(d$i[1:5])))
  expect_identical(unique(d$m), 2)
  expect_identical(unique(d$pairs), 45)
  both <- rbind(d, as.data.frame(banded_scan(X, m = 5, statistics = c("kendall_max", "dcov_sum"))))
  expect_identical(both$statistic[9:10], c("dcov_sum", "kendall_max"))
  expect_identical(both$pairs[9:10], c(21, 21))
})

test_that("a partial scan prints what it has and nothing it lacks", {
  X <- as.matrix(mtcars)
  out <- capture.output(banded_scan(X, statistics = c("pearson_sum", "kendall_max")))
  expect_true(any(grepl("^Pearson +[0-9.]+ *$", out)))
  expect_true(any(grepl("^Kendall +[0-9.]+ +\\([0-9]+, [0-9]+\\)$", out)))
  expect_false(any(grepl("Spearman|Distance", out)))
  out <- capture.output(banded_scan(X, statistics = "variance_term"))
  expect_true(any(grepl("Distance covariance sum: not computed   variance term: [0-9]", out)))
  expect_false(any(grepl("Pearson", out)))
  expect_output(print(banded_scan(X, m = 11)), "0 pairs of variables")
})

test_that("subsetting the tests keeps their class, their order and their print", {
  set.seed(32)
  it <- independence_test(matrix(rnorm(20 * 7), 20, 7))
  part <- it[c("kendall_max", "dcov_sum")]
  expect_s3_class(part, "tarnwick_tests")
  expect_named(part, c("kendall_max", "dcov_sum"))
  expect_identical(part[["dcov_sum"]], it[["dcov_sum"]])
  expect_identical(as.data.frame(it[2:3]), `rownames<-`(as.data.frame(it)[2:3, ], NULL))
  expect_output(print(it[2]), "pearson_sum")
  expect_output(print(it[0]), "No tests")
})

test_that("selecting a test that is not there is an error naming the tests", {
  set.seed(33)
  it <- independence_test(matrix(rnorm(20 * 4), 20, 4), statistics = c("pearson_sum", "kendall_max"))
  expect_error(it["kendall_sum"], "'i' selects no test at \"kendall_sum\"; the tests are \"pearson_sum\" and \"kendall_max\"")
  expect_error(it[3], "no test at position 3")
})

test_that("matrices and pair tables are plain R objects that base tools take", {
  X <- as.matrix(mtcars[, 1:6])
  results <- list(cor_matrix(X, "kendall"), dcov_matrix(X), dcor_matrix(X), pair_tests(X))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (r in results) {
    expect_identical(dim(head(r, 3)), c(3L, ncol(r)))
    expect_identical(names(as.data.frame(r)), colnames(r))
    if (is.matrix(r)) {
      expect_identical(dimnames(r), list(colnames(X), colnames(X)))
      expect_silent(image(r))
      expect_silent(heatmap(r, symm = TRUE))
    }
  }
})

test_that("the package page lists every exported function", {
  page <- tools::Rd_db("Tarnwick")[["Tarnwick-package.Rd"]]
  text <- paste(capture.output(tools::Rd2txt(page, options = list(underline_titles = FALSE))),
                collapse = " ")
  text <- sub(".*User functions:(.*)Compiled routines:.*", "\\1", text)
  for (f in getNamespaceExports("Tarnwick"))
    expect_match(text, sprintf("\u2018%s\u2019|'%s'", f, f), info = f)
})
