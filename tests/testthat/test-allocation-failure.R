# A request R_chk_calloc cannot satisfy ends the .C call with R's error; the
# library never sees a null block and frees nothing on the way out, since the
# error unwinds past it.  Whatever the routine obtained before the failing
# request is lost to the session (the host's contract): the row-pointer array
# when a row request fails, nothing when the first request fails.  The session
# must go on, and the same routine called next must give the bits it gave
# before the failure.

aggregates <- c("pearson_l2", "pearson_max", "spearman_l2", "spearman_max",
                "kendall_l2", "kendall_max")

set.seed(11)
X <- matrix(rnorm(9 * 4), 9, 4)
Y <- apply(X, 2, rank)

# One good call of each host-callable routine on X (and Y), as a flat vector.
good_call <- function(routine) {
  switch(routine,
    dcov_l2 = unlist(.C("dcov_l2", block_of(X), nrow(X), ncol(X), 0.5, -1,
                        PACKAGE = "Tarnwick")[4:5]),
    mutual_m = call_mutual_m(X, 2, Y, start = c(0, 1, 0, 0, 0, 0.25, 0, 0)),
    dCOV_new = call_dcov_new(X[, 1], X[, 2]),
    dCOV_new_m = unlist(.C("dCOV_new_m", X[, 1], X[, 2], nrow(X), 0,
                           rep(0.5, nrow(X) * (nrow(X) - 1) / 2),
                           PACKAGE = "Tarnwick")[4:5]),
    call_aggregate(routine, X))
}

# A call with sizes n and p and a one-value sample: every request up to the
# failing one is made before any value is read.
sized_call <- function(routine, n, p) {
  n <- as.integer(n); p <- as.integer(p)
  switch(routine,
    dcov_l2 = .C("dcov_l2", 0, n, p, 0, 0, PACKAGE = "Tarnwick"),
    mutual_m = .C("mutual_m", 0, 1L, 0, n, p, 0, 0, 0, 0, 0, 0, 0, 0, 0L,
                  PACKAGE = "Tarnwick"),
    .C(routine, 0, n, p, out = 0, PACKAGE = "Tarnwick"))
}

test_that("a count beyond the address space ends the call with R's error and the session goes on", {
  # A negative count reaches calloc as 2^64 - 1 elements, whose byte size
  # overflows: calloc fails at once and touches no memory.
  cases <- rbind(
    # p < 0: the very first request fails, nothing is obtained.
    data.frame(routine = c(aggregates, "dcov_l2", "mutual_m"), n = 3, p = -1),
    # n < 0: the row-pointer array is obtained, the first row request fails,
    # and the array is lost; under memcheck that loss would (rightly) count
    # as a definite leak, so those cases run only outside it.
    if (!nzchar(Sys.getenv("TARNWICK_MEMCHECK")))
      data.frame(routine = c(aggregates, "dcov_l2", "mutual_m"), n = -1, p = 3))
  for (k in seq_len(nrow(cases))) {
    routine <- cases$routine[k]
    before <- good_call(routine)
    expect_error(sized_call(routine, cases$n[k], cases$p[k]), "could not allocate",
                 info = paste(routine, cases$n[k], cases$p[k]))
    expect_same_bits(good_call(routine), before)
  }
  expect_same_bits(call_aggregate("pearson_l2", X), r_all_pairs(X, r_pearson, r_sum))
})

# Rows of 2^26 doubles (512 MiB) each: under a 2 GiB address space the first
# few are obtained and a later one fails.  dCOV_new's first request alone
# (2^28 values) is beyond it.  Run in the child process below.
out_of_memory_cases <- function() {
  cases <- list(list("pearson_l2", 2^26, 64), list("kendall_max", 2^26, 64),
                list("dcov_l2", 2^26, 64), list("mutual_m", 2^26, 64),
                list("dCOV_new", 2^28, 0), list("dCOV_new_m", 2^28, 0))
  for (case in cases) {
    routine <- case[[1]]; n <- as.integer(case[[2]]); p <- as.integer(case[[3]])
    before <- good_call(routine)
    message <- tryCatch({
      if (routine %in% c("dCOV_new", "dCOV_new_m")) {
        .C(routine, 0, 0, n, 0, 0, PACKAGE = "Tarnwick")
      } else sized_call(routine, n, p)
      "no error"
    }, error = function(e) conditionMessage(e))
    cat(routine, grepl("could not allocate", message), same_bits(good_call(routine), before),
        "\n")
  }
}

test_that("running out of memory part way through a call ends it with R's error", {
  # A real shortage needs a bounded address space, which only a fresh process
  # can be given; it reports per routine whether the call ended with R's
  # allocation error and whether the next call gave the bits of the one before.
  skip_on_os(c("windows", "mac"))  # ulimit -v bounds the address space on Linux
  definitions <- tempfile(fileext = ".R")
  on.exit(unlink(definitions))
  dump(c("X", "Y", "good_call", "sized_call", "out_of_memory_cases", "block_of",
         "call_aggregate", "call_dcov_new", "call_mutual_m", "same_bits"),
       file = definitions)
  program <- sprintf("library(Tarnwick); source('%s'); out_of_memory_cases()", definitions)
  command <- sprintf("ulimit -v 2097152 && exec '%s' --vanilla -e \"%s\"",
                     file.path(R.home("bin"), "Rscript"), program)
  report <- system2("sh", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE)
  expect_identical(report, paste(c("pearson_l2", "kendall_max", "dcov_l2", "mutual_m",
                                   "dCOV_new", "dCOV_new_m"), "TRUE TRUE "))
})
