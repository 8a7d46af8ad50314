/*
 * Computes pairwise association statistics by direct loops, then reduces them over every pair of
 * variables in a block. The block-level routines first copy the block into one row per variable,
 * then visit pairs with i > j and hand the two rows to a pairwise routine. The distance covariance
 * path builds two distance matrices, centres them, and sums products over the lower triangle.
 * Results depend on the exact order of the floating-point operations, so regrouping an expression
 * can change the last bits. Degenerate sizes mostly show up as NaN from a zero divided by zero.
 */
#include "oracle.h"

#include <cmath>
#include <limits>

namespace oracle {

double pearson(const double *x, const double *y, int n) {
    double sx = 0, sy = 0;
    for (int i = 0; i < n; ++i) {
        sx = sx + x[i];
        sy = sy + y[i];
    }
    double mx = 0, my = 0;
    // With n of 0 the means stay 0 and the final division is 0 / 0, giving NaN.
    if (n >= 1) {
        mx = sx / n;
        my = sy / n;
    }
    double sxx = 0, syy = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
        double dx = x[i] - mx, dy = y[i] - my;
        sxy = sxy + dx * dy;
        sxx = sxx + dx * dx;
        syy = syy + dy * dy;
    }
    // Dividing by each root in turn rounds differently from dividing by the root of sxx * syy, so
    // keep the two steps. If the deviations of a variable are all exactly zero, the result is NaN.
    return (sxy / std::sqrt(sxx)) / std::sqrt(syy);
}

// The inputs must already be ranks, since nothing here ranks them. For 1, 2, 3 against 3, 2, 1, s
// is 8, q goes from 48 / 3 = 16 to 16 / 8 = 2, and the result is -1.
double spearman(const double *x, const double *y, int n) {
    double s = 0;
    for (int i = 0; i < n; ++i) {
        double d = x[i] - y[i];
        s = s + d * d;
    }
    double big_n = n;
    double q = (6.0 * s) / big_n;
    q = q / (big_n * big_n - 1);
    return 1 - q;
}

double kendall(const double *x, const double *y, int n) {
    double s = 0;
    for (int i = 1; i < n; ++i)
        for (int j = 0; j < i; ++j) {
            double product = (x[i] - x[j]) * (y[i] - y[j]);
            // A tie gives a product of 0 and counts as +1. A NaN product fails the comparison and
            // counts as -1, so NaN input does not reach the result as NaN.
            if (product >= 0)
                s = s + 1;
            else
                s = s - 1;
        }
    int n_minus_1 = n - 1;
    return ((2 * s) / static_cast<double>(n)) / static_cast<double>(n_minus_1);
}

double tau_b(const double *x, const double *y, int n) {
    for (int i = 0; i < n; ++i)
        if (std::isnan(x[i]) || std::isnan(y[i])) return std::numeric_limits<double>::quiet_NaN();
    long long s = 0, tied_x = 0, tied_y = 0;
    for (int i = 1; i < n; ++i)
        for (int j = 0; j < i; ++j) {
            int sign_x = (x[i] > x[j]) - (x[i] < x[j]);
            int sign_y = (y[i] > y[j]) - (y[i] < y[j]);
            s += sign_x * sign_y;
            if (sign_x == 0) ++tied_x;
            if (sign_y == 0) ++tied_y;
        }
    // Without ties the general formula below would be equal in exact arithmetic but could round
    // differently, so this branch repeats the two divisions of kendall().
    if (tied_x == 0 && tied_y == 0) {  // tau-a, formed as kendall() forms it
        int n_minus_1 = n - 1;
        return ((2 * static_cast<double>(s)) / static_cast<double>(n)) /
               static_cast<double>(n_minus_1);
    }
    long long n0 = static_cast<long long>(n) * (n - 1) / 2;
    // For x = 1, 1, 2 and y = 1, 2, 3, s is 2, n0 is 3 and one pair is tied in x, so the result is
    // 2 / sqrt(2 * 3), about 0.816. A variable tied throughout gives 0 / 0, NaN.
    return static_cast<double>(s) /
           std::sqrt(static_cast<double>(n0 - tied_x) * static_cast<double>(n0 - tied_y));
}

Matrix variable_rows(const double *block, int n, int p) {
    // Negative dimensions are clamped to 0, because converted to an unsigned size they would ask
    // for a huge allocation.
    Matrix rows(p > 0 ? p : 0, std::vector<double>(n > 0 ? n : 0, 0.0));
    for (int t = 0; t < n; ++t)
        for (int v = 0; v < p; ++v) rows[v][t] = block[static_cast<long>(t) * p + v];
    return rows;
}

