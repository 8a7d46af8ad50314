# The cost of pair_tests(method = "dcor") without permutations, and of its
# per-column moments: the three-cumulant ones (distance_moments) and, where
# the installed package has them, the four-cumulant ones
# (distance_fourth_moments).  Run from the repository root against any
# installed version (R_LIBS), so that two builds compare on the same data:
#   Rscript bench/dcor_pair_tests.R [out.csv]
# pair_tests at n = 100, p = 2000 (about 2 million pairs) is the median of
# three runs on 4 threads; the moments at n = 100, p = 20000 run once.
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(Tarnwick))
options(tarnwick.progress = FALSE)
ns <- asNamespace("Tarnwick")
elapsed <- function(f) { gc(); unname(system.time(f())[["elapsed"]]) }

set.seed(20261225)
X <- matrix(rexp(100 * 2000), 100)
runs <- vapply(1:3, function(k) elapsed(function() pair_tests(X, "dcor", threads = 4L)), 0)
rows <- data.frame(step = "pair_tests(X, \"dcor\")", size = "n=100,p=2000", seconds = median(runs))
Y <- matrix(rexp(100 * 20000), 100)
moments <- NULL
rows <- rbind(rows, data.frame(step = "distance_moments", size = "n=100,p=20000",
                               seconds = elapsed(function() moments <<- ns$distance_moments(Y))))
if (exists("distance_fourth_moments", envir = ns))
  rows <- rbind(rows, data.frame(step = "distance_fourth_moments", size = "n=100,p=20000",
                                 seconds = elapsed(function() ns$distance_fourth_moments(Y, moments))))
rows$library <- dirname(find.package("Tarnwick"))
print(rows, row.names = FALSE)
if (length(args)) utils::write.csv(rows, args[[1L]], row.names = FALSE)
