# Methods that let results be subset and tabulated like ordinary R objects.

#' @rdname independence_test
#' @param i indices or names of the tests to keep.
#' @export
`[.tarnwick_tests` <- function(x, i) {
  structure(unclass(x)[i], class = class(x))
}
