# The streamed screens: pair_tests(alpha =) is the rows of the whole table
# with p.adjusted <= alpha, to the bit, whatever the blocks, threads or
# cluster; permutations without a p x p matrix, with BH or Westfall-Young's
# step-down; top_pairs the head of the whole table sorted by strength; and
# the arguments checked like the others.

screen_sample <- function() {
  set.seed(2)
  n <- 30; p <- 60
  X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("v", 1:p)))
  X[, 1:5] <- X[, 1:5] + X[, 6]
  X[, 10:14] <- rpois(n * 5, 2)                  # ties for the rank tests
  X[, 15] <- X[, 15] + 2 * X[, 10]
  X[, 20] <- rep(0:1, 15)                        # a two-valued column
  X
}

# A smaller sample for the permutations: 12 columns, 66 pairs, some of them
# strongly dependent, ties in three columns.
permutation_sample <- function() {
  set.seed(7)
  X <- matrix(rnorm(25 * 12), 25, 12, dimnames = list(NULL, paste0("g", 1:12)))
  X[, 1:4] <- X[, 1:4] + 2 * X[, 5]
  X[, 8:10] <- round(X[, 8:10])
  X[, 11] <- X[, 11] + X[, 8]
  X
}

without_few_permutations <- function(expr)
  withCallingHandlers(expr, tarnwick_few_permutations = function(w) invokeRestart("muffleWarning"))

rows_at_or_below <- function(table, alpha)
  structure(`rownames<-`(table[table$p.adjusted <= alpha, ], NULL), alpha = alpha, tests = as.double(nrow(table)))

test_that("the streamed discoveries are BH's over all pairs, to the bit", {
  X <- screen_sample()
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  for (method in c("pearson", "spearman", "kendall", "dcor")) {
    # Pearson's warning of the count columns is pair_tests' own business here.
    full <- suppressWarnings(pair_tests(X, method))
    R <- if (method %in% c("spearman", "kendall")) Tarnwick:::column_ranks(X) else X
    for (alpha in c(1e-8, 0.05, 0.3, 1)) {
      want <- rows_at_or_below(full, alpha)
      info <- paste(method, alpha)
      expect_identical(suppressWarnings(pair_tests(X, method, alpha = alpha)), want, info = info)
      # Blocks of a few rows: many blocks in each pass.
      expect_identical(suppressWarnings(Tarnwick:::screened_pair_tests(
                         X, R, method, alpha, 2L, NULL, block_pairs = 50)),
                       want, info = paste(info, "small blocks"))
    }
    # Each worker counts and filters its own blocks.
    expect_identical(suppressWarnings(pair_tests(X, method, alpha = 0.05, cl = cl)),
                     rows_at_or_below(full, 0.05), info = paste(method, "cluster"))
  }
  expect_identical(nrow(pair_tests(X, "kendall", alpha = 1e-300)), 0L)
})

