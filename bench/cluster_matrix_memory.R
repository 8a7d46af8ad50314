# Peak memory of the master for cor_matrix(X, cl = cl) and dcor_matrix(X, cl
# = cl) on a local two-worker cluster, against the result's own size: each run is a fresh Rscript under
# GNU time (its "Maximum resident set size"), with R_LIBS as given.
#   Rscript bench/cluster_matrix_memory.R [out.csv] [p]
# Needs /usr/bin/time (Debian package time).
args <- commandArgs(TRUE)
out <- if (length(args) >= 1L) args[1] else ""
p <- if (length(args) >= 2L) as.integer(args[2]) else 6000L
n <- 100L
peak_mb <- function(body) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("library(Tarnwick)", "set.seed(1)",
               sprintf("X <- matrix(rnorm(%d * %d), %d)", n, p, n),
               "cl <- parallel::makePSOCKcluster(2)", body,
               "parallel::stopCluster(cl)"), script)
  log <- tempfile()
  on.exit(unlink(log), add = TRUE)
  status <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), script),
                    stdout = FALSE, stderr = log)
  if (status != 0) stop("the run failed: ", paste(readLines(log), collapse = "\n"))
  line <- grep("Maximum resident set size", readLines(log), value = TRUE)
  as.numeric(sub(".*: *", "", line)) / 1024
}
cases <- c("cor_matrix(X, cl = cl)", "cor_matrix(X, threads = 2)",
           "dcor_matrix(X, cl = cl)", "dcor_matrix(X, threads = 2)")
rows <- data.frame(
  case = c("sample and cluster only", cases),
  p = p,
  result_mb = c(0, rep(8 * p^2 / 2^20, length(cases))),
  peak_mb = c(peak_mb("invisible(NULL)"),
              vapply(cases, function(call) peak_mb(paste("M <-", call)), 0)))
rows$peak_over_result <- ifelse(rows$result_mb > 0, rows$peak_mb / rows$result_mb, NA)
print(rows, digits = 3)
if (nzchar(out)) utils::write.csv(rows, out, row.names = FALSE)
