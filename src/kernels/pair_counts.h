// The count of observation pairs, defined once for every layer: the cells of
// a distance matrix's packed lower triangle, and the pairs Kendall's score
// runs over.
#ifndef TARNWICK_PAIR_COUNTS_H
#define TARNWICK_PAIR_COUNTS_H

#include <stdint.h>

namespace tarnwick {

// n(n - 1)/2 for n >= 2, else 0; exact for every int n.
inline int64_t observation_pairs(int n) {
    const int64_t m = n;
    return m >= 2 ? m * (m - 1) / 2 : 0;
}

// n(n - 1)/2 formed in double arithmetic as n * (n - 1) * 0.5, the order the
// banded scan's variance term divides by.
inline double observation_pairs_as_double(int n) {
    return static_cast<double>(n) * static_cast<double>(n - 1) * 0.5;
}

}  // namespace tarnwick

#endif
