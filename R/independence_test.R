#' Tests of mutual and banded independence among the variables of a sample
#'
#' Tests whether the \eqn{p} variables (columns) of \code{X} are independent,
#' all of them (\code{m = 1}) or those whose column indices lie at least
#' \code{m} apart (\code{m > 1}: independence beyond a band of width
#' \code{m - 1}, as when each variable may depend on its \code{m - 1}
#' neighbours on either side). One \code{\link{banded_scan}} over the
#' \eqn{N} pairs of columns \eqn{(i, j)} with \eqn{i - j \ge m}{i - j >= m} yields the
#' statistics of seven sum- and max-type tests, each with a one-sided p-value
#' (dependence makes every statistic large): from finite-sample null laws by
#' default, or from \code{permutations} of the columns.
#'
#' @section Statistics and their null laws:
#' Write \eqn{n} for the number of observations and \eqn{N} for the number of
#' pairs scanned, \eqn{N = (p - m)(p - m + 1)/2}. Under mutual independence
#' (columns independent, the rows of each exchangeable) the null law of each
#' coefficient is its law under independent uniform permutations of the
#' columns given their values; the moments below are exact for that law.
#' \describe{
#' \item{\code{dcov_sum}}{The sum \eqn{S} of the unbiased squared distance
#'   covariances of the scanned pairs (Szekely and Rizzo, 2014), over its
#'   exact null standard deviation: for independent columns the permutation
#'   variance of one pair's estimate is
#'   \eqn{2\,\mathrm{dVar}^2(X_i)\,\mathrm{dVar}^2(X_j) / (n(n-3))}{2 dVar^2(X_i)
#'   dVar^2(X_j) / (n(n-3))}
#'   (the U-centred matrices span a space of dimension \eqn{n(n-3)/2}), and
#'   distinct pairs are uncorrelated, so
#'   \eqn{Z = S / \sqrt{\sum_{(i,j)} 2\,\mathrm{dVar}^2(X_i)\mathrm{dVar}^2(X_j) / (n(n-3))}}{Z =
#'   S / sqrt(sum over the pairs (i, j) of 2 dVar^2(X_i) dVar^2(X_j) / (n(n-3)))},
#'   referred to a shifted gamma law with the exact permutation third
#'   cumulant: the sum of the pairs' own, each a bilinear form in
#'   \eqn{\sum_{kl} A_{kl}^3}{sum A_kl^3} and \eqn{\mathrm{tr}(A^3)}{tr(A^3)}
#'   of the two columns' U-centred distance matrices \eqn{A} (see
#'   \code{\link{pair_tests}}; left out when
#'   \eqn{n^2 p > 2 \cdot 10^8}{n^2 p > 2e8}, where \eqn{N} is large
#'   unless \eqn{n} exceeds several thousand), and six times the sum over
#'   the triangles of pairs \eqn{(i,j), (i,k), (j,k)} of
#'   \eqn{E[\widehat{\mathrm{dCov}}^2_{ij}\widehat{\mathrm{dCov}}^2_{ik}\widehat{\mathrm{dCov}}^2_{jk}]
#'   = \mathrm{dVar}^2_i\mathrm{dVar}^2_j\mathrm{dVar}^2_k / D^2}{E[dCov_ij dCov_ik dCov_jk]
#'   = dVar_i dVar_j dVar_k / D^2}, \eqn{D = n(n-3)/2} (each column's
#'   permuted U-centred matrix is isotropic in that space), which gives the
#'   sum a skewness of about \eqn{2.83/\sqrt{D}}{2.83 / sqrt(D)} whatever
#'   \eqn{p} (0.48 at \eqn{n = 10}); the normal limit of Yao, Zhang and
#'   Shao (2018) as \eqn{n} grows. With
#'   \eqn{m > 1} the pairs \eqn{(i, j)} and \eqn{(i + a, j + b)},
#'   \eqn{|a|, |b| < m}, share dependent neighbours, and their covariance is
#'   added in the same form with the neighbours' distance covariances
#'   \eqn{\widehat{\mathrm{dCov}}^2(X_i, X_{i+a})\,\widehat{\mathrm{dCov}}^2(X_j, X_{j+b})}{dCov^2(X_i,
#'   X_(i+a)) dCov^2(X_j, X_(j+b))}.
#'   The scan's variance term \eqn{V} is not used: every row of a U-centred
#'   matrix sums to zero, so \eqn{V K} underestimates
#'   \eqn{\mathrm{Var}(S D)}{Var(S D)} by the factor \eqn{(n-1)/(n-3)}
#'   (\eqn{K = n(n-1)/2} observation pairs, \eqn{D = n(n-3)/2}), and it is
#'   correlated with \eqn{S}.}
#' \item{\code{pearson_sum}, \code{spearman_sum}, \code{kendall_sum}}{The sums
#'   of the squared Pearson correlations, of the squared Spearman coefficients
#'   (the correlations of the mid-ranks) and of the squared Kendall
#'   coefficients (tau-b). Under the null the squares of distinct pairs are
#'   uncorrelated, so the mean and variance of a sum are the sums of the pairs'
#'   exact moments. For Pearson's and Spearman's coefficients these are the
#'   permutation moments of a linear statistic \eqn{\sum_k a_k b_{\pi(k)}}{sum over k of a_k b_pi(k)},
#'   exact polynomials in the power sums of the two columns' standardised
#'   values or mid-ranks (Pitman, 1937): \eqn{E r^2 = 1/(n-1)} whatever the
#'   law of the data, while \eqn{E r^4} depends on the columns' kurtosis (for
#'   normal data it is Schott's (2005) \eqn{3/((n-1)(n+1))}, and heavier tails
#'   make it larger). For Kendall's tau the moments are those of the
#'   inversion count (cumulants \eqn{B_r (j^r - 1)/r} summed over
#'   \eqn{j = 1, \dots, n}); with ties its variance is Kendall's (1970)
#'   tie-corrected variance of the score over the tau-b denominator. The
#'   third cumulant adds to the pairs' own the triangles of pairs
#'   \eqn{(i,j), (i,k), (j,k)}, and the p-value is the upper tail of a shifted
#'   gamma law matched to the three cumulants (a Pearson type III law, which
#'   becomes the normal limit of Schott, 2005, and Leung and Drton, 2018, as
#'   \eqn{N} grows). The statistic shown is \eqn{Z = (\sum - E) / \mathrm{sd}}{Z = (sum - E) / sd}.
#'   With \eqn{m > 1}, pairs \eqn{(i, j)} and \eqn{(i + a, j + b)} are
#'   correlated through the dependent neighbours, and the variance gains the
#'   plug-in term \eqn{2\sigma^4 \sum (\hat r_{i,i+a} \hat r_{j,j+b})^2}{2
#'   sigma^4 sum((r_(i,i+a) r_(j,j+b))^2)}
#'   over those pairs, with \eqn{\sigma^2} the coefficient's null variance
#'   and \eqn{\hat r}{r} the neighbours' sample (Pearson) or rank (Spearman, also
#'   for Kendall) correlations, each square taken as the adjusted
#'   \eqn{\hat r^2 - (1 - \hat r^2)/(n - 2)}{r^2 - (1 - r^2)/(n - 2)},
#'   unbiased at \eqn{\rho = 0} (the raw square overstates
#'   \eqn{\rho^2}{rho^2} by about \eqn{(1 - \rho^2)/n}{(1 - rho^2)/n}). With \eqn{N = 1} the sum is one square and
#'   takes the maximum's p-value.}
#' \item{\code{pearson_max}, \code{spearman_max}, \code{kendall_max}}{The
#'   largest squared coefficient \eqn{M}, with
#'   \eqn{P(\max \ge M) = 1 - \prod_{(i,j)} (1 - P(r_{ij}^2 \ge M))}{P(max >= M)
#'   = 1 - prod over the pairs (i, j) of (1 - P(r_ij^2 >= M))}, the
#'   Sidak combination of the pairs' exact or near-exact tails (the pairs are
#'   pairwise independent under the null), never below the probability of
#'   the observed arrangement of a pair (\eqn{2/n!} for \eqn{|\rho| = 1}
#'   without ties), so that no p-value is a false zero. Exact laws where
#'   they are at hand: Kendall's, without ties and for \eqn{n \le 400}, the
#'   law of the inversion count; Spearman's, without ties and for
#'   \eqn{n \le 12}, the law of \eqn{\rho} over all \eqn{n!}
#'   permutations; for a pair with a two-valued column (a binary variable),
#'   all three coefficients are affine in the sum of the other column's
#'   values or mid-ranks over the rows of one value, whose law is that of a
#'   random subset's sum (the hypergeometric law for two binary columns), so
#'   that on binary data the three maxima are one test; for a pair of two
#'   few-valued columns (3 to 12 values each, \eqn{n \le 60}{n <= 60}, up to
#'   300 such pairs), the law of the \eqn{k \times l}{k x l} table of their
#'   values with the observed margins (multivariate hypergeometric),
#'   enumerated while it has at most \eqn{2 \cdot 10^4}{2e4} partial tables.  Pearson's,
#'   Spearman's, and Kendall's otherwise, the geometric mean of two Beta
#'   tails fitted to the pair's exact second and fourth permutation moments
#'   (one to the variance of \eqn{r^2}, one to the kurtosis of \eqn{r} on a
#'   scaled support), which bracket the exact tail of a rank coefficient.
#'   For Pearson's coefficient on columns with the normal-theory fourth
#'   moment both are the Beta\eqn{(1/2, (n-2)/2)} law of \eqn{r^2} under
#'   normality; light tails (uniform data) make the pairs' tails heavier,
#'   which that law alone misses (sizes up to 0.13). The statistic
#'   shown is \eqn{T = M/\sigma^2 - 2\log N + \log\log N}{T = M/sigma^2 - 2 log N + log log N} (Cai and Jiang,
#'   2011; Han, Chen and Liu, 2017; \eqn{M/\sigma^2} when \eqn{N = 1}),
#'   \eqn{\sigma^2} the null variance of the coefficient shown (for tau-b on
#'   tied columns, its tie-corrected variance averaged over the pairs).}
#' }
#'
#' @section When to use permutations:
#' \code{permutations = B} permutes each column on its own \eqn{B} times,
#' scans each permuted sample, and gives
#' \eqn{p = (1 + \#\{T^* \ge T\}) / (1 + B)}{p = (1 + #\{T* >= T\}) / (1 + B)}
#' (\eqn{T^*}{T*} the statistic of a permuted sample): exact under mutual
#' independence whatever the law of the data and its ties. For a maximum,
#' scans with equal maxima are ordered by the sum of the same squared
#' coefficients over the scan, so that a maximum that ties between scans
#' (rank coefficients at small \eqn{n}, few-valued columns) keeps its level
#' instead of turning conservative; the order depends on the scans alone, so
#' the test stays exact. It also adds the
#' test \code{combined}, the smallest of the p-values, calibrated by the same
#' permutations: the \eqn{B + 1} scans are ranked by their smallest p-value,
#' and scans with the same smallest p-value by the largest of their
#' statistics standardised over the \eqn{B + 1} scans, which keeps the test
#' exact and lets it reject at \eqn{1/(B + 1)}. The permutations are drawn in this R process from R's
#' random stream, so \code{set.seed} makes the result reproducible, and the
#' same for any \code{threads} and any \code{cl}, which share out the
#' permutations: each thread, or each cluster worker, computes whole scans of
#' permuted samples, so that small scans keep every thread busy (a scan too
#' large to run one per thread is shared out by its pairs instead). Each
#' permuted scan costs as much as the observed one on one thread (only the
#' requested statistics are computed). Permutations test mutual
#' independence only:
#' with \eqn{m > 1} they would also break the dependence between neighbours
#' that the null allows, so that combination is an error. Use them:
#' \itemize{
#' \item for \code{pearson_max} on skewed or heavy-tailed data: two moments
#'   do not fix the far tail of each pair's permutation law, and its
#'   asymptotic p-value can be far off, either way (sizes 0.000--0.28 in
#'   \code{make validate}; a warning says so when the
#'   columns' mean skewness, or their mean kurtosis above the normal value,
#'   lies more than 3 standard errors from the normal);
#' \item for \code{pearson_max} and \code{kendall_max} over more than one
#'   pair with fewer than 20 observations: the Sidak combination over pairs
#'   that are dependent at small \eqn{n}, and the coarse law of Kendall's
#'   coefficient, make them conservative (sizes 0.01--0.04 at
#'   \eqn{n = 10}, a warning says so). Permutations restore both (their ties
#'   between scans broken by the sums, see Calibration);
#' \item for \code{spearman_max} on tied columns over more than \eqn{10^5}
#'   pairs: the Sidak combination then needs each pair's tail below
#'   \eqn{10^{-6}}{1e-6}, beyond what two moments fix for the tied
#'   permutation law (size 0.11 for Poisson(1) counts at \eqn{n = 50},
#'   \eqn{p = 2000}; a warning says so);
#' \item for \code{dcov_sum} with fewer than 20 pairs when \eqn{n^2 p}
#'   exceeds \eqn{2 \cdot 10^8}{2e8}, or a column of more than 1000
#'   observations has far outlying values, where the pairs' own third
#'   cumulants are not computed (a warning says so);
#' \item for the maxima on two-valued columns whose rarer value appears
#'   fewer than 5 times: each pair's exact law then has a few large atoms,
#'   and their Sidak combination is conservative (a warning says so);
#' \item whenever a p-value near the level decides something.
#' }
#' Two limits no test of these statistics escapes, permutations included,
#' draw a warning too: the Spearman maximum at \eqn{n \le 12} cannot give a
#' p-value below \eqn{1 - (1 - 2/n!)^N}{1 - (1 - 2/n!)^N} (0.059 at
#' \eqn{n = 8}, \eqn{p = 50}), and with \eqn{m > 1} on skewed or
#' heavy-tailed columns the sums' variance lacks the fourth moments of
#' dependent neighbours (sizes 0.07--0.10 on lognormal MA(2) columns at
#' \eqn{m = 3}), where permutations do not apply.
#'
#' The rank tests need no assumption on the margins and handle ties: the
#' Spearman coefficient is the correlation of mid-ranks and the Kendall
#' coefficient tau-b, in both modes (on tied columns the permuted tau-b are
#' computed in R, beside the scans), and the estimates' names say so.
#'
#' @section Calibration:
#' \code{make validate} measures the sizes and powers of both modes over
#' normal, uniform, exponential, \eqn{t_3} and Poisson(1) (heavily tied)
#' data, \eqn{n} from 10 to 500 and \eqn{p} from 2 to 2000, banded nulls at
#' \eqn{m = 2}, and five alternatives; the README shows its table and
#' figure. Its last run (1000 replications per row, 200 for
#' \eqn{p = 2000} and \eqn{n = 500}; 19 permutations per test, which check
#' the level exactly; 35 minutes on 6 processes) gave, at the 5\% level:
#' \itemize{
#' \item asymptotic mode, rows of 1000 replications (standard error 0.007):
#'   275 of the 276 sizes that carry no warning in [0.03, 0.07]; the
#'   exception, the Pearson maximum on uniform data at \eqn{n = 30},
#'   \eqn{p = 100} (0.073), was 0.057 in 4000 further replications;
#' \item rows of 200 replications (standard error 0.015, so that about one
#'   size in seven falls outside [0.03, 0.07] by chance): 53 of 63 inside,
#'   the others 0.020--0.095. The rank statistics of continuous data are
#'   distribution-free, and pooled over the four continuous laws (800
#'   replications) the rank tests held 0.042--0.060; the other cells
#'   outside, rerun with 4000 replications each, held 0.046--0.063;
#' \item banded nulls at \eqn{m = 2} (\eqn{\rho = 0.5} and 0.8):
#'   0.037--0.068;
#' \item with their warnings: the Pearson maximum on skewed, heavy-tailed or
#'   discrete data 0.000--0.279, the Pearson and Kendall maxima at
#'   \eqn{n = 10}, \eqn{p = 20} 0.011--0.041, the Spearman maximum on
#'   Poisson counts at \eqn{p = 2000} 0.110;
#' \item permutation mode: 239 of the 245 sizes in [0.03, 0.07]; one (the
#'   Pearson maximum on exponential data at \eqn{n = 30}, \eqn{p = 100},
#'   0.027) was 0.048 in 4000 further replications, and the five others are
#'   the Kendall maximum at \eqn{n = 10}, \eqn{p = 20} (0.000--0.028).
#' }
#' The permutation p-value
#' \eqn{(1 + \#\{T^* \ge T\}) / (1 + B)}{(1 + #\{T* >= T\}) / (1 + B)}
#' counts a permuted statistic equal to the observed one against it: the test
#' stays valid (\eqn{P(p \le \alpha) \le \alpha}{P(p <= alpha) <= alpha})
#' but is conservative when the statistic itself ties between samples, which
#' is why the maxima now break their ties by the sums (sizes 0.035--0.062 at
#' \eqn{n \le 10} and on few-valued columns in VALIDATION.md). Before, at
#' \eqn{n = 10} Kendall's tau takes 46 values (fewer with ties), so the
#' largest of 190 squared coefficients often equals the largest permuted one
#' (in 6\% of normal samples against 19 permutations; on Poisson counts,
#' in 82\% with the scan's tau-a, which the permutation mode used then, and
#' no sample was rejected: size 0.000), and a larger \eqn{B} did not remove
#' that. The
#' \code{combined} test's size at \eqn{B = 19} (0.000--0.028) measured
#' \eqn{B}: the smallest of seven p-values on a grid of 1/20 tied across
#' many of the 20 scans; ties are now broken by the standardised statistics.
#' VALIDATION.md gives the cells added since (small \eqn{n}, rare binary,
#' three-level, mixed, Poisson(0.7) and lognormal banded data, at 5\% and
#' 1\%).
#'
#' @param X a numeric matrix or data frame, observations in rows and
#'   variables in columns; at least 4 rows (the unbiased distance covariance
#'   divides by \eqn{n(n-3)/2}) and 2 columns, no missing or infinite values,
#'   no constant column.
#' @param m the minimum separation, a single whole number \eqn{\ge 1}: pairs
#'   of columns \eqn{(i, j)} with \eqn{|i - j| \ge m} are tested. \code{m = 1}
#'   tests mutual (pairwise) independence of all columns; \code{m} must leave
#'   at least one pair (\eqn{m < p}).
#' @param statistics which tests to report, any of \code{"dcov_sum"},
#'   \code{"pearson_sum"}, \code{"spearman_sum"}, \code{"kendall_sum"},
#'   \code{"pearson_max"}, \code{"spearman_max"}, \code{"kendall_max"};
#'   all by default. Only the statistics of the tests asked for are
#'   computed (in the scan and in every permutation), so a Pearson or
#'   Spearman test alone skips the distance covariances, which take most of
#'   the time.
#' @param ranks \code{TRUE} (the default) ranks each column of \code{X} and
#'   gives the ranks to the Spearman and Kendall statistics, which then are
#'   Spearman's rho and Kendall's tau of the data. \code{FALSE} gives them
#'   the values of \code{X} as they stand, for data whose columns already
#'   hold the ranks 1 to \eqn{n}: Kendall's tau depends only on the order of
#'   the values and is unchanged, but the Spearman formula
#'   \eqn{1 - 6\sum d^2/(n(n^2-1))}{1 - 6 sum(d^2) / (n(n^2 - 1))} equals Spearman's rho only on such
#'   ranks, so a warning is given when a column is not a permutation of
#'   \eqn{1, \dots, n}. The distance-covariance and Pearson statistics
#'   always use the values of \code{X}.
#' @param permutations 0 (the default) for the finite-sample null laws, or
#'   the number \eqn{B} of permutations that calibrate every p-value (999 is
#'   a common choice); needs \code{m = 1}.
#' @param threads,cl the threads of this R process, or a cluster of R
#'   processes, that compute the scans (see \code{\link{banded_scan}}; with
#'   permutations, whole permuted scans); the result does not depend on them.
#' @param use what becomes of missing values (\code{NA}, \code{NaN}):
#'   \code{"everything"} (the default) refuses them, naming the first;
#'   \code{"complete.obs"} leaves out every observation (row) that holds
#'   one, with the result of the same call on \code{X[complete.cases(X), ]}.
#'   The tests need complete data: their null laws are those of one set of
#'   observations shared by every pair, so pairwise deletion is refused.
#' @param constant \code{"error"} (the default) refuses constant columns,
#'   whose coefficients have no null law; \code{"drop"} leaves them out
#'   (zero-count genes, say) with a warning that says how many and which (of
#'   class \code{"tarnwick_dropped_columns"}, whose element \code{columns}
#'   holds all their indices).  With \code{m > 1} it is refused, as
#'   leaving a column out would change which columns are \code{m} apart.
#' @param transposed \code{TRUE} reads \code{X} with the variables in rows
#'   and the observations in columns (genes by samples, as Bioconductor
#'   keeps expression data); \code{FALSE} (the default) the other way round.
#'   A \code{SummarizedExperiment} is always read that way, from its first
#'   assay (for another, pass \code{assay(se, "name")} with
#'   \code{transposed = TRUE}).  The matrix is transposed once in R, a copy
#'   the size of \code{X}.
#'
#' @return An object of class \code{"tarnwick_tests"}: a named list of
#'   \code{"htest"} objects, one per requested statistic (and, with
#'   permutations and more than one statistic, \code{combined}), each with
#'   \code{statistic} (\code{Z} for the sums, \code{T} for the maxima; with
#'   permutations, the value standardised by the permutation mean and
#'   standard deviation), \code{parameter} (\code{N}, the pairs scanned, and
#'   \code{n}, \code{p}, \code{m}, and \code{permutations} if any),
#'   \code{p.value}, \code{estimate} (the raw sum or maximum),
#'   \code{method}, \code{alternative} and \code{data.name}. Printing it
#'   shows one table; \code{as.data.frame} returns that table.
#'
#' @references
#' Bao, Z., Hu, J., Pan, G. and Zhou, W. (2017). Test of independence for
#' high-dimensional random vectors based on freeness in block correlation
#' matrices. \emph{Electronic Journal of Statistics}, 11(1), 1527--1548.
#'
#' Cai, T. T. and Jiang, T. (2011). Limiting laws of coherence of random
#' matrices with applications to testing covariance structure and
#' construction of compressed sensing matrices. \emph{The Annals of
#' Statistics}, 39(3), 1496--1525.
#'
#' Han, F., Chen, S. and Liu, H. (2017). Distribution-free tests of
#' independence in high dimensions. \emph{Biometrika}, 104(4), 813--828.
#'
#' Kendall, M. G. (1970). \emph{Rank Correlation Methods}, 4th ed. Griffin,
#' London (the tie-corrected variance of the score, ch. 4).
#'
#' Knuth, D. E. (1998). \emph{The Art of Computer Programming}, vol. 3, 2nd
#' ed., section 5.1.1 (the inversion table of a permutation).
#'
#' Leung, D. and Drton, M. (2018). Testing independence in high dimensions
#' with sums of rank correlations. \emph{The Annals of Statistics}, 46(1),
#' 280--307.
#'
#' Pitman, E. J. G. (1937). Significance tests which may be applied to
#' samples from any populations. II. The correlation coefficient test.
#' \emph{Supplement to the Journal of the Royal Statistical Society}, 4(2),
#' 225--232.
#'
#' Schott, J. R. (2005). Testing for complete independence in high
#' dimensions. \emph{Biometrika}, 92(4), 951--956.
#'
#' Szekely, G. J. and Rizzo, M. L. (2014). Partial distance correlation with
#' methods for dissimilarities. \emph{The Annals of Statistics}, 42(6),
#' 2382--2412.
#'
#' Westfall, P. H. and Young, S. S. (1993). \emph{Resampling-Based Multiple
#' Testing}. Wiley, New York.
#'
#' Yao, S., Zhang, X. and Shao, X. (2018). Testing mutual independence in
#' high dimension via distance covariance. \emph{Journal of the Royal
#' Statistical Society: Series B}, 80(3), 455--480.
#'
#' @seealso \code{\link{banded_scan}} for the statistics themselves.
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(60 * 12), 60, 12)
#' independence_test(X)
#'
#' # Each variable depends on its neighbour: mutual independence is
#' # rejected, independence beyond the band (m = 2) is not.
#' Z <- matrix(rnorm(100 * 13), 100, 13)
#' B <- Z[, 1:12] + 0.5 * Z[, 2:13]
#' independence_test(B, m = 1, statistics = c("dcov_sum", "spearman_sum"))
#' independence_test(B, m = 2, statistics = c("dcov_sum", "spearman_sum"))
#'
#' # Skewed data: permutations calibrate the Pearson maximum too.
#' E <- matrix(rexp(40 * 8), 40, 8)
#' independence_test(E, permutations = 199)
#'
#' # Missing values and a constant column (a gene with zero counts)
#' Xm <- cbind(X, zero = 0)
#' Xm[c(2, 9), 3] <- NA
#' it <- independence_test(Xm, use = "complete.obs", constant = "drop")
#' summary(it)
#' plot(it)
#'
#' # Expression data in Bioconductor's shape: genes in rows
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   se <- SummarizedExperiment::SummarizedExperiment(list(counts = t(X)))
#'   independence_test(se, statistics = "spearman_sum")
#' }
#' @export
independence_test <- function(X, m = 1,
                              statistics = c("dcov_sum", "pearson_sum", "spearman_sum",
                                             "kendall_sum", "pearson_max", "spearman_max",
                                             "kendall_max"),
                              ranks = TRUE, permutations = 0, threads = NULL, cl = NULL,
                              use = c("everything", "complete.obs"),
                              constant = c("error", "drop"), transposed = FALSE) {
  call <- sys.call()
  data_name <- deparse1(substitute(X))
  statistics <- match_choice(statistics, independence_statistics, "statistics", call,
                             several_ok = TRUE)
  ranks <- as_flag(ranks, "ranks", call = call)
  use <- as_use(use, call)
  X <- as_sample_matrix(X, "X", min_n = 4L, max_n = max_n_distance,
                        needs = "independence_test (through its distance covariance)",
                        call = call, use = use, transposed = transposed)
  requested_m <- format(m, digits = 15L)
  m <- as_separation(m, "m", call = call)
  if (m > 1L && identical(constant[1L], "drop") && length(constant_columns(X)))
    stop_input(call, sprintf(paste(
      "constant = \"drop\" needs m = 1: leaving out %s would change which",
      "columns are at least m = %d apart; remove or keep them yourself"),
      columns_phrase(colnames(X), constant_columns(X), unit = variable_unit(X)), m))
  kept <- constant_columns_kept(X, constant, "X", call)
  # Without a column left out, X as its subset would be: no attribute but its
  # dimensions and names.
  if (length(kept) < ncol(X)) X <- X[, kept, drop = FALSE]
  else if (!all(names(attributes(X)) %in% c("dim", "dimnames")))
    attributes(X) <- attributes(X)[intersect(names(attributes(X)), c("dim", "dimnames"))]
  n <- nrow(X); p <- ncol(X)
  if (p < 2L)
    stop_input(call, sprintf("'X' has %s; the tests need at least 2 variables",
                             count_of(p, "column")))
  if (m < 1L)
    stop_input(call, sprintf("'m' must be at least 1 (1 tests mutual independence), not %s",
                             requested_m))
  if (m >= p)
    stop_input(call, sprintf(paste("'m' = %s leaves no pair of columns at least %s apart",
                                   "among %d; use m < %d"), requested_m, requested_m, p, p))
  permutations <- as_permutation_count(permutations, m, call)
  cl <- as_cluster(cl, call = call)
  if (!is.null(threads)) threads <- as_threads(threads, call = call)

  rank_tests <- intersect(statistics, c("spearman_sum", "kendall_sum",
                                        "spearman_max", "kendall_max"))
  if (ranks && !length(rank_tests)) {
    # No rank statistic asked for: nothing reads the ranks (ranking every
    # column costs more than a Pearson scan at n = 20, p = 10^4).
    R <- X
    Y <- X
  } else if (ranks) {
    rank_threads <- if (is.null(threads)) default_threads() else threads
    R <- column_ranks(X, rank_threads)
    Y <- midrank_scores(R, rank_threads)
  } else {
    not_ranks <- which(apply(X, 2L, function(x) any(sort(x) != seq_len(n))))
    if (any(startsWith(rank_tests, "spearman")) && length(not_ranks))
      warning(sprintf(paste("ranks = FALSE, but %s of 'X' is not a permutation of",
                            "1..%d; the Spearman test then has no calibrated null law"),
                      column_phrase(colnames(X), not_ranks[1L]), n), call. = FALSE)
    R <- X
    Y <- X
  }

  scan <- banded_scan(X, m = m, Y = Y,
                      statistics = if (permutations > 0L) permutation_keys(statistics) else statistics,
                      threads = threads, cl = cl)

  if (permutations > 0L) {
    tests <- permutation_tests(X, Y, m, statistics, scan, permutations, data_name,
                               threads, cl)
  } else {
    summaries <- test_summaries(X, R, m, statistics, threads)
    values <- observed_statistics(scan, R, m, tau_b = any(startsWith(statistics, "kendall")),
                                  threads, cl, tied = summaries$tied)
    laws <- list()
    tests <- lapply(statistics, function(statistic) {
      coefficient <- sub("_.*", "", statistic)
      if (coefficient != "dcov" && is.null(laws[[coefficient]]))
        laws[[coefficient]] <<- law_of(coefficient, X, R, m, threads, summaries)
      if (coefficient != "dcov") laws[[coefficient]]$threads <<- threads
      asymptotic_test(statistic, values, scan, X, R, m, laws[[coefficient]], data_name, threads)
    })
    names(tests) <- statistics
    honest_limits(tests, X, scan, summaries$X)
  }
  structure(tests, class = "tarnwick_tests")
}

