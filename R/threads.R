#' Threads used by the package's functions
#'
#' Every function that works over pairs of variables (\code{\link{cor_sum}},
#' \code{\link{cor_max}}, \code{\link{dcov_sum}}, \code{\link{banded_scan}},
#' \code{\link{independence_test}}, \code{\link{pair_tests}},
#' \code{\link{cor_matrix}}, \code{\link{dcov_matrix}},
#' \code{\link{dcor_matrix}}) takes an argument
#' \code{threads}, whose default is the number \code{tarnwick_threads()}
#' returns.  Set it once per session with \code{tarnwick_threads(4)} or
#' \code{options(tarnwick.threads = 4)}.
#'
#' Without a setting, the default is the number of CPUs this R process may
#' run on: its CPU affinity where the system reports one
#' (\code{parallel::mcaffinity()} on Linux: \command{taskset}, cgroup
#' cpusets, batch schedulers), otherwise every core of the machine, reduced
#' \itemize{
#'   \item to \env{OMP_NUM_THREADS} when it is set (its first number), and
#'     to \env{OMP_THREAD_LIMIT}, as for every OpenMP program;
#'   \item to 2 while \command{R CMD check} runs the package's examples and
#'     tests (when \env{_R_CHECK_LIMIT_CORES_} is set to anything but
#'     \code{"false"}, or \env{_R_CHECK_PACKAGE_NAME_} is set), the limit
#'     CRAN asks of packages.
#' }
#' An explicit \code{threads} argument, or a number set here, is used as
#' given, except that \env{OMP_THREAD_LIMIT} still caps it; more threads than
#' the machine has cores are allowed (they share the cores).  A call never
#' starts more threads than it has units of work (pairs, variables,
#' permutations), nor more than 1024 or the machine's cores, whichever is
#' more: a larger number, up to \code{.Machine$integer.max} or beyond, is
#' taken as that many.
#'
#' The results do not depend on the number of threads, to the last bit: the
#' pairs are split into blocks, each value is computed by one thread in its
#' defined order, and every sum and maximum is folded in pair order by the
#' calling thread.
#'
#' Progress: a call that runs longer than a second shows a progress bar in an
#' interactive session; \code{options(tarnwick.progress = FALSE)} turns it
#' off.  Any call answers an interrupt (Ctrl-C, Esc) within a fraction of a
#' second: it stops its threads, releases its memory and returns to the
#' prompt.  On a cluster (argument \code{cl}) the master sends no more work,
#' collects the jobs still out and clears the workers' state, so that the
#' cluster stays usable: a Ctrl-C in a terminal, which reaches the workers
#' too, stops their jobs at once; an interrupt of the master alone lets each
#' worker finish its current short job (a few tenths of a second).  To keep
#' every message between master and workers whole, a worker holds Ctrl-C back
#' outside the package's own jobs from its first call on: Ctrl-C then no
#' longer stops jobs of your own sent to it (\code{parallel::clusterCall}),
#' so give those a cluster of their own.  A second
#' Ctrl-C while the master still waits, or a worker silent for longer than
#' \code{options(tarnwick.cluster_timeout = seconds)} (no limit by default),
#' gives the cluster up: the call fails saying so, and later calls refuse
#' that cluster (stop it with \code{parallel::stopCluster} and make a new
#' one).  Before any work a call checks its cluster, and refuses one that
#' has been stopped, has lost a worker, or whose workers run another version
#' or build of this package, naming the workers and what to do.
#'
#' @param threads \code{NULL} to query, or the number of threads to use from
#'   now on (a single whole number \eqn{\ge 1}{>= 1}), or \code{NA} to go
#'   back to the default.
#' @return The number of threads that calls use by default; when setting,
#'   the previous number, invisibly.
#' @seealso \code{\link{cor_matrix}}, and the argument \code{cl} of the same
#'   functions for clusters of R processes (on this or other machines).
#' @examples
#' tarnwick_threads()           # the default of this session
#' tarnwick_threads(2)          # two threads from now on
#' cor_sum(matrix(rnorm(200), 20))
#' tarnwick_threads(NA)         # back to the default
#' @export
tarnwick_threads <- function(threads = NULL) {
  if (is.null(threads)) return(default_threads())
  old <- default_threads()
  if (length(threads) == 1L && is.logical(threads) && is.na(threads)) {
    options(tarnwick.threads = NULL)
  } else {
    options(tarnwick.threads = as_threads(threads, "threads", call = sys.call()))
  }
  invisible(old)
}

