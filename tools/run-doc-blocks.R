# Runs the code blocks of the documents as a reader would paste them.
#
#   Rscript tools/run-doc-blocks.R FILE...
#   Rscript tools/run-doc-blocks.R --selftest
#
# For each Markdown file, in a fresh R process of its own: its ```r blocks, in
# order, in one environment, each top-level value printed as the console
# would print it; any error or warning fails the file.  The R chunks of an
# R Markdown file (```{r ...}) are left to its own build (R CMD check builds
# the vignettes).  In every file, each `make TARGET` that a ```sh block or an
# inline code span names must be a target of the Makefile.  A block that
# cannot run here (remote hosts, hours of work) is marked by the line
# <!-- not run: the reason --> just above its fence.
#
# Run from the package root, with R_LIBS pointing at the installed package.

fence_language <- function(line) {
  tag <- sub("^\\s*```+\\s*", "", line)
  tag <- tolower(sub("[^A-Za-z].*$", "", tag))
  if (grepl("^\\s*```+\\s*\\{", line)) return("chunk")
  if (tag %in% c("r")) return("r")
  if (tag %in% c("sh", "bash", "shell", "console")) return("sh")
  if (nzchar(tag)) tag else "plain"
}

# The fenced blocks of a file: language, first line, code, and whether the
# line above the fence marks it not to be run.
code_blocks <- function(lines) {
  blocks <- list()
  open <- 0L
  for (k in seq_along(lines)) {
    if (!grepl("^\\s*```", lines[k])) next
    if (open == 0L) {
      open <- k
    } else {
      above <- lines[seq_len(open - 1L)]
      above <- above[nzchar(trimws(above))]
      marker <- length(above) && grepl("^\\s*<!--\\s*not run\\b.*-->\\s*$",
                                       above[length(above)])
      body <- if (k > open + 1L) lines[(open + 1L):(k - 1L)] else character()
      indent <- sub("```.*$", "", lines[open])
      blocks[[length(blocks) + 1L]] <- list(
        language = fence_language(lines[open]), line = open,
        code = sub(paste0("^", indent), "", body), not_run = marker)
      open <- 0L
    }
  }
  if (open) stop(sprintf("line %d: a code fence that is never closed", open))
  blocks
}

# The targets the Makefile defines, from make's own database.
make_targets <- function() {
  db <- suppressWarnings(system2("make", c("-pRrq", "-f", "Makefile", ":"),
                                 stdout = TRUE, stderr = FALSE))
  rule <- grepl("^[^#%\t=: ][^=:]*:([^=]|$)", db)
  not_target <- c(FALSE, db[-length(db)] == "# Not a target:")
  names <- sub(":.*$", "", db[rule & !not_target])
  unique(unlist(strsplit(names, "\\s+")))
}

# The targets named by `make ...` commands in some shell text (a console's
# "$ " prompt allowed): options, their numbers and VAR=value assignments are
# skipped, and so is a make run on another Makefile (-C, -f).
make_commands <- function(text) {
  text <- sub("^\\s*\\$\\s+", "", sub("(^|\\s)#.*$", "", text))
  commands <- trimws(unlist(strsplit(text, "&&|\\|\\||;|\\|")))
  targets <- character()
  for (command in commands) {
    words <- strsplit(command, "\\s+")[[1L]]
    words <- words[nzchar(words)]
    while (length(words) && grepl("^[A-Za-z_][A-Za-z0-9_]*=", words[1L])) words <- words[-1L]
    if (!length(words) || words[1L] != "make") next
    words <- words[-1L]
    if (any(words %in% c("-C", "-f") | grepl("^-[Cf].", words))) next
    words <- words[!grepl("^-|=|^[0-9]+$", words)]
    targets <- c(targets, if (length(words)) words else "all")
  }
  targets
}

# Inline code spans, which may run over a line break but not past a paragraph.
inline_spans <- function(lines) {
  paragraph <- cumsum(!nzchar(trimws(lines)))
  text <- vapply(split(lines, paragraph), paste, "", collapse = " ")
  spans <- unlist(regmatches(text, gregexpr("`[^`]+`", text)))
  gsub("`", "", spans)
}

# One file's R blocks in order, in one environment, as pasted at the console.
run_r_blocks <- function(file, blocks) {
  env <- new.env(parent = globalenv())
  for (block in blocks) {
    where <- sprintf("%s, block at line %d", file, block$line)
    exprs <- tryCatch(parse(text = block$code, keep.source = FALSE),
                      error = function(e) stop(sprintf("%s: does not parse: %s", where,
                                                       conditionMessage(e)), call. = FALSE))
    for (expr in exprs) {
      withCallingHandlers(
        {
          result <- withVisible(eval(expr, env))
          # print() called from within env, so that methods the blocks define
          # dispatch as at the console
          if (result$visible) {
            shown <- new.env(parent = env)
            shown$.value <- result$value
            utils::capture.output(eval(quote(print(.value)), shown))
          }
        },
        warning = function(w) stop(sprintf("%s: warning in %s: %s", where,
                                           deparse1(expr), conditionMessage(w)),
                                   call. = FALSE),
        error = function(e) stop(sprintf("%s: error in %s: %s", where, deparse1(expr),
                                         conditionMessage(e)), call. = FALSE))
    }
  }
}