independence_statistics <- c("dcov_sum", "pearson_sum", "spearman_sum", "kendall_sum",
                             "pearson_max", "spearman_max", "kendall_max")

# The observed sums and maxima.  With ties Kendall's statistics are those of
# tau-b, from a scan of the pair engine; otherwise the scan's tau-a, which
# equals tau-b.  `tied`: whether R has ties, if known.
observed_statistics <- function(scan, R, m, tau_b, threads = NULL, cl = NULL, tied = NULL) {
  values <- unlist(scan[c("dcov_sum", "pearson_sum", "spearman_sum", "kendall_sum",
                          "pearson_max", "spearman_max", "kendall_max")])
  if (tau_b && (if (is.null(tied)) has_ties(R) else tied)) {
    tau_b <- kendall_tau_b_statistics(R, m, threads, cl)
    values[names(tau_b)] <- tau_b
  }
  values
}

as_permutation_count <- function(permutations, m, call) {
  if (!is.numeric(permutations) || length(permutations) != 1L || is.na(permutations) ||
      permutations < 0 || permutations != trunc(permutations) ||
      permutations > .Machine$integer.max)
    stop_input(call, sprintf("'permutations' must be a single whole number >= 0, not %s",
                             describe_object(permutations)))
  if (permutations > 0 && m > 1L)
    stop_input(call, sprintf(paste(
      "'permutations' needs m = 1: permuting each column on its own makes every pair",
      "of columns independent, also the neighbours fewer than m = %d apart that the",
      "null hypothesis of banded independence lets depend on each other, so the",
      "permutation law is not the null law; use permutations = 0 for m > 1"), m))
  as.integer(permutations)
}