# The cores R CMD check allows a package's examples and tests.
check_core_limit <- function() {
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(limit) && !identical(tolower(limit), "false")) return(2L)
  if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_", ""))) return(2L)
  NA_integer_
}

omp_thread_limit <- function() {
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(limit) && limit >= 1L) limit else NA_integer_
}

# OMP_NUM_THREADS's first number (it may list one per nesting level).
omp_num_threads <- function() {
  first <- sub(",.*", "", Sys.getenv("OMP_NUM_THREADS", ""))
  count <- suppressWarnings(as.integer(first))
  if (!is.na(count) && count >= 1L) count else NA_integer_
}

# The CPUs this process may run on (its affinity mask), else the machine's.
usable_cores <- function() {
  cpus <- tryCatch(parallel::mcaffinity(), error = function(e) NULL)
  if (length(cpus)) length(cpus) else .Call(C_tw_hardware_threads)
}

default_threads <- function() {
  set <- getOption("tarnwick.threads")
  if (!is.null(set)) {
    threads <- as_threads(set, "options(tarnwick.threads)", call = NULL)
  } else {
    threads <- min(usable_cores(), omp_num_threads(), check_core_limit(), na.rm = TRUE)
  }
  min(threads, omp_thread_limit(), na.rm = TRUE)
}

# The most threads any call starts, however many are asked for: each thread
# has its workspace and its slots of values, sized before it starts.
thread_ceiling <- function() max(1024L, .Call(C_tw_hardware_threads))

# A single whole number >= 1 as an integer, capped by OMP_THREAD_LIMIT and
# thread_ceiling().
as_threads <- function(threads, arg = "threads", call = sys.call(-1L)) {
  if (!is.numeric(threads) || is.object(threads) || length(threads) != 1L ||
      is.na(threads) || !is.finite(threads) || threads != trunc(threads) || threads < 1) {
    stop_input(call, sprintf("'%s' must be a single whole number >= 1, not %s", arg,
                             if (is.numeric(threads) && length(threads) == 1L)
                               format(threads) else describe_object(threads)))
  }
  threads <- min(threads, thread_ceiling())
  min(as.integer(threads), omp_thread_limit(), na.rm = TRUE)
}

# The threads of one computation with `units` independent units of work (the
# most it can keep busy): never more than those, and at least 1.
threads_for <- function(threads, units) {
  if (is.null(threads)) threads <- default_threads()
  as.integer(max(1, min(threads, units)))
}

# NULL, or a cluster of parallel::makeCluster with at least one worker.
# Or a BiocParallel back-end (a BiocParallelParam), or "future" for the plan
# of future::plan() (through future.apply): the back-ends at the end of
# cluster.R.
as_cluster <- function(cl, arg = "cl", call = sys.call(-1L)) {
  if (is.null(cl)) return(NULL)
  needs <- function(package, what)
    if (!requireNamespace(package, quietly = TRUE))
      stop_input(call, sprintf("'%s' = %s needs the package %s: install it, or use %s",
                               arg, what, package, "a cluster of parallel::makeCluster()"))
  if (inherits(cl, "BiocParallelParam")) {
    needs("BiocParallel", "a BiocParallel back-end")
    return(cl)
  }
  if (inherits(cl, "tarnwick_future_plan")) return(cl)
  if (identical(cl, "future")) {
    needs("future.apply", "\"future\"")
    return(structure(list(), class = "tarnwick_future_plan"))
  }
  if (!inherits(cl, "cluster") || !length(cl)) {
    stop_input(call, sprintf(paste0(
      "'%s' must be a cluster made by parallel::makeCluster(), a BiocParallel back-end ",
      "(BPPARAM) or \"future\" for the current future::plan() (or NULL for ",
      "this R process), not %s"), arg,
      if (inherits(cl, "cluster")) "a cluster without workers" else describe_object(cl)))
  }
  cl
}

# The threads of a call: on this process the given number or the default,
# on each cluster worker the given number or 1.
call_threads <- function(threads, cl, call) {
  if (is.null(threads)) return(if (is.null(cl)) default_threads() else 1L)
  as_threads(threads, "threads", call = call)
}

show_progress <- function() {
  interactive() && !isFALSE(getOption("tarnwick.progress"))
}
