# Calls whose result or working memory grows with p^2 check the size first:
# p = 50000 columns make 1.25e9 pairs, 20 GB for a p x p matrix of doubles,
# which would otherwise run for minutes before R's allocation fails (or the
# system runs out of memory).  The limit is the memory the system says is
# available, or options(tarnwick.memory_limit) in bytes (Inf: no check).

# Bytes of memory available to this process, NA when unknown: MemAvailable of
# Linux's /proc/meminfo (what can be had without swapping).
available_memory <- function() {
  limit <- getOption("tarnwick.memory_limit")
  if (!is.null(limit)) {
    if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit < 0)
      stop("options(tarnwick.memory_limit) must be a single number of bytes >= 0 ",
           "(Inf for no limit), not ", describe_object(limit), call. = FALSE)
    return(limit)
  }
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 5L)),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (!length(line)) return(NA_real_)
  1024 * as.numeric(sub("^MemAvailable:\\s*([0-9]+).*$", "\\1", line))
}

bytes_phrase <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  k <- max(1L, min(length(units), floor(log(max(bytes, 1), 1000)) + 1L))
  if (k == 1L) sprintf("%.0f bytes", bytes) else sprintf("%.1f %s", bytes / 1000^(k - 1L), units[k])
}

# Refuses a call on p columns that needs about `bytes` (for `what`, the
# structure named in the message) when they exceed the memory available;
# `instead` says what to use instead.
check_pairs_memory <- function(p, bytes, what, instead, call) {
  available <- available_memory()
  if (is.na(available) || bytes <= available) return(invisible(NULL))
  stop_input(call, sprintf(paste(
    "'X' has %s columns, %s pairs: %s needs about %s, more than the %s of memory",
    "available; %s (options(tarnwick.memory_limit = Inf) lets the call try anyway)"),
    format(p, big.mark = ",", scientific = FALSE),
    format(scanned_pairs(p), big.mark = ",", scientific = FALSE),
    what, bytes_phrase(bytes), bytes_phrase(available), instead))
}

# A p x p matrix of doubles.
check_matrix_memory <- function(p, instead, call) {
  check_pairs_memory(p, 8 * as.double(p)^2,
                     sprintf("the %s x %s result", format(p, big.mark = ","),
                             format(p, big.mark = ",")), instead, call)
}