law_of <- function(coefficient, X, R, m, threads = NULL, summaries = NULL) {
  threads <- if (is.null(threads)) default_threads() else threads
  switch(coefficient,
         pearson = pearson_law(X, m, threads, summaries$X),
         spearman = spearman_law(R, m, threads, summaries$R),
         kendall = kendall_law(R, m))
}

# The columns' summaries (column_summary) that the tests' laws and warnings
# read, each from one pass over the columns on the call's threads: X's (its
# power sums for Pearson's laws and for the skewness and kurtosis that
# honest_limits checks), the ranks' R for Spearman's laws, and whether R has
# ties.
test_summaries <- function(X, R, m, statistics, threads = NULL) {
  threads <- if (is.null(threads)) default_threads() else threads
  top <- function(coefficient) {
    if (paste0(coefficient, "_sum") %in% statistics) 6L
    else if (paste0(coefficient, "_max") %in% statistics) 4L else 0L
  }
  shape <- "pearson_max" %in% statistics ||
    (m > 1L && any(c("dcov_sum", "pearson_sum", "spearman_sum", "kendall_sum") %in% statistics))
  sr <- if (any(startsWith(statistics, "spearman"))) column_summary(R, threads, top("spearman"))
  sx <- if (!shape && top("pearson") == 0L && !is.null(sr)) {
    # The ranks' distinct values, least values and constant columns are X's.
    sr$power <- NULL
    sr$alike <- NULL
    sr
  } else column_summary(X, threads, if (shape) max(4L, top("pearson")) else top("pearson"))
  if (is.null(sr) && identical(R, X)) sr <- sx
  list(X = sx, R = sr,
       tied = if (!is.null(sr) && !anyNA(sr$distinct)) any(sr$distinct < nrow(R)))
}