# The whole table of the permutation tests written out plainly: the
# coefficient matrices of each permuted sample, every pair compared, the
# step-down from the B x m table of permuted keys.
permutation_oracle <- function(X, method, B, seed) {
  n <- nrow(X); p <- ncol(X)
  rank <- method %in% c("spearman", "kendall")
  R <- if (rank) Tarnwick:::column_ranks(X) else X
  coefficients <- function(Z) switch(method, pearson = cor_matrix(Z), spearman = cor_matrix(Z, "spearman"),
                                     kendall = cor_matrix(Z, "kendall"), dcor = dcor_matrix(Z))
  index <- which(lower.tri(diag(p)), arr.ind = TRUE)
  index <- index[order(index[, 1], index[, 2]), ]          # pair order
  estimate <- coefficients(R)[index]
  key <- if (method == "dcor") identity else abs
  # tau-b's null variance with ties (Kendall, 1970): the key of the maximum
  # is |tau-b| over its standard deviation.
  tie_sd <- function(x, y) {
    t <- table(x); u <- table(y)
    n0 <- n * (n - 1) / 2
    v <- (n * (n - 1) * (2 * n + 5) - sum(t * (t - 1) * (2 * t + 5)) - sum(u * (u - 1) * (2 * u + 5))) / 18 +
      sum(t * (t - 1) * (t - 2)) * sum(u * (u - 1) * (u - 2)) / (9 * n * (n - 1) * (n - 2)) +
      sum(t * (t - 1)) * sum(u * (u - 1)) / (2 * n * (n - 1))
    sqrt(v / ((n0 - sum(t * (t - 1) / 2)) * (n0 - sum(u * (u - 1) / 2))))
  }
  scale <- if (method == "kendall") mapply(function(i, j) tie_sd(X[, i], X[, j]), index[, 1], index[, 2])
           else 1
  set.seed(seed)
  permuted <- t(vapply(seq_len(B), function(b) {
    o <- order(rep(seq_len(p), each = n), runif(n * p))
    coefficients(matrix(R[o], n, p))[index]
  }, estimate))
  exceed <- colSums(sweep(key(permuted), 2, key(estimate), ">="))
  s <- key(estimate) / scale
  o <- order(-s)
  z <- sweep(key(permuted), 2, scale, "/")
  reached <- vapply(seq_along(o), function(k)
    sum(apply(z[, o[k:length(o)], drop = FALSE], 1, max) >= s[o[k]]), 0)
  step_down <- numeric(length(o))
  step_down[o] <- cummax((1 + reached) / (1 + B))
  list(i = index[, 1], j = index[, 2], estimate = estimate, p.value = (1 + exceed) / (1 + B),
       westfall_young = step_down)
}

test_that("permutation tests: every pair's count, BH and the step-down, streamed with alpha", {
  X <- permutation_sample()
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  B <- 39
  for (method in c("pearson", "spearman", "kendall", "dcor")) {
    info <- method
    want <- permutation_oracle(X, method, B, seed = 3)
    set.seed(3); bh <- without_few_permutations(pair_tests(X, method, permutations = B))
    set.seed(3); wy <- pair_tests(X, method, permutations = B, adjust = "westfall_young")
    for (t in list(bh, wy)) {
      at <- order(t$i, t$j)
      expect_identical(t$estimate[at], want$estimate, info = info)
      expect_identical(t$p.value[at], want$p.value, info = info)
    }
    expect_identical(bh$p.adjusted, p.adjust(bh$p.value, "BH"), info = info)
    # Batches of permutations counted on the workers add up to the same.
    set.seed(3)
    expect_identical(without_few_permutations(pair_tests(X, method, permutations = B, cl = cl)), bh,
                     info = paste(info, "cluster"))
    expect_identical(wy$p.adjusted[order(wy$i, wy$j)], want$westfall_young, info = info)
    expect_identical(attr(wy, "adjust"), "westfall_young")
    # alpha keeps the rows of the whole table at or below it, through the
    # exact cut over the B + 1 p-values; on a cluster the same.
    for (alpha in c(0.05, 0.2, 0.6)) {
      set.seed(3)
      expect_identical(without_few_permutations(pair_tests(X, method, permutations = B, alpha = alpha)),
                       rows_at_or_below(bh, alpha), info = paste(info, alpha))
      set.seed(3)
      expect_identical(pair_tests(X, method, permutations = B, alpha = alpha, adjust = "westfall_young",
                                  cl = if (alpha == 0.2) cl),
                       rows_at_or_below(wy, alpha), info = paste(info, alpha, "westfall_young"))
    }
  }
  # The step-down reaches the planted pairs where BH over 66 permutation
  # p-values of 39 permutations cannot reject one pair alone.
  expect_gt(sum(wy$p.adjusted <= 0.05), 0)
})

