// Distance matrices, U-centring, and the unbiased squared distance covariance
//
//   dCov^2_n(x, y) = (1 / (n (n - 3))) sum_{k != l} A_kl B_kl
//                  = (1 / D) sum_{k > l} A_kl B_kl,   D = n (n - 3) / 2,
//
// where A and B are the U-centred distance matrices of x and y.
//
// The two-vector routines never build a matrix.  Every cell they sum is a pure
// function of the vector: the distance of observations k > l is
// sqrt((x[k] - x[l])^2), and the U-centred entry is
//
//   A_kl = ((d_kl - m[l]) - m[k]) + G,   l < k,
//
// with m[i] = r_i / (n - 2) and G = T / ((n - 1)(n - 2)), r_i the sum of row i
// of the distance matrix in column order and T the sum of the r_i in row
// order.  Recomputing those values from the vector and its row means gives
// the bits of the matrix form with O(n) working memory.
#include <math.h>

#include "bit_exact.h"
#include "dcov_centred_sums.h"
#include "host_allocator.h"
#include "tarnwick.h"

namespace {

double *doubles(size_t count) { return static_cast<double *>(R_chk_calloc(count, sizeof(double))); }

// Both vectors' row means and grand-mean terms, as dCOV_new and dCOV_new_m
// take them; the three buffers come from the host and go back by release.
// Requires n >= 2.
struct CentredPair {
    dcov::Centring a, b;
    bool plain;  // fabs gives every distance of both vectors
    bool avx2;
    double *row_means_x, *row_means_y, *scratch;
};

CentredPair centre_pair(const double *x, const double *y, int n) {
    const bool avx2 = dcov::use_avx2();
    double *mx = doubles(static_cast<size_t>(n));
    double *my = doubles(static_cast<size_t>(n));
    double *scratch = doubles(static_cast<size_t>(dcov::row_scratch_size(n)));
    const bool plain_x = dcov::distances_are_plain(x, n);
    const bool plain_y = dcov::distances_are_plain(y, n);
    const dcov::Centring a{x, mx, dcov::row_means(x, n, plain_x, mx, scratch, avx2)};
    const dcov::Centring b{y, my, dcov::row_means(y, n, plain_y, my, scratch, avx2)};
    return CentredPair{a, b, plain_x && plain_y, avx2, mx, my, scratch};
}

void release(CentredPair &pair) {
    R_chk_free(pair.row_means_x);
    R_chk_free(pair.row_means_y);
    R_chk_free(pair.scratch);
}

}  // namespace

extern "C" {

void Euclidean_distance(const double *x, double **d, int n, int q) {
    if (n <= 1) return;
    for (int i = 1; i < n; ++i) {
        d[i][i] = 0.0;
        for (int j = 0; j < i; ++j) {
            double s = 0.0;
            for (int k = 0; k < q; ++k) {
                const double diff = x[i * q + k] - x[j * q + k];
                s = s + diff * diff;
            }
            const double distance = sqrt(s);
            d[j][i] = distance;
            d[i][j] = distance;
        }
    }
}

// U-centres d into a from its upper triangle; the row means come from whole
// rows, so a non-symmetric d still gives a symmetric a.
double Akl(double **d, double **a, int n) {
    double *row_means =
        static_cast<double *>(R_chk_calloc(static_cast<size_t>(n), sizeof(double)));
    if (n <= 0) {
        const double g = 0.0 / static_cast<double>((n - 1) * (n - 2));
        R_chk_free(row_means);
        return g;
    }
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
        double row_sum = 0.0;
        for (int j = 0; j < n; ++j) row_sum = row_sum + d[i][j];
        total = total + row_sum;
        row_means[i] = row_sum / static_cast<double>(n - 2);
    }
    const double g = total / static_cast<double>((n - 1) * (n - 2));
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) {
            const double v = ((d[i][j] - row_means[i]) - row_means[j]) + g;
            a[i][j] = v;
            a[j][i] = v;
        }
    for (int i = 0; i < n; ++i) a[i][i] = 0.0;
    R_chk_free(row_means);
    return g;
}

void dCOV_new(const double *x, const double *y, const int *n_ptr, double *dcov,
              double *variance_product) {
    const int n = *n_ptr;
    const double divisor = dcov::unbiased_divisor(n);
    if (n <= 1) {  // no cells: the three sums stay +0
        *dcov = 0.0 / divisor;
        *variance_product = (0.0 / divisor) * (0.0 / divisor);
        return;
    }
    CentredPair pair = centre_pair(x, y, n);
    double s_ab, s_aa, s_bb;
    dcov::sums_of_two(pair.a, pair.b, n, pair.plain, &s_ab, &s_aa, &s_bb, pair.avx2);
    release(pair);
    *dcov = s_ab / divisor;
    *variance_product = (s_aa / divisor) * (s_bb / divisor);
}