# Cumulants of the distance-covariance sum under the null.  For one pair of
# independent columns the permutation variance of the unbiased estimate is
# exactly 2 / (n (n - 3)) dVar^2(X_i) dVar^2(X_j), and distinct pairs are
# uncorrelated (Szekely and Rizzo, 2014, on the Hilbert space of U-centred
# matrices of dimension D = n(n - 3)/2).  With m > 1 the pairs (i, j) and
# (i + a, j + b) share dependent neighbours, and their covariance takes the
# same form with the neighbours' distance covariances in place of the
# variances.  The third cumulant has two parts.  The pairs' own exact
# permutation third cumulants (distance_pair_cumulants) matter for few pairs
# or few distinct values, cost O(n^2) per column, and are left out beyond
# n^2 p = dcov_skew_work, where N is large.  The triangles (i, j), (i, k),
# (j, k): a uniform permutation makes each column's U-centred matrix A_i an
# isotropic random element of that space, E[A_i (x) A_i] = (|A_i|^2 / D) P,
# so E[U_ij U_ik U_jk] = dVar^2_i dVar^2_j dVar^2_k / D^2, and the sum over
# the triangles (six orderings each) gives a skewness of about 2.83 / sqrt(D)
# whatever p: 0.48 at n = 10, 0.04 at n = 100.  It costs O(p).
dcov_sum_cumulants <- function(X, m, threads = NULL) {
  n <- nrow(X); p <- ncol(X)
  if (is.null(threads)) threads <- default_threads()
  offsets <- seq.int(-(m - 1L), m - 1L)
  D <- matrix(0, p, length(offsets))
  for (k in seq_along(offsets)) {
    a <- offsets[k]
    if (a == 0L) {  # each column's distance variance, dCOV_new(x_v, x_v)
      D[, k] <- .Call(C_tw_distance_variances, as.double(t(X)), n, p, threads)
      next
    }
    for (v in seq_len(p)) if (v + a >= 1L && v + a <= p)
      D[v, k] <- .C("dCOV_new", X[, v], X[, v + a], n, dcov = 0, product = 0,
                    PACKAGE = "Tarnwick")$dcov
  }
  D[vanishing_distances(X, D[, m]), ] <- 0
  total <- band_pairs_sum(D[, m], D[, m], m)
  if (m > 1L) total <- total + neighbour_sum(D, m)
  third <- 6 * band_triangle_sum(D[, m], m) / (n * (n - 3) / 2)^2
  pairs_third <- as.double(n)^2 * p <= dcov_skew_work
  if (pairs_third) {
    moments <- distance_moments(X, threads)
    # A column beyond 1000 observations with far outlying values can leave t
    # unknown: the triangles' third cumulant alone then, as for large n^2 p.
    pairs_third <- !anyNA(moments[, "t"])
  }
  if (pairs_third) {
    k <- distance_third_coefficients(n)
    T <- moments[, "T"]; t <- moments[, "t"]
    third <- third +
      (k[["TT"]] * band_pairs_sum(T, T, m) + k[["tt"]] * band_pairs_sum(t, t, m) +
         k[["Tt"]] * (band_pairs_sum(T, t, m) + band_pairs_sum(t, T, m))) / (n * (n - 3))^3
  }
  c(mean = 0, variance = 2 / (n * (n - 3)) * total, third = third, pairs_third = pairs_third)
}

