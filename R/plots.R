# Plots of the results, in base graphics (igraph draws the network when it
# is installed).

#' A heat map of a dependence matrix, its diagonal masked
#'
#' Draws a \eqn{p \times p}{p x p} matrix from \code{\link{cor_matrix}},
#' \code{\link{dcor_matrix}} or \code{\link{dcov_matrix}} as an image with
#' the diagonal left blank: the diagonal (1 for the coefficients and
#' distance correlations) would otherwise set the colour scale and wash out
#' the pairs.  The colours span the off-diagonal entries: symmetric about 0
#' on a diverging palette when some entry is negative by more than rounding
#' (the correlations), a sequential palette from 0 otherwise.  With
#' \code{order = "cluster"} the variables are ordered by average-linkage
#' clustering on \eqn{1 - |M|}, which brings dependent groups together.
#'
#' @param M a square numeric matrix (its row names label the axes).
#' @param order \code{"cluster"} (the default) or \code{"none"} (the
#'   columns as they stand).
#' @param labels whether to write the variables' names on the axes; by
#'   default when there are at most 60.
#' @param col the colours; by default \code{hcl.colors(64, "Blue-Red 3")}
#'   for signed entries and \code{hcl.colors(64, "Blues 3", rev = TRUE)}
#'   otherwise.
#' @param main the title.
#' @param legend whether to draw the colour scale beside the image.
#' @param ... passed to \code{\link{image}}.
#' @return The order of the variables drawn, invisibly.
#' @seealso \code{\link{plot.tarnwick_pairs}} for the pairs declared
#'   dependent as a network.
#' @examples
#' D <- dcor_matrix(mtcars)
#' plot_matrix(D, main = "Distance correlation, mtcars")
#' plot_matrix(cor_matrix(mtcars, "spearman"), order = "none")
#' @export
plot_matrix <- function(M, order = c("cluster", "none"), labels = NULL, col = NULL,
                        main = NULL, legend = TRUE, ...) {
  call <- sys.call()
  if (!is.matrix(M) || !is.numeric(M) || nrow(M) != ncol(M) || !nrow(M))
    stop_input(call, sprintf("'M' must be a square numeric matrix, not %s", describe_object(M)))
  order <- match_choice(order, c("cluster", "none"), "order", call)
  p <- nrow(M)
  names <- if (!is.null(rownames(M))) rownames(M) else as.character(seq_len(p))
  shown <- if (order == "cluster" && p > 2L) {
    distance <- 1 - abs(M)
    distance[!is.finite(distance)] <- 1
    distance <- (distance + t(distance)) / 2
    stats::hclust(stats::as.dist(distance), method = "average")$order
  } else seq_len(p)
  A <- M[shown, shown, drop = FALSE]
  diag(A) <- NA
  off <- A[is.finite(A)]
  range <- if (length(off)) range(off) else c(0, 1)
  signed <- range[1L] < -1e-8 * max(1, abs(range))
  limits <- if (signed) c(-1, 1) * max(abs(range)) else c(0, max(range[2L], 1e-300))
  if (is.null(col)) col <- if (signed) grDevices::hcl.colors(64L, "Blue-Red 3")
                          else grDevices::hcl.colors(64L, "Blues 3", rev = TRUE)
  if (is.null(labels)) labels <- p <= 60L
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  if (legend) graphics::layout(matrix(1:2, 1L), widths = c(6, 1))
  margin <- if (labels) 0.5 + 0.45 * max(nchar(names)) else 1
  graphics::par(mar = c(margin, margin, if (is.null(main)) 1 else 3, 1))
  # image() puts row 1 at the bottom; flip so that the matrix reads as printed.
  graphics::image(seq_len(p), seq_len(p), pmin(pmax(A, limits[1L]), limits[2L])[, p:1, drop = FALSE],
                  zlim = limits, col = col, axes = FALSE, xlab = "", ylab = "", main = main, ...)
  if (labels) {
    graphics::axis(1, seq_len(p), names[shown], las = 2, cex.axis = 0.7, tick = FALSE, line = -0.6)
    graphics::axis(2, seq_len(p), rev(names[shown]), las = 2, cex.axis = 0.7, tick = FALSE,
                   line = -0.6)
  }
  graphics::box()
  if (legend) {
    graphics::par(mar = c(margin, 0.5, if (is.null(main)) 1 else 3, 3))
    levels <- seq(limits[1L], limits[2L], length.out = length(col) + 1L)
    graphics::image(1, (levels[-1L] + levels[-length(levels)]) / 2,
                    matrix((levels[-1L] + levels[-length(levels)]) / 2, 1L),
                    col = col, axes = FALSE, xlab = "", ylab = "")
    graphics::axis(4, las = 1, cex.axis = 0.7)
    graphics::box()
  }
  invisible(shown)
}

