# Builds the pkgdown site of the package in the working directory into the
# folder given as the first argument, with the package as installed in the
# library that R_LIBS names.  Nothing is looked up on the network: pkgdown's
# check for a CRAN or Bioconductor page is turned off, and build-site.sh runs
# this script without a network where it can.
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 1L)
options(pkgdown.internet = FALSE)
pkgdown::build_site(".", override = list(destination = args[[1]]),
                    install = FALSE, new_process = FALSE, devel = FALSE,
                    preview = FALSE)