# Sum of d_i d_j d_k over the triangles of scanned pairs, i - j >= m and
# j - k >= m (so i - k >= m too).
band_triangle_sum <- function(d, m) {
  p <- length(d); g <- max(m, 1L)
  if (2L * g >= p) return(0)
  below <- c(0, cumsum(d))                      # below[j + 1] = sum of d_1..d_j
  above <- rev(cumsum(rev(d)))                  # above[j] = sum of d_j..d_p
  j <- (g + 1L):(p - g)
  sum(d[j] * above[j + g] * below[j - g + 1L])
}

dcov_skew_work <- 2e8

# The law of dcov_sum without the pairs' own third cumulants.
dcov_triangles_law <- "exact permutation variance, gamma law with the triangles' third cumulant"

asymptotic_test <- function(statistic, values, scan, X, R, m, law, data_name, threads = NULL) {
  n <- as.double(scan$n); N <- as.double(scan$pairs); p <- ncol(X)
  coefficient <- sub("_.*", "", statistic)
  type <- sub(".*_", "", statistic)
  value <- values[[statistic]]

  if (statistic == "dcov_sum") {
    cumulants <- dcov_sum_cumulants(X, m, threads)
    if (cumulants[["variance"]] > 0) {
      z <- value / sqrt(cumulants[["variance"]])
      p_value <- pearson3_upper(value, cumulants)
    } else {
      # Every scanned pair has a column whose U-centred distances vanish (one
      # value differs from all the others, which are equal): the sum is 0 for
      # every permutation.
      z <- 0; p_value <- 1
    }
    law_name <- if (cumulants[["pairs_third"]]) "exact permutation variance, three-moment gamma law"
                else dcov_triangles_law
  } else {
    if (type == "sum") {
      neighbours <- if (m > 1L)
        neighbour_sum(neighbour_correlations(if (coefficient == "pearson") X else R, m), m)
      cumulants <- sum_cumulants(law, p, m, neighbours)
      z <- (value - cumulants[["mean"]]) / sqrt(cumulants[["variance"]])
      p_value <- if (N == 1) max_p_value(law, value, p, m)
                 else pearson3_upper(value, cumulants)
      law_name <- if (N == 1) "exact moments, one pair's law"
                  else "exact moments, three-moment gamma law"
    } else {
      s2 <- law$coefficient_variance
      z <- if (N >= 2) value / s2 - 2 * log(N) + log(log(N)) else value / s2
      p_value <- max_p_value(law, value, p, m)
      law_name <- sprintf("%s per pair, Sidak over pairs",
                          switch(coefficient, pearson = "moment-matched Beta law",
                                 spearman = "moment-matched Beta law",
                                 kendall = if (!has_ties(R) &&
                                               n <= kendall_exact_max_n)
                                             "exact inversion-count law"
                                           else "moment-matched Beta law"))
    }
  }
  test <- make_htest(statistic, z, value, p_value, law_name, scan, m, data_name)
  # The skewness of the shifted gamma law of Z, for plot().
  if (type == "sum" && N > 1 && cumulants[["variance"]] > 0)
    test$null.skewness <- cumulants[["third"]] / cumulants[["variance"]]^1.5
  test
}

