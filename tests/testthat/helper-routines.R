# Helpers for calling the compiled routines through .C and for comparing
# doubles by their bits.

# Bitwise equality, except that any NaN equals any NaN (C's 0/0 and R's NaN
# carry different sign bits).
same_bits <- function(a, b) {
  a <- unname(as.double(a)); b <- unname(as.double(b))
  if (length(a) != length(b)) return(FALSE)
  nan_a <- is.nan(a); nan_b <- is.nan(b)
  all(nan_a == nan_b) && identical(a[!nan_a], b[!nan_b], num.eq = FALSE)
}

expect_same_bits <- function(actual, expected) {
  ok <- same_bits(actual, expected)
  expect(ok, sprintf("bits differ:\n  actual:   %s\n  expected: %s",
                     paste(sprintf("%.17g", actual), collapse = " "),
                     paste(sprintf("%.17g", expected), collapse = " ")))
  invisible(actual)
}

# An n x p matrix (observations in rows) as the observation-major block.
block_of <- function(X) as.double(t(X))

call_aggregate <- function(routine, X) {
  .C(routine, block_of(X), as.integer(nrow(X)), as.integer(ncol(X)),
     out = 7.5, NAOK = TRUE, PACKAGE = "Tarnwick")$out
}

call_dcov_new <- function(x, y) {
  r <- .C("dCOV_new", as.double(x), as.double(y), length(x), dcov = 0, product = 0,
          NAOK = TRUE, PACKAGE = "Tarnwick")
  c(r$dcov, r$product)
}

call_mutual_m <- function(X, m, Y = X, start = c(0, 0, 0, 0, 0, 0, 0, 0)) {
  r <- .C("mutual_m", block_of(X), as.integer(m), block_of(Y), as.integer(nrow(X)),
          as.integer(ncol(X)), start[1], start[2], start[3], start[4], start[5],
          start[6], start[7], start[8], count = -3L, NAOK = TRUE, PACKAGE = "Tarnwick")
  c(unlist(r[6:13]), r$count)
}

# Plain R transcriptions of the coefficients: R's arithmetic rounds every
# operation to double, so these give the library's bits on small inputs.
r_pearson <- function(x, y) {
  n <- length(x); sx <- 0; sy <- 0
  for (i in seq_len(n)) { sx <- sx + x[i]; sy <- sy + y[i] }
  mx <- sx / n; my <- sy / n
  sxx <- 0; syy <- 0; sxy <- 0
  for (i in seq_len(n)) {
    dx <- x[i] - mx; dy <- y[i] - my
    sxy <- sxy + dx * dy; sxx <- sxx + dx * dx; syy <- syy + dy * dy
  }
  (sxy / sqrt(sxx)) / sqrt(syy)
}

r_spearman <- function(x, y) {
  n <- length(x); s <- 0
  for (i in seq_len(n)) { d <- x[i] - y[i]; s <- s + d * d }
  1 - ((6 * s) / n) / (n * n - 1)
}

r_kendall <- function(x, y) {
  n <- length(x); s <- 0
  for (i in seq_len(n)[-1]) for (j in seq_len(i - 1)) {
    p <- (x[i] - x[j]) * (y[i] - y[j])
    s <- if (!is.na(p) && p >= 0) s + 1 else s - 1
  }
  ((2 * s) / n) / (n - 1)
}

r_centred <- function(x) {
  n <- length(x)
  d <- sqrt(outer(x, x, "-")^2)
  m <- numeric(n); total <- 0
  for (i in seq_len(n)) {
    r <- 0
    for (j in seq_len(n)) r <- r + d[i, j]
    total <- total + r; m[i] <- r / (n - 2)
  }
  g <- total / ((n - 1) * (n - 2))
  a <- matrix(0, n, n)
  for (i in seq_len(n)) for (j in i:n) a[i, j] <- a[j, i] <- ((d[i, j] - m[i]) - m[j]) + g
  diag(a) <- 0
  a
}

r_dcov <- function(x, y) {
  n <- length(x); a <- r_centred(x); b <- r_centred(y)
  sab <- 0; saa <- 0; sbb <- 0
  for (k in seq_len(n)[-1]) for (l in seq_len(k - 1)) {
    sab <- sab + a[k, l] * b[k, l]; saa <- saa + a[k, l] * a[k, l]
    sbb <- sbb + b[k, l] * b[k, l]
  }
  D <- trunc(n * (n - 3)) %/% 2
  c(sab / D, (saa / D) * (sbb / D))
}

r_all_pairs <- function(X, statistic, reduce) {
  p <- ncol(X); running <- 0
  for (i in seq_len(p)[-1]) for (j in seq_len(i - 1)) {
    q <- statistic(X[, i], X[, j])^2
    running <- reduce(running, q)
  }
  running
}
r_sum <- function(running, q) running + q
r_max <- function(running, q) if (!is.na(q) && running <= q) q else running
