# Runs the R-level tests against the installed package (R_LIBS points at it).
library(testthat)
library(Tarnwick)
test_dir("tests/testthat", stop_on_failure = TRUE, reporter = "summary")
