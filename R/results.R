# Methods that let results be subset and tabulated like ordinary R objects.

#' @rdname independence_test
#' @param i indices or names of the tests to keep.
#' @export
`[.tarnwick_tests` <- function(x, i) {
  kept <- unclass(x)[i]
  if (anyNA(names(kept))) {
    stop(simpleError(sprintf("'i' selects no test at %s; the tests are %s",
                             if (is.character(i)) sprintf("\"%s\"", i[!i %in% names(x)][1L])
                             else sprintf("position %s", format(i[which(is.na(names(kept)))[1L]])),
                             list_phrase(sprintf("\"%s\"", names(x)), "and")), sys.call()))
  }
  structure(kept, class = class(x))
}