static double coefficient(Statistic statistic, const std::vector<double> &x,
                          const std::vector<double> &y, int n) {
    switch (statistic) {
        case Statistic::pearson: return pearson(x.data(), y.data(), n);
        case Statistic::spearman: return spearman(x.data(), y.data(), n);
        case Statistic::kendall: return kendall(x.data(), y.data(), n);
    }
    return 0;
}

double l2(const double *block, int n, int p, Statistic statistic) {
    Matrix rows = variable_rows(block, n, p);
    double running = 0;
    for (int i = 1; i < p; ++i)
        for (int j = 0; j < i; ++j) {
            double r = coefficient(statistic, rows[i], rows[j], n);
            running = running + r * r;
        }
    return running;
}

double max(const double *block, int n, int p, Statistic statistic) {
    Matrix rows = variable_rows(block, n, p);
    double running = 0;
    for (int i = 1; i < p; ++i)
        for (int j = 0; j < i; ++j) {
            double r = coefficient(statistic, rows[i], rows[j], n);
            double q = r * r;
            // A NaN square fails this comparison and leaves the maximum alone, whereas in l2() it
            // turns the whole sum into NaN. The value kept is the squared coefficient, not its
            // magnitude.
            if (running <= q) running = q;
        }
    return running;
}

// Writes d[i][i] only from i = 1, and nothing at all for n <= 1, so the caller must supply a
// matrix whose d[0][0] is already 0. Observation i occupies q consecutive values of x.
void euclidean_distance(const double *x, Matrix &d, int n, int q) {
    if (n <= 1) return;
    for (int i = 1; i < n; ++i) {
        d[i][i] = 0;
        for (int j = 0; j < i; ++j) {
            double s = 0;
            for (int k = 0; k < q; ++k) {
                double diff = x[i * q + k] - x[j * q + k];
                s = s + diff * diff;
            }
            double distance = std::sqrt(s);
            d[j][i] = distance;
            d[i][j] = distance;
        }
    }
}

// Centres a distance matrix by taking off row sums over n - 2 and adding back the grand total over
// (n - 1)(n - 2), which it also returns. For points 0, 1, 3 the row sums are 4, 3, 5 and g is 12 /
// 2 = 6, so a[0][1] is 1 - 4 - 3 + 6 = 0.
double akl(const Matrix &d, Matrix &a, int n) {
    std::vector<double> m(n > 0 ? n : 0, 0.0);
    if (n <= 0) {
        int divisor = (n - 1) * (n - 2);
        return 0.0 / static_cast<double>(divisor);
    }
    double total = 0;
    for (int i = 0; i < n; ++i) {
        double r = 0;
        for (int j = 0; j < n; ++j) r = r + d[i][j];
        total = total + r;
        int n_minus_2 = n - 2;
        m[i] = r / static_cast<double>(n_minus_2);
    }
    int divisor = (n - 1) * (n - 2);
    double g = total / static_cast<double>(divisor);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) {
            double v = ((d[i][j] - m[i]) - m[j]) + g;
            a[i][j] = v;
            a[j][i] = v;
        }
    // The diagonal must be cleared after the loop above, which fills it with centred values too.
    for (int i = 0; i < n; ++i) a[i][i] = 0;
    return g;
}

// Gives n(n - 3) / 2, for example 5 for n = 5. The product is always even, so halving loses
// nothing; the half matches sums that take each pair once. It is 0 for n = 3.
static double divisor_d(int n) {
    int n_minus_3 = n - 3;
    double product = static_cast<double>(n) * static_cast<double>(n_minus_3);
    int truncated = static_cast<int>(product);
    int halved = truncated / 2;
    return static_cast<double>(halved);
}

// Both routines prepare the same four matrices.
static void centred_pair(const double *x, const double *y, int n, Matrix &a,
                         Matrix &b) {
    int size = n > 0 ? n : 0;
    Matrix dx(size, std::vector<double>(size, 0.0));
    Matrix dy(size, std::vector<double>(size, 0.0));
    euclidean_distance(x, dx, n, 1);
    euclidean_distance(y, dy, n, 1);
    a.assign(size, std::vector<double>(size, 0.0));
    b.assign(size, std::vector<double>(size, 0.0));
    akl(dx, a, n);
    akl(dy, b, n);
}

