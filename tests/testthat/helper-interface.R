# Runs a table of calls that must fail.  Each case: the quoted call, then
# optionally the name of the function the error must be attributed to (by
# default the called function), then a pattern the message must match.
expect_input_errors <- function(cases) {
  for (case in cases) {
    label <- paste(deparse(case[[1]]), collapse = " ")
    err <- tryCatch(eval(case[[1]], parent.frame()), error = function(e) e)
    expect(inherits(err, "error"), paste("no error from", label))
    if (!inherits(err, "error")) next
    function_name <- if (length(case) == 3L) case[[2]] else deparse(case[[1]][[1]])
    expect_match(conditionMessage(err), case[[length(case)]], info = label)
    expect_identical(deparse(err$call[[1]]), function_name, info = label)
  }
}