void dCOV_new_m(const double *x, const double *y, const int *n_ptr, double *dcov,
                double *pair_accumulator) {
    const int n = *n_ptr;
    const double divisor = dcov::unbiased_divisor(n);
    if (n <= 1) {  // no cells
        *dcov = 0.0 / divisor;
        return;
    }
    CentredPair pair = centre_pair(x, y, n);
    const double s_ab =
        dcov::accumulate_two(pair.a, pair.b, n, pair.plain, pair_accumulator, pair.avx2);
    release(pair);
    *dcov = s_ab / divisor;
}

void dcov_l2(const double *block, const int *n_ptr, const int *p_ptr, double *dcov_sum,
             double *variance_product_sum) {
    dcov::dcov_l2_in_bands(block, *n_ptr, *p_ptr, dcov::band_blocks(*p_ptr), dcov_sum,
                           variance_product_sum);
}

}  // extern "C"

// Every pair's sums come from passes over the cells: per chunk of cells the
// centred entries of the variables are formed, and the Gram kernel advances
// S_ij for the pairs j <= i of one band of rows i together (the diagonal S_ii
// is each variable's own S_AA).  Each S_ij still adds its products in cell
// order, so S_ij / D and (S_ii / D)(S_jj / D) are dCOV_new's outputs for the
// pair.  Bands run in row order and each band's pairs are added onto the
// outputs in pair order (i rising, then j), so over all bands each output
// takes its terms in exactly the pair order of the all-pairs form, whatever
// the band size.  S_jj of a row before the band was kept from its own band.
//
// Working memory besides the variable rows: the panel copy and row means
// (2 P n doubles, P = p rounded up to 8), one band's sums (8 band_blocks P),
// the diagonal sums (p), one chunk of centred entries (240 P) and O(n)
// scratch.  A band re-centres the chunk for the panels it reaches (i < the
// band's end): about 1 / (2 band rows) of its Gram work.
void dcov::dcov_l2_in_bands(const double *block, int n, int p, int band_blocks,
                            double *dcov_sum, double *variance_product_sum) {
    double **rows = alloc_matrix(p, n);
    transform(block, rows, n, p);
    if (p >= 2) {
        const bool avx2 = use_avx2();
        const BandLayout layout = band_layout(p, band_blocks);
        const int stride = layout.stride, blocks_total = layout.blocks_total;
        const int band = layout.band;
        const size_t band_size = layout.band_size;
        double *band_gram = doubles(band_size);
        double *diagonal = doubles(static_cast<size_t>(p));
        const int cells = n * (n - 1) / 2;
        Panels panels = {};
        double *chunk = nullptr;
        if (cells > 0) {
            prepare_panels(rows, n, p, avx2, nullptr, Memory::host, &panels);
            chunk = doubles(static_cast<size_t>(stride) * kChunkCells);
        }
        const double divisor = unbiased_divisor(n);
        for (int block_begin = 0; block_begin < blocks_total; block_begin += band) {
            const int block_end =
                block_begin + band < blocks_total ? block_begin + band : blocks_total;
            const int i_begin = 8 * block_begin;
            const int i_end = 8 * block_end < p ? 8 * block_end : p;
            gram_band_pass(panels, cells, 0, block_begin, block_end, band_size, chunk,
                           band_gram, avx2);
            for (int i = i_begin; i < i_end; ++i)
                diagonal[i] =
                    band_gram[static_cast<size_t>(i - i_begin) * static_cast<size_t>(stride) +
                              static_cast<size_t>(i)];
            for (int i = i_begin > 1 ? i_begin : 1; i < i_end; ++i) {
                const double *gram_i =
                    band_gram + static_cast<size_t>(i - i_begin) * static_cast<size_t>(stride);
                for (int j = 0; j < i; ++j) {
                    const double dcov = gram_i[j] / divisor;
                    const double variance_product =
                        (diagonal[i] / divisor) * (diagonal[j] / divisor);
                    *dcov_sum = *dcov_sum + dcov;
                    *variance_product_sum = *variance_product_sum + variance_product;
                }
            }
        }
        if (cells > 0) {
            R_chk_free(chunk);
            release_panels(panels);
        }
        R_chk_free(diagonal);
        R_chk_free(band_gram);
    }
    free_matrix(rows, p);
}
