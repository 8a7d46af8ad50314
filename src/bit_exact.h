// Every result of this library is defined to the last bit in IEEE double
// arithmetic: each product is rounded before it is added, and sums run in
// their stated order.  The build turns off contraction into fused
// multiply-add (-ffp-contract=off, written into Makevars by configure); clang
// is told again here, and a fast-math build is refused outright.
#ifndef TARNWICK_BIT_EXACT_H
#define TARNWICK_BIT_EXACT_H

#if defined(__FAST_MATH__)
#error "Tarnwick must not be compiled with -ffast-math: its results are fixed to the bit"
#endif

#if defined(__clang__)
#pragma clang fp contract(off)
#endif

#endif
