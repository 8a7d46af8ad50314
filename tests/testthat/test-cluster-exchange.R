# An error of the master's own while jobs are out on a cluster: the replies
# still due are collected before it is raised, so that every connection
# stays in step for the next call, Tarnwick's or the user's own.

test_that("an error in consuming a job's value leaves the cluster's connections in step", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  session <- Tarnwick:::cluster_open(cl, NULL)
  slow <- function(job) { Sys.sleep(0.2); job }
  jobs <- as.list(1:8)
  expect_error(Tarnwick:::cluster_exchange(session, slow, jobs, consume = function(k, value)
    if (k == 2L) stop("not enough memory for the table")), "not enough memory")
  expect_identical(parallel::clusterCall(cl, function() "answered"), list("answered", "answered"))
  set.seed(1)
  X <- matrix(rnorm(30 * 8), 30)
  expect_identical(cor_matrix(X, cl = cl), cor_matrix(X))
})
