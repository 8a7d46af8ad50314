# Draws the site's logo, man/figures/logo.png (a small heat map of a
# distance-correlation matrix with two dependent blocks, under the name), and
# its favicons in pkgdown/favicon/ (the heat map alone), so that pkgdown needs
# no online favicon service.  Run from the package root:
#   Rscript tools/site/logo.R
p <- 8
block <- c(1, 1, 1, 2, 2, 3, 4, 5)
m <- outer(block, block, function(a, b) ifelse(a == b & a <= 2, 0.75, 0.08))
m[5, 6] <- m[6, 5] <- 0.45
diag(m) <- 1
pal <- colorRampPalette(c("#f7fbff", "#6baed6", "#08306b"))(64)

draw <- function(file, width, height, name) {
  png(file, width = width, height = height, bg = "transparent", res = 96)
  par(mar = c(0, 0, 0, 0))
  plot.new()
  top <- if (name) 1.12 else 0.96
  plot.window(c(0, 1), c(0, top + if (name) 0.04 else 0.04))
  cells <- (0:p) / p * 0.92 + 0.04
  border <- if (width >= 60) 1.5 else 0.3
  for (i in seq_len(p)) for (j in seq_len(p)) {
    rect(cells[j], top - cells[i + 1], cells[j + 1], top - cells[i],
         col = pal[1 + round(63 * m[i, j])], border = "white", lwd = border)
  }
  if (name) text(0.5, 0.07, "Tarnwick", cex = 1.7, font = 2, col = "#08306b")
  invisible(dev.off())
}

draw("man/figures/logo.png", 240, 278, name = TRUE)
dir.create("pkgdown/favicon", showWarnings = FALSE, recursive = TRUE)
for (size in c(16, 32)) {
  draw(sprintf("pkgdown/favicon/favicon-%dx%d.png", size, size), size, size, name = FALSE)
}
draw("pkgdown/favicon/apple-touch-icon.png", 180, 180, name = FALSE)
for (size in c(120, 76, 60)) {
  draw(sprintf("pkgdown/favicon/apple-touch-icon-%dx%d.png", size, size), size, size, name = FALSE)
}