make_htest <- function(statistic, z, value, p_value, law_name, scan, m, data_name) {
  coefficient <- sub("_.*", "", statistic)
  type <- sub(".*_", "", statistic)
  # The rank coefficients are Spearman's correlation of mid-ranks and
  # Kendall's tau-b, whatever the ties, and the labels say so.
  label <- c(dcov = "distance covariances", pearson = "Pearson correlations",
             spearman = "Spearman (mid-rank) coefficients", kendall = "Kendall tau-b coefficients")
  estimate <- stats::setNames(value, sprintf("%s of squared %s",
                                             if (type == "sum") "sum" else "maximum",
                                             label[[coefficient]]))
  structure(list(
    statistic = stats::setNames(z, if (type == "sum") "Z" else "T"),
    parameter = c(N = as.double(scan$pairs), n = as.double(scan$n), p = as.double(scan$p),
                  m = as.double(m)),
    p.value = min(1, max(0, p_value)),
    estimate = estimate,
    method = sprintf("%s of squared %s, %s",
                     if (type == "sum") "Sum" else "Maximum", label[[coefficient]], law_name),
    alternative = if (m == 1) "some pair of variables is dependent"
                  else sprintf("some pair of variables at least %d apart is dependent", m),
    data.name = data_name), class = "htest")
}

