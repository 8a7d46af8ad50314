# Prints one table from the native benchmarks (library against the
# straightforward form) and the peer comparisons written by bench/peers_*.R.
#   Rscript bench/report.R [--markdown] <native.json> <peers.csv> ...
# --markdown prints the table as the README gives it.
# A peers CSV has the columns routine,size,ours_ms,other,other_ms,agree
# (agree: "bits", "1e-12" when the values agree to 1e-12 relative, or "DIFFER").
args <- commandArgs(trailingOnly = TRUE)
markdown <- "--markdown" %in% args
args <- setdiff(args, "--markdown")
options(width = 200)
suppressMessages(library(jsonlite))
native <- fromJSON(args[1])$benchmarks
native <- native[native$aggregate_name == "median", ]
# Names are routine/size/impl, then Google Benchmark's own settings.
parts <- t(vapply(strsplit(native$name, "/", fixed = TRUE), function(x) x[1:3], character(3)))
native <- data.frame(routine = parts[, 1], size = parts[, 2], impl = parts[, 3],
                     ms = native$real_time, same = native$same_bits)
lib <- native[native$impl == "library", ]
ora <- native[native$impl == "oracle", ]
both <- merge(lib, ora, by = c("routine", "size"), suffixes = c("", ".other"))
rows <- data.frame(routine = both$routine, size = both$size, ours_ms = both$ms,
                   other = "straightforward", other_ms = both$ms.other,
                   agree = ifelse(both$same == 1, "bits", "DIFFER"))
for (f in args[-1]) if (file.exists(f)) rows <- rbind(rows, read.csv(f))
rows$ratio <- rows$other_ms / rows$ours_ms
rows <- rows[order(rows$routine, rows$other), ]
fmt <- function(x) trimws(formatC(x, digits = 4, format = "g"))
out <- data.frame(routine = rows$routine, size = rows$size, ours_ms = fmt(rows$ours_ms),
                  against = rows$other, their_ms = fmt(rows$other_ms),
                  ratio = sprintf("%.1fx", rows$ratio), agree = rows$agree)
if (markdown) {
  out$routine <- sprintf("`%s`", out$routine)
  cat("| routine | size | ours (ms) | against | theirs (ms) | ratio | agree |\n",
      "|---|---|---|---|---|---|---|\n", sep = "")
  cat(sprintf("| %s |\n", do.call(paste, c(unname(as.list(out)), sep = " | "))), sep = "")
} else {
  print(out, row.names = FALSE, right = FALSE)
}
