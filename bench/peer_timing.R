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

write_peer_rows <- function(out_file)
  write.csv(do.call(rbind, peer_rows$rows), out_file, row.names = FALSE)