# Run-time warnings where an asymptotic p-value cannot be trusted.
honest_limits <- function(tests, X, scan, summary = NULL) {
  n <- nrow(X)
  if (!is.null(tests$pearson_max)) {
    departure <- normality_departure(X, summary)
    if (departure > 3)
      warning(sprintf(paste("the columns of 'X' are skewed or heavy-tailed (%.0f standard",
                            "errors from the normal value): the p-value of 'pearson_max'",
                            "fits each pair's tail to two moments of its permutation law",
                            "and may be far too small; use permutations = 999 or the rank",
                            "maxima"), departure),
              call. = FALSE)
  }
  # Spearman's exact law at small n is coarse: its smallest p-value, at
  # rho = +-1 for untied columns, is 1 - (1 - 2/n!)^N (0.058 at n = 8 over
  # 1225 pairs), and no test of the maximum, permutations included, goes
  # below it.
  if (!is.null(tests$spearman_max) && n <= spearman_exact_max_n) {
    floor <- -expm1(scan$pairs * log1p(-2 / factorial(n)))
    if (floor > 0.001)
      warning(sprintf(paste("%d observations and %s pairs: the smallest p-value 'spearman_max'",
                            "can give (at rho = 1) is %.2g, so it cannot reject below that level;",
                            "test fewer pairs or use more observations"),
                      n, format(scan$pairs, big.mark = ","), floor),
              call. = FALSE)
  }
  small <- intersect(c("pearson_max", "kendall_max"), names(tests))
  if (length(small) && n < maxima_min_n && scan$pairs > 1)
    warning(sprintf(paste("only %d observations: the p-value%s of %s %s conservative (the",
                          "pairs' dependence at small n, and Kendall's coarse law), so %s may",
                          "miss a dependence; use permutations = 999"),
                    n, if (length(small) > 1L) "s" else "",
                    list_phrase(paste0("'", small, "'"), "and"),
                    if (length(small) > 1L) "are" else "is",
                    if (length(small) > 1L) "they" else "it"),
            call. = FALSE)
  # A two-valued column whose rarer value appears a few times: each pair's
  # exact law has few, large atoms, and the Sidak combination of them is
  # conservative (size 0.005 for Bernoulli(0.1) columns at n = 30, p = 20).
  rare <- intersect(c("pearson_max", "spearman_max", "kendall_max"), names(tests))
  rarest <- rare_two_valued(X, summary)
  if (length(rare) && scan$pairs > 1 && length(rarest))
    warning(sprintf(paste("%s of 'X' %s two-valued with a value that appears fewer than %d times:",
                          "the p-value%s of %s %s conservative (each pair's exact law is coarse);",
                          "use permutations = 999"),
                    columns_phrase(colnames(X), rarest), if (length(rarest) > 1L) "are" else "is",
                    rare_value_count, if (length(rare) > 1L) "s" else "",
                    list_phrase(paste0("'", rare, "'"), "and"),
                    if (length(rare) > 1L) "are" else "is"),
            call. = FALSE)
  # Banded sums on skewed or heavy-tailed columns: the neighbours' covariance
  # term is the normal-theory one, without the fourth moments of dependent
  # neighbours (sizes 0.075-0.095 on lognormal MA(2) columns at m = 3).
  banded <- intersect(c("dcov_sum", "pearson_sum", "spearman_sum", "kendall_sum"), names(tests))
  if (length(banded) && scan$m > 1) {
    departure <- normality_departure(X, summary)
    if (departure > 3)
      warning(sprintf(paste("m = %d on skewed or heavy-tailed columns (%.0f standard errors from",
                            "the normal value): the variance of %s leaves out the fourth moments",
                            "of dependent neighbours, and %s may be too small; permutations cannot",
                            "test m > 1, so treat p-values near the level as inconclusive"),
                      as.integer(scan$m), departure, list_phrase(paste0("'", banded, "'"), "and"),
                      if (length(banded) > 1L) "their p-values" else "its p-value"),
              call. = FALSE)
  }
  if (!is.null(tests$spearman_max) && scan$pairs > spearman_tied_max_pairs &&
      (if (is.null(summary) || anyNA(summary$distinct)) has_ties(X) else any(summary$distinct < n)))
    warning(sprintf(paste("tied columns and %s pairs: the p-value of 'spearman_max' needs",
                          "each pair's tail below 1e-6, where its two-moment fit to the",
                          "tied permutation law may be too small; use permutations = 999",
                          "or the Kendall maximum"),
                    format(scan$pairs, big.mark = ",", scientific = FALSE)),
            call. = FALSE)
  if (!is.null(tests$dcov_sum) && scan$pairs < dcov_min_pairs &&
      endsWith(tests$dcov_sum$method, dcov_triangles_law))
    warning(sprintf(paste("%d pair%s scanned: the normal law of 'dcov_sum', the",
                          "distance-covariance sum, needs many pairs (%d or more) and its p-value may be off",
                          "by a factor of two; use permutations = 999"),
                    scan$pairs, if (scan$pairs == 1L) "" else "s", dcov_min_pairs),
            call. = FALSE)
  invisible(NULL)
}

# Below this many observations the Pearson and Kendall maxima over more than
# one pair are conservative: simulated sizes were 0.02-0.03 at
# n = 10 and 0.03-0.05 at n = 15 (p = 20), where the Spearman maximum held.
maxima_min_n <- 20L

# Beyond this many pairs the Spearman maximum over tied columns is liberal:
# 0.11 at 5% for Poisson(1) counts with n = 50, p = 2000 in make validate
# (0.05-0.065 up to p = 200, and without ties at p = 2000).
spearman_tied_max_pairs <- 1e5

dcov_min_pairs <- 20L

# Two-valued columns whose rarer value appears fewer than this many times
# make the maxima conservative (Bernoulli(0.1) at n = 30: sizes near 0.005;
# at n = 50 they held 0.05).
rare_value_count <- 5L
# `summary`: X's column_summary, if at hand.
rare_two_valued <- function(X, summary = NULL) {
  two <- which(stats::setNames((if (is.null(summary)) distinct_values(X) else summary$distinct) == 2L,
                               colnames(X)))
  lower <- if (is.null(summary))
    colSums(X[, two, drop = FALSE] == rep(apply(X[, two, drop = FALSE], 2L, min), each = nrow(X)))
  else summary$lower[two]
  two[pmin(lower, nrow(X) - lower) < rare_value_count]
}

# How far the columns' mean skewness, or their mean kurtosis above its normal
# value, lies from the normal, in standard errors (exact normal-theory moments
# of the sample skewness g1 and kurtosis b2; D'Agostino and Pearson, 1973):
# the larger of the two.  Light tails are not flagged: the pairs' permutation
# moments carry them into the Pearson maximum's tail.
#
# With X's column_summary at hand (`summary`, its power sums s_3 and s_4 of
# the centred unit columns), g1 = sqrt(n) s_3 and b2 = n s_4, without a pass
# over X: the same up to the rounding of sums taken in another order (a
# relative 1e-15 or so of each column's).  Where that could decide the
# warning (the departure within 1e-12 of each term's scale from 3, or from
# a half-integer that its message rounds at), the columns are read again.
normality_departure <- function(X, summary = NULL) {
  n <- nrow(X); p <- ncol(X)
  var_g1 <- 6 * (n - 2) / ((n + 1) * (n + 3))
  mean_b2 <- 3 * (n - 1) / (n + 1)
  var_b2 <- 24 * n * (n - 2) * (n - 3) / ((n + 1)^2 * (n + 3) * (n + 5))
  departure <- function(g1, b2)
    max(abs(mean(g1)) / sqrt(var_g1 / p), (mean(b2) - mean_b2) / sqrt(var_b2 / p))
  if (!is.null(summary$power) && ncol(summary$power) >= 2L) {
    g1 <- sqrt(n) * summary$power[, 1L]; b2 <- n * summary$power[, 2L]
    d <- departure(g1, b2)
    margin <- 1e-12 * (mean(abs(g1)) / sqrt(var_g1 / p) + mean(abs(b2)) / sqrt(var_b2 / p))
    if (is.finite(d) && is.finite(margin) && abs(d - 3) > margin &&
        (d < 3 || abs(d - floor(d) - 0.5) > margin)) return(d)
  }
  C <- sweep(X, 2L, colMeans(X))
  m2 <- colMeans(C^2)
  departure(colMeans(C^3) / m2^1.5, colMeans(C^4) / m2^2)
}