test_that("too few permutations for BH are said, with the B that would do", {
  X <- permutation_sample()
  expect_warning(pair_tests(X, permutations = 19, alpha = 0.05),
                 paste0("with 19 permutations no p-value is below 1/\\(B \\+ 1\\) = 0.05, so Benjamini-",
                        "Hochberg at 0.05 over 66 pairs declares pairs dependent only if 66 or more of ",
                        "them reach it; B >= 1,319 lets a single pair through"),
                 class = "tarnwick_few_permutations")
  # The table's p.adjusted is read at 0.05.
  expect_warning(pair_tests(X, permutations = 99), "B >= 1,319", class = "tarnwick_few_permutations")
  expect_no_warning(pair_tests(X, permutations = 1319, alpha = 0.05))
  expect_no_warning(pair_tests(X, permutations = 19, adjust = "westfall_young", alpha = 0.05))
  expect_warning(pair_tests(X, permutations = 19, adjust = "westfall_young", alpha = 0.01),
                 "no adjusted p-value is below 1/\\(B \\+ 1\\) = 0.05, above the level 0.01; B >= 99",
                 class = "tarnwick_few_permutations")
})

test_that("top_pairs is the head of the whole table sorted by strength, on any blocks", {
  X <- screen_sample()
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  X[, 30] <- X[, 31]                             # an exact tie in strength, and |r| = 1
  columns <- c("i", "j", "var_i", "var_j", "estimate", "statistic", "p.value")
  for (method in c("pearson", "spearman", "kendall", "dcor")) {
    full <- as.data.frame(suppressWarnings(pair_tests(X, method)))
    key <- if (method == "dcor") full$estimate else abs(full$estimate)
    sorted <- full[order(-key, full$i, full$j), columns]
    R <- if (method %in% c("spearman", "kendall")) Tarnwick:::column_ranks(X) else X
    for (k in c(1, 7, 2000)) {
      want <- `rownames<-`(utils::head(sorted, k), NULL)
      info <- paste(method, k)
      expect_identical(as.data.frame(suppressWarnings(top_pairs(X, method, k = k))), want, info = info)
      small <- suppressWarnings(Tarnwick:::strongest_pairs(X, R, method, k, -Inf, 2L, NULL,
                                                           seq_len(ncol(X)), integer(), NULL,
                                                           block_pairs = 40))
      expect_identical(as.data.frame(small), want, info = paste(info, "small blocks"))
    }
    strong <- `rownames<-`(sorted[sort(key, decreasing = TRUE) >= 0.5, ], NULL)
    expect_identical(as.data.frame(suppressWarnings(top_pairs(X, method, k = Inf, threshold = 0.5,
                                                              cl = cl))),
                     strong, info = paste(method, "threshold, cluster"))
  }
  # Constant columns left out keep the user's column numbers.
  kept <- suppressWarnings(top_pairs(cbind(zero = 0, X), k = 2, constant = "drop"))
  expect_identical(kept$i, suppressWarnings(top_pairs(X, k = 2))$i + 1L)
})

test_that("k, threshold, alpha and adjust are checked like the other arguments", {
  X <- screen_sample()
  cases <- list(
    list(quote(top_pairs(X, k = 0)), "'k' must be a single whole number >= 1 \\(Inf only with a threshold\\), not 0"),
    list(quote(top_pairs(X, k = 2.5)), "'k' must be a single whole number >= 1"),
    list(quote(top_pairs(X, k = Inf)), "not Inf$"),
    list(quote(top_pairs(X, k = c(1, 2))), "not a double vector of length 2"),
    list(quote(top_pairs(X, k = "5")), "not \"5\""),
    list(quote(top_pairs(X, k = NA)), "not NA"),
    list(quote(top_pairs(X, threshold = 1.5)), "'threshold' must be NULL or a single number in \\[0, 1\\], not 1.5"),
    list(quote(top_pairs(X, threshold = -0.1)), "'threshold' must be NULL or a single number in \\[0, 1\\]"),
    list(quote(top_pairs(X, threshold = NaN)), "not NaN"),
    list(quote(top_pairs(X, "distance")), "'method' must be one of"),
    list(quote(top_pairs(X[, 1, drop = FALSE])), "'X' has 1 column; top_pairs needs at least 2 variables"),
    list(quote(pair_tests(X, adjust = "holm")), "'adjust' must be one of \"BH\" or \"westfall_young\", not \"holm\""),
    list(quote(pair_tests(X, adjust = "westfall_young")), "adjust = \"westfall_young\" calibrates the maximum .* permutations = 999"))
  for (alpha in list(0, -0.1, 1.5, NA_real_, NaN, c(0.1, 0.2), "0.05", TRUE, Inf))
    cases[[length(cases) + 1L]] <- list(bquote(pair_tests(X, "kendall", alpha = .(alpha))),
                                        "'alpha' must be a single false discovery rate")
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[2]], info = deparse(case[[1]]))
    expect_identical(deparse(err$call[[1]]), deparse(case[[1]][[1]]), info = deparse(case[[1]]))
  }
})

