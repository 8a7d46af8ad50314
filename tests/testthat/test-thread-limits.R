# The thread default follows what the process may use, and any thread count,
# however large, is capped before anything is sized; the results keep their
# bits.  Calls whose memory grows with p^2 refuse what does not fit.

test_that("the thread default follows the CPU affinity, OMP_NUM_THREADS, OMP_THREAD_LIMIT and R CMD check", {
  vars <- c("OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_",
            "_R_CHECK_PACKAGE_NAME_")
  env <- Sys.getenv(vars, unset = NA)
  old <- options(tarnwick.threads = NULL)
  affinity <- parallel::mcaffinity()
  on.exit({
    options(old)
    for (k in vars) if (is.na(env[[k]])) Sys.unsetenv(k) else do.call(Sys.setenv, as.list(env[k]))
    if (length(affinity)) parallel::mcaffinity(affinity)
  })
  Sys.unsetenv(vars)
  cores <- tarnwick_threads()
  if (length(affinity)) expect_identical(cores, length(affinity))
  cases <- list(  # environment, expected default (given `cores` >= 1)
    list(c(OMP_NUM_THREADS = "3"), min(cores, 3L)),
    list(c(OMP_NUM_THREADS = "2,1"), min(cores, 2L)),
    list(c(OMP_NUM_THREADS = "junk"), cores),
    list(c(OMP_NUM_THREADS = "3", OMP_THREAD_LIMIT = "1"), 1L),
    list(c(`_R_CHECK_LIMIT_CORES_` = "TRUE", OMP_NUM_THREADS = "8"), min(cores, 2L)),
    list(c(`_R_CHECK_LIMIT_CORES_` = "false"), cores))
  for (case in cases) {
    do.call(Sys.setenv, as.list(case[[1]]))
    expect_identical(tarnwick_threads(), case[[2]], info = paste(names(case[[1]]), case[[1]]))
    Sys.unsetenv(names(case[[1]]))
  }
  # An explicit number is used as given, OMP_NUM_THREADS being a default only.
  Sys.setenv(OMP_NUM_THREADS = "1")
  tarnwick_threads(3)
  expect_identical(tarnwick_threads(), 3L)
  tarnwick_threads(NA)
  Sys.unsetenv("OMP_NUM_THREADS")
  skip_if(length(affinity) < 2L, "no CPU affinity to narrow here")
  parallel::mcaffinity(affinity[1:2])
  expect_identical(tarnwick_threads(), 2L)
})

test_that("any thread count is capped before anything is sized, with the same bits", {
  set.seed(4)
  X <- matrix(rnorm(20 * 10), 20)
  calls <- list(
    function(t) dcov_sum(X, threads = t), function(t) cor_sum(X, "kendall", threads = t),
    function(t) cor_max(X, "kendall", threads = t), function(t) banded_scan(X, 2, threads = t),
    function(t) cor_matrix(X, "kendall", threads = t), function(t) dcov_matrix(X, threads = t),
    function(t) dcor_matrix(X, threads = t), function(t) pair_tests(X, "dcor", threads = t),
    function(t) { set.seed(1); independence_test(X, permutations = 19, threads = t) })
  for (k in seq_along(calls)) {
    reference <- calls[[k]](1)
    for (t in c(1e10, .Machine$integer.max, 2e8))
      expect_identical(calls[[k]](t), reference, info = paste("call", k, "threads", t))
  }
  old <- options(tarnwick.threads = NULL)
  on.exit(options(old))
  tarnwick_threads(1e10)
  expect_identical(tarnwick_threads(), Tarnwick:::thread_ceiling())
  expect_gte(Tarnwick:::thread_ceiling(), 1024L)
  expect_identical(dcov_sum(X), calls[[1]](1))
})

test_that("calls whose memory grows with p^2 refuse at once what does not fit, naming the streamed way", {
  old <- options(tarnwick.memory_limit = 5000)
  on.exit(options(old))
  X <- matrix(c(1, 2, 2, 3, 5, 8), 6, 30)
  X[] <- X + seq_along(X) %% 7  # ties, no constant column
  cases <- list(
    list(quote(cor_matrix(X)), "the 30 x 30 result needs about 7.2 kB.*cor_sum\\(\\), cor_max\\(\\)"),
    list(quote(dcov_matrix(X)), "the 30 x 30 result needs about 7.2 kB.*dcov_sum\\(\\) and banded_scan"),
    list(quote(dcor_matrix(X)), "30 x 30 result.*dcov_sum\\(\\)"),
    list(quote(pair_tests(X)), "matrix of coefficients and a table of one row per pair.*alpha = 0.05.*independence_test\\(\\)"))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), paste0("^'X' has 30 columns, 435 pairs: .*", case[[2]],
                                               ".*options\\(tarnwick.memory_limit = Inf\\)"),
                 info = deparse(case[[1]]))
    expect_identical(deparse(err$call[[1]]), deparse(case[[1]][[1]]))
  }
  expect_silent(cor_sum(X))  # streamed: no check
  expect_silent(cor_sum(X, "kendall", ties = "corrected"))
  expect_no_error(pair_tests(X, "kendall", alpha = 0.05))
  expect_no_error(suppressWarnings(independence_test(X, statistics = c("kendall_sum", "kendall_max"))))
  options(tarnwick.memory_limit = Inf)
  expect_identical(dim(cor_matrix(X)), c(30L, 30L))
})