# Permutation calibration: each column of X (with its ranks) permuted on its
# own, B times, the permutations drawn on this R process from its random
# stream (permutation_scans).  Under mutual independence of columns with
# exchangeable rows the observed scan and the B permuted ones are
# exchangeable, so p = (1 + #{T* >= T}) / (1 + B) is valid for any law, ties
# included.  Kendall's statistics are tau-b's, as in the asymptotic mode: on
# tied columns they are one more engine scan of each permuted sample (the scan's
# tau-a counts tied pairs as concordant, a different coefficient).
#
# A maximum ties between scans where the coefficient takes few values (rank
# coefficients at n <= 10, rare binary or few-valued columns), and every tie
# counts against the observed scan: valid but conservative (sizes 0.017 to
# 0.032 at 5%).  The scans are therefore ordered by the maximum and then by
# the sum of the same squared coefficients over the scan (scan_p_values), an
# order that depends on the scans alone and so keeps the test exact.
#
# The combined test ranks the B + 1 scans by their smallest p-value, and
# among equal smallest p-values (the grid of 1/(B + 1) makes them common) by
# the largest of their statistics standardised by the mean and standard
# deviation over all B + 1 scans.  Both keys are symmetric functions of the
# B + 1 scans, so the scans stay exchangeable and the test exact (Westfall
# and Young, 1993), and the second key breaks the ties that otherwise leave
# it no rejection at 1% with B = 199.
permutation_tests <- function(X, Y, m, statistics, scan, permutations, data_name,
                              threads = NULL, cl = NULL) {
  keys <- permutation_keys(statistics)
  observed <- unlist(scan[keys])
  kendall <- intersect(keys, c("kendall_sum", "kendall_max"))
  extra <- NULL
  if (length(kendall) && has_ties(Y)) {
    observed[kendall] <- kendall_tau_b_statistics(Y, m, threads, cl)[kendall]
    n <- nrow(Y); p <- ncol(Y)
    # On this process's threads: the cluster is busy with the permuted scans.
    extra <- function(o) kendall_tau_b_statistics(matrix(Y[o], n, p), m, threads)[kendall]
  }
  null <- permutation_scans(X, Y, m, keys, permutations, threads, cl, extra = extra)
  reference <- rbind(observed, null)
  # p-value of each of the B + 1 scans against all of them.
  p_values <- vapply(statistics, function(s)
    scan_p_values(reference[, s], if (endsWith(s, "_max")) reference[, tie_break_of(s)]),
    numeric(nrow(reference)))
  p_values <- matrix(p_values, ncol = length(statistics), dimnames = list(NULL, statistics))
  tests <- lapply(seq_along(statistics), function(k) {
    null_k <- null[, statistics[k]]
    spread <- stats::sd(null_k)
    z <- if (spread > 0) (observed[[statistics[k]]] - mean(null_k)) / spread else NA_real_
    test <- make_htest(statistics[k], z, observed[[statistics[k]]], p_values[1L, k],
                       "permutation law", scan, m, data_name)
    test$parameter <- c(test$parameter, permutations = permutations)
    test$null.statistic <- if (spread > 0) (null_k - mean(null_k)) / spread  # for plot()
    test$method <- sprintf("%s (%d permutations%s)", test$method, permutations,
                           if (endsWith(statistics[k], "_max"))
                             sprintf(", ties broken by %s", tie_break_of(statistics[k]))
                           else "")
    test
  })
  names(tests) <- statistics
  if (length(statistics) > 1L) {
    smallest <- apply(p_values, 1L, min)
    centred <- sweep(reference[, statistics, drop = FALSE], 2L,
                     colMeans(reference[, statistics, drop = FALSE]))
    spread <- sqrt(colSums(centred^2) / max(1, nrow(reference) - 1))
    standardised <- sweep(centred, 2L, ifelse(spread > 0, spread, 1), "/")
    largest <- apply(standardised, 1L, max)
    as_extreme <- smallest[-1L] < smallest[1L] |
      (smallest[-1L] == smallest[1L] & largest[-1L] >= largest[1L])
    combined <- (1 + sum(as_extreme)) / (1 + permutations)
    tests$combined <- structure(list(
      statistic = c(min_p = smallest[1L]),
      parameter = c(tests[[1L]]$parameter),
      p.value = combined,
      estimate = c("smallest p-value" = smallest[1L]),
      method = sprintf(paste("Smallest of the %d permutation p-values (%s), ties broken by the",
                             "largest standardised statistic, calibrated by the same %d permutations"),
                       length(statistics), paste(statistics, collapse = ", "), permutations),
      alternative = tests[[1L]]$alternative,
      data.name = data_name), class = "htest")
  }
  tests
}

# A maximum's ties between scans are broken by the sum of the same squared
# coefficients over the same scan: the statistics each permuted scan gives.
tie_break_of <- function(statistic) sub("_max$", "_sum", statistic)
permutation_keys <- function(statistics) {
  union(statistics, tie_break_of(statistics[endsWith(statistics, "_max")]))
}

# The permutation p-value of each of the B + 1 scans of a statistic v against
# all of them, (#{scans at least as extreme}) / (B + 1).  With a second key w
# the scans are ordered lexicographically by (v, w): a symmetric function of
# the B + 1 scans, so the test stays exact, and scans whose v ties are
# ordered by w instead of all counting against each other.
scan_p_values <- function(v, w = NULL) {
  size <- length(v)
  key <- rank(v, ties.method = "min")
  if (!is.null(w)) key <- (key - 1) * size + rank(w, ties.method = "min")
  (size + 1 - rank(key, ties.method = "min")) / size
}

# Kendall's tau-b sum and maximum of squares over the pairs i - j >= m, from
# one scan of the pair engine.
kendall_tau_b_statistics <- function(R, m, threads = NULL, cl = NULL) {
  tau <- scan_pairs(R, R, m, "tau_b", threads = call_threads(threads, cl, NULL), cl = cl)
  c(kendall_sum = tau$tau_b_sum, kendall_max = tau$tau_b_max)
}