test_that("output that cannot fit is refused with the memory it needs", {
  X <- screen_sample()
  old <- options(tarnwick.memory_limit = 1e6)
  on.exit(options(old))
  big <- matrix(rnorm(4 * 2000), 4, 2000)       # 1,999,000 pairs
  cases <- list(
    list(quote(top_pairs(big, k = 1.5e6)), "the table of the k = 1,500,000 strongest pairs needs about 300.0 MB"),
    list(quote(pair_tests(big, permutations = 9)),
         "holding the permutation counts of the 1,999,000 pairs and their table needs about 295.9 MB.*alpha = 0.05"),
    list(quote(pair_tests(big, permutations = 9, alpha = 0.05, adjust = "westfall_young")),
         "holding the permutation counts of the 1,999,000 pairs needs about 215.9 MB"))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_match(conditionMessage(err), paste0("^'X' has 2,000 columns, 1,999,000 pairs: ", case[[2]]),
                 info = deparse(case[[1]]))
  }
  # The discoveries' table after the counting pass, beyond a block's worth.
  options(tarnwick.memory_limit = 5000)
  err <- tryCatch(Tarnwick:::screened_pair_tests(X, Tarnwick:::column_ranks(X), "spearman", 1, 1L,
                                                  NULL, block_pairs = 10, call = quote(pair_tests())),
                  error = identity)
  expect_match(conditionMessage(err),
               "the table of the 1,770 pairs with p-values up to the step-up's cut needs about")
  # And the strongest pairs above a threshold while they are found.
  err <- tryCatch(Tarnwick:::strongest_pairs(X, X, "pearson", Inf, 0, 1L, NULL, seq_len(ncol(X)),
                                             integer(), quote(top_pairs()), block_pairs = 10),
                  error = identity)
  expect_match(conditionMessage(err), paste("^the pairs at or above the threshold need more than the",
                                            "5.0 kB of memory available \\([0-9,]+ pairs so far after"))
})

test_that("the tables of the screens print their first rows and summarise", {
  X <- permutation_sample()
  set.seed(1)
  wy <- pair_tests(X, permutations = 99, adjust = "westfall_young")
  expect_output(print(wy, n = 2), "pairs? with p.adjusted < 0.05 \\(family-wise, Westfall-Young\\)")
  expect_output(print(wy, n = 2), "# \\.\\.\\. 64 pairs more")
  expect_output(print(summary(wy)), "below the family-wise error rate, Westfall-Young")
  expect_identical(attr(wy[1:3, ], "adjust"), "westfall_young")
  top <- top_pairs(X, "spearman", k = 5)
  expect_output(print(top), "^Strongest pairs, Spearman: 5 pairs of 12 variables, n = 25")
  s <- summary(top)
  expect_null(s$discoveries)
  expect_identical(rownames(s$estimate), "all")
  expect_identical(sum(s$hubs), 10L)
  expect_output(print(s), "Variables in most of these pairs")
})
