# Timing and comparison helpers shared by the bench/peers_*.R scripts, which
# run from the repository root.  Each row: routine, size, our median time,
# the peer, its median time, and whether the values agree to 1e-12 relative.

median_ms <- function(expr_fn) {
  m <- bench::mark(expr_fn(), iterations = NULL, min_time = 1, check = FALSE,
                   filter_gc = FALSE, memory = FALSE)
  as.numeric(m$median) * 1e3
}

agree <- function(a, b) if (abs(a - b) <= 1e-12 * max(abs(a), abs(b))) "1e-12" else "DIFFER"

peer_rows <- new.env()
peer_rows$rows <- list()

add <- function(routine, size, ours_fn, other, other_fn) {
  ours <- ours_fn(); theirs <- other_fn()
  peer_rows$rows[[length(peer_rows$rows) + 1]] <- data.frame(
    routine = routine, size = size, ours_ms = median_ms(ours_fn), other = other,
    other_ms = median_ms(other_fn), agree = agree(ours, theirs))
}

# A row measured by the caller (times in ms), for calls timed once.
row <- function(routine, size, ours_ms, other, other_ms, agree) {
  peer_rows$rows[[length(peer_rows$rows) + 1]] <- data.frame(
    routine = routine, size = size, ours_ms = ours_ms, other = other, other_ms = other_ms,
    agree = agree)
}

# One run of f: its elapsed ms (after a collection) and its value.
elapsed_ms <- function(f) {
  gc(verbose = FALSE)
  t <- system.time(value <- f())[["elapsed"]] * 1e3
  list(ms = t, value = value)
}

same_bits <- function(a, b) if (identical(a, b)) "bits" else "DIFFER"

write_peer_rows <- function(out_file)
  write.csv(do.call(rbind, peer_rows$rows), out_file, row.names = FALSE)