#' Plots of tests and of pair tables
#'
#' \code{plot} of a result of \code{\link{independence_test}} draws one
#' panel per test: the observed statistic (red line) against its null law.
#' For the sums that is the law of \eqn{Z} the p-value comes from, the
#' shifted gamma law with the statistic's exact null skewness (the standard
#' normal where that is not computed); for the maxima the limit law
#' of \eqn{T}, \eqn{P(T \le t) = \exp(-e^{-t/2} / \sqrt{8\pi})}{P(T <= t) =
#' exp(-exp(-t/2) / sqrt(8 pi))} (Cai and Jiang, 2011); with permutations,
#' the histogram of the permuted statistics, which is the null law the
#' p-value counts in.  Each panel's title gives the p-value.
#'
#' \code{plot} of a result of \code{\link{pair_tests}} draws the pairs
#' declared dependent (\code{p.adjusted < level}) as a network: one node per
#' variable in such a pair, one edge per pair, wider and darker for a larger
#' coefficient (blue for a positive correlation, red for a negative one).
#' It uses \pkg{igraph} (a force-directed layout) when that package is
#' installed, and base graphics with the nodes on a circle otherwise.
#'
#' @param x a result of \code{\link{independence_test}} or
#'   \code{\link{pair_tests}}.
#' @param level for a pair table: the false discovery rate below which a
#'   pair's adjusted p-value makes it an edge.
#' @param engine for a pair table: \code{"auto"} (igraph if installed),
#'   \code{"igraph"} or \code{"base"}.
#' @param main the title (one per panel for tests).
#' @param ... passed to \code{\link{plot}} (base graphics) or to
#'   \code{igraph::plot.igraph}.
#' @return For tests, \code{x} invisibly; for a pair table, the edges drawn
#'   (the rows of \code{x} declared dependent), invisibly, or the igraph
#'   graph when igraph drew it.
#' @references
#' Cai, T. T. and Jiang, T. (2011). Limiting laws of coherence of random
#' matrices with applications to testing covariance structure and
#' construction of compressed sensing matrices. \emph{The Annals of
#' Statistics}, 39(3), 1496--1525.
#' @seealso \code{\link{plot_matrix}} for a heat map of a matrix;
#'   \code{\link{summaries}}.
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(60 * 10), 60, 10, dimnames = list(NULL, paste0("g", 1:10)))
#' X[, 2] <- X[, 1] + X[, 2]
#' X[, 3] <- X[, 2] - X[, 3]
#' X[, 5] <- X[, 4]^2 + 0.5 * X[, 5]
#' plot(independence_test(X))
#' plot(independence_test(X, statistics = c("pearson_sum", "spearman_max"),
#'                        permutations = 99))
#' plot(pair_tests(X, "dcor"))
#' plot(pair_tests(X, "pearson"), engine = "base")
#' @name plots
NULL

#' @rdname plots
#' @export
plot.tarnwick_tests <- function(x, main = NULL, ...) {
  tests <- unclass(x)
  tests <- tests[names(tests) != "combined"]
  if (!length(tests)) return(invisible(x))
  k <- length(tests)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  columns <- min(k, if (k <= 4L) 2L else 3L)
  graphics::par(mfrow = c(ceiling(k / columns), columns), mar = c(4, 4, 2.5, 1))
  for (name in names(tests)) {
    test <- tests[[name]]
    observed <- unname(test$statistic)
    label <- names(test$statistic)
    title <- if (is.null(main)) sprintf("%s: p = %s", name, format.pval(test$p.value, digits = 2L))
             else main
    null <- test$null.statistic
    if (!is.null(null)) {
      null <- null[is.finite(null)]
      span <- range(c(null, if (is.finite(observed)) observed))
      breaks <- seq(span[1L], span[2L] + 1e-9 * max(1, abs(span[2L])), length.out = 31L)
      graphics::hist(null, breaks = breaks, freq = FALSE, col = "grey85", border = "white",
                     main = title, xlab = sprintf("%s, permutations", label), ...)
    } else {
      maximum <- label == "T" && unname(test$parameter[["N"]]) >= 2
      skew <- test$null.skewness
      skewed <- !is.null(skew) && is.finite(skew) && skew >= 1e-6
      density <- if (maximum) function(t) {
        f <- exp(-t / 2) / sqrt(8 * pi)
        exp(-f) * f / 2
      } else if (label == "T") function(t) stats::dchisq(t, 1)
      else if (skewed) function(z) {
        shape <- 4 / skew^2
        sqrt(shape) * stats::dgamma(shape + z * sqrt(shape), shape)
      } else stats::dnorm
      support <- if (maximum) c(-6, 14) else if (label == "T") c(0.01, 10) else c(-4, 4)
      span <- range(c(support, if (is.finite(observed)) observed))
      graphics::curve(density(x), from = span[1L], to = span[2L], n = 301L, main = title,
                      xlab = sprintf("%s (%s)", label, if (skewed) "gamma law" else "limit law"),
                      ylab = "Density", ...)
    }
    if (is.finite(observed)) graphics::abline(v = observed, col = "red", lwd = 2)
  }
  invisible(x)
}