check_file <- function(file, targets) {
  lines <- readLines(file, warn = FALSE)
  blocks <- code_blocks(lines)
  outside <- lines
  for (block in blocks) outside[block$line + seq_len(length(block$code) + 2L) - 1L] <- ""
  named <- c(unlist(lapply(Filter(function(b) b$language == "sh", blocks),
                           function(b) make_commands(b$code))),
             make_commands(grep("^make\\s", inline_spans(outside), value = TRUE)))
  unknown <- setdiff(named, targets)
  if (length(unknown))
    stop(sprintf("%s names %s, not a target of the Makefile", file,
                 paste0("make ", unknown, collapse = ", ")), call. = FALSE)
  r_blocks <- Filter(function(b) b$language == "r" && !b$not_run, blocks)
  if (length(r_blocks)) {
    wd <- tempfile("doc-blocks-")
    dir.create(wd)
    old <- setwd(wd)
    on.exit({ setwd(old); unlink(wd, recursive = TRUE) })
    run_r_blocks(file, r_blocks)
  }
  cat(sprintf("%s: %d R block%s run, %d not run; make targets named: %s\n", file,
              length(r_blocks), if (length(r_blocks) == 1L) "" else "s",
              sum(vapply(blocks, function(b) b$language == "r" && b$not_run, FALSE)),
              if (length(named)) paste(unique(named), collapse = ", ") else "none"))
}

# The checker on small documents with one fault each (and on the faults it
# must let through): each case's files are run together, as one call.
selftest <- function(script) {
  fence <- "```"
  r <- function(...) c(paste0(fence, "r"), ..., fence)
  sh <- function(...) c(paste0(fence, "sh"), ..., fence)
  cases <- list(
    list("blocks run in order in one environment", TRUE,
         list(c(r("x <- 2"), "text", r("stopifnot(x == 2)")))),
    list("a warning fails", FALSE, list(r("as.integer(\"a\")"))),
    list("an error fails", FALSE, list(r("stop(\"drifted\")"))),
    list("a value is printed as at the console", FALSE,
         list(r("print.broken <- function(x, ...) stop(\"cannot print\")",
                "structure(1, class = \"broken\")"))),
    list("a block marked not run is skipped", TRUE,
         list(c("<!-- not run: needs remote hosts -->", "", r("stop(\"remote\")")))),
    list("each file starts afresh", FALSE, list(r("y <- 1"), r("stopifnot(y == 1)"))),
    list("known make targets pass", TRUE,
         list(c(sh("make JOBS=4 test  # all of it", "make demo && make -j 2 check",
                   "$ make bench"),
                "and `make test-ports` in prose"))),
    list("an unknown make target in a shell block fails", FALSE,
         list(sh("make test-everything"))),
    list("an unknown make target in prose fails", FALSE,
         list(c("run `make", "tset` first"))),
    list("an R Markdown chunk is left to its build", TRUE,
         list(c(paste0(fence, "{r}"), "stop(\"not here\")", fence))))
  dir <- tempfile("doc-blocks-selftest-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  rscript <- file.path(R.home("bin"), "Rscript")
  wrong <- character()
  for (k in seq_along(cases)) {
    files <- file.path(dir, sprintf("case%02d-%d.md", k, seq_along(cases[[k]][[3L]])))
    for (f in seq_along(files)) writeLines(cases[[k]][[3L]][[f]], files[f])
    status <- suppressWarnings(system2(rscript, c(shQuote(script), shQuote(files)),
                                       stdout = FALSE, stderr = FALSE))
    if ((status == 0L) != cases[[k]][[2L]])
      wrong <- c(wrong, sprintf("%s: exit status %d", cases[[k]][[1L]], status))
  }
  if (length(wrong)) {
    message(paste(c("The code-block checker is wrong:", wrong), collapse = "\n  "))
    quit(status = 1L)
  }
  cat(sprintf("run-doc-blocks self-test: %d cases as expected\n", length(cases)))
}

args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
if (identical(args, "--selftest")) {
  selftest(script)
} else if (length(args) >= 2L && args[1L] == "--one") {
  options(warn = 1)
  check_file(args[2L], strsplit(Sys.getenv("DOC_BLOCKS_TARGETS"), " ")[[1L]])
} else {
  if (!length(args)) stop("usage: Rscript tools/run-doc-blocks.R FILE...")
  missing <- args[!file.exists(args)]
  if (length(missing)) stop(sprintf("no file %s", paste(missing, collapse = ", ")))
  Sys.setenv(DOC_BLOCKS_TARGETS = paste(make_targets(), collapse = " "))
  rscript <- file.path(R.home("bin"), "Rscript")
  failed <- character()
  for (file in args) {
    status <- system2(rscript, c(shQuote(script), "--one", shQuote(file)))
    if (status != 0L) failed <- c(failed, file)
  }
  if (length(failed)) {
    message(sprintf("Code blocks that do not run as printed: %s",
                    paste(failed, collapse = ", ")))
    quit(status = 1L)
  }
}