Dcov dcov_new(const double *x, const double *y, int n) {
    Matrix a, b;
    centred_pair(x, y, n, a, b);
    double d = divisor_d(n);
    Dcov out{0, 0};
    if (n <= 0) {
        out.dcov = 0 / d;
        out.variance_product = (0 / d) * (0 / d);
        return out;
    }
    double s_ab = 0, s_aa = 0, s_bb = 0;
    for (int k = 1; k < n; ++k)
        for (int l = 0; l < k; ++l) {
            s_ab = s_ab + a[k][l] * b[k][l];
            s_aa = s_aa + a[k][l] * a[k][l];
            s_bb = s_bb + b[k][l] * b[k][l];
        }
    out.dcov = s_ab / d;
    out.variance_product = (s_aa / d) * (s_bb / d);
    return out;
}

double dcov_new_m(const double *x, const double *y, int n, double *accumulator) {
    Matrix a, b;
    centred_pair(x, y, n, a, b);
    double d = divisor_d(n);
    if (n <= 0) return 0 / d;
    double out = 0;
    for (int k = 1; k < n; ++k)
        for (int l = 0; l < k; ++l) {
            double product = a[k][l] * b[k][l];
            // Packs the lower triangle row by row, so cell (3, 1) is at 3 + 1 = 4 and n(n - 1) / 2
            // cells are needed. The products go in undivided; only the returned sum is divided by
            // d.
            accumulator[k * (k - 1) / 2 + l] += product;
            out = out + product;
        }
    return out / d;
}

void dcov_l2(const double *block, int n, int p, double *dcov_sum,
             double *variance_product_sum) {
    Matrix rows = variable_rows(block, n, p);
    for (int i = 1; i < p; ++i)
        for (int j = 0; j < i; ++j) {
            Dcov pair = dcov_new(rows[i].data(), rows[j].data(), n);
            *dcov_sum = *dcov_sum + pair.dcov;
            *variance_product_sum = *variance_product_sum + pair.variance_product;
        }
}

// Adds to the sums already in s and raises its maxima, but restarts pairs_scanned at 0. The
// covariance and Pearson terms read x_block, while the Kendall and Spearman terms read y_block,
// which must hold ranks for the latter.
void mutual_m(const double *x_block, int m, const double *y_block, int n, int p,
              Scan &s) {
    int cells = n * (n - 1) / 2;
    std::vector<double> accumulator(cells > 0 ? cells : 0, 0.0);
    Matrix x = variable_rows(x_block, n, p);
    Matrix y = variable_rows(y_block, n, p);
    s.pairs_scanned = 0;
    for (int i = 1; i < p; ++i)
        for (int j = 0; j < i; ++j) {
            // Skips pairs whose indices lie closer than m; with m of 1 or less every pair is kept.
            if (!(i - j >= m)) continue;
            s.pairs_scanned += 1;
            double scratch = dcov_new_m(x[i].data(), x[j].data(), n, accumulator.data());
            s.dcov_sum = s.dcov_sum + scratch;
            double r = pearson(x[i].data(), x[j].data(), n);
            double big_r = r * r;
            double tau = kendall(y[i].data(), y[j].data(), n);
            double big_t = tau * tau;
            double sum = 0;
            for (int k = 0; k < n; ++k) {
                double d = y[i][k] - y[j][k];
                sum = sum + d * d;
            }
            double big_n = n;
            double rho = 1 - ((6 * sum) / big_n) / (big_n * big_n - 1);
            double big_q = rho * rho;
            s.pearson_sum = s.pearson_sum + big_r;
            s.kendall_sum = s.kendall_sum + big_t;
            s.spearman_sum = s.spearman_sum + big_q;
            if (big_r >= s.pearson_max) s.pearson_max = big_r;
            if (big_t >= s.kendall_max) s.kendall_max = big_t;
            if (big_q >= s.spearman_max) s.spearman_max = big_q;
        }
    // The accumulator now holds each cell summed over all scanned pairs, and squaring happens only
    // after that. The caller's entry value is part of v, so it is divided by d as well.
    double v = s.variance_term;
    for (int c = 0; c < cells; ++c) v = v + accumulator[c] * accumulator[c];
    double d = static_cast<double>(n) * static_cast<double>(n - 1) * 0.5;
    s.variance_term = v / d;
}

}  // namespace oracle