#' @rdname plots
#' @export
plot.tarnwick_pairs <- function(x, level = 0.05, engine = c("auto", "igraph", "base"),
                                main = NULL, ...) {
  call <- sys.call()
  level <- as_level(level, call)
  # The discoveries of pair_tests(alpha =) hold no pair above alpha.
  if (!is.null(attr(x, "alpha"))) level <- min(level, attr(x, "alpha"))
  engine <- match_choice(engine, c("auto", "igraph", "base"), "engine", call)
  if (engine == "auto")
    engine <- if (requireNamespace("igraph", quietly = TRUE)) "igraph" else "base"
  if (engine == "igraph" && !requireNamespace("igraph", quietly = TRUE))
    stop_input(call, "engine = \"igraph\" needs the igraph package; use engine = \"base\"")
  # top_pairs' table (no p.adjusted): every pair it holds.
  edges <- as.data.frame(x)[if (is.null(x$p.adjusted)) TRUE else x$p.adjusted < level, ,
                            drop = FALSE]
  from <- if (!is.null(edges$var_i)) edges$var_i else as.character(edges$i)
  to <- if (!is.null(edges$var_j)) edges$var_j else as.character(edges$j)
  if (is.null(main))
    main <- sprintf("%s: %s with p.adjusted < %s", pair_method_label(attr(x, "method")),
                    count_of(nrow(edges), "pair"), format(level))
  strength <- if (nrow(edges)) abs(edges$estimate) / max(abs(edges$estimate), 1e-300) else numeric()
  colour <- grDevices::rgb(ifelse(edges$estimate < 0, 0.75, 0.1), 0.25,
                           ifelse(edges$estimate < 0, 0.15, 0.7), 0.35 + 0.6 * strength)
  if (!nrow(edges)) {
    graphics::plot.new()
    graphics::title(main)
    graphics::text(0.5, 0.5, "no pair declared dependent")
    return(invisible(edges))
  }
  nodes <- unique(c(from, to))
  if (engine == "igraph") {
    graph <- igraph::graph_from_data_frame(data.frame(from = from, to = to), directed = FALSE,
                                           vertices = data.frame(name = nodes))
    igraph::plot.igraph(graph, layout = igraph::layout_with_fr(graph),
                        edge.width = 1 + 4 * strength, edge.color = colour,
                        vertex.color = "#9ecae1", vertex.frame.color = "#3182bd",
                        vertex.label.color = "black", vertex.label.cex = 0.8,
                        vertex.size = 18, main = main, ...)
    return(invisible(graph))
  }
  angle <- 2 * pi * seq_along(nodes) / length(nodes)
  at <- cbind(cos(angle), sin(angle))
  rownames(at) <- nodes
  old <- graphics::par(mar = c(1, 1, 3, 1))
  on.exit(graphics::par(old))
  graphics::plot(at, type = "n", axes = FALSE, xlab = "", ylab = "", asp = 1,
                 xlim = c(-1.25, 1.25), ylim = c(-1.25, 1.25), main = main, ...)
  graphics::segments(at[from, 1L], at[from, 2L], at[to, 1L], at[to, 2L], col = colour,
                     lwd = 1 + 4 * strength)
  graphics::points(at, pch = 21, bg = "#9ecae1", col = "#3182bd", cex = 3.4)
  graphics::text(at, nodes, cex = 0.7)
  invisible(edges)
}
