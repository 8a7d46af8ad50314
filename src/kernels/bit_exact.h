// Every result of this library is defined to the last bit in IEEE double
// arithmetic: each product is rounded before it is added, and sums run in
// their stated order.  The build turns off contraction into fused
// multiply-add (-ffp-contract=off, written into Makevars by configure); clang
// is told again here, and a fast-math or x87 build is refused outright.
#ifndef TARNWICK_BIT_EXACT_H
#define TARNWICK_BIT_EXACT_H

#if defined(__FAST_MATH__)
#error "Tarnwick must not be compiled with -ffast-math: its results are fixed to the bit"
#endif

// On 32-bit x86 the compiler may keep intermediates in the x87 registers'
// 80-bit format, which rounds differently; SSE2 arithmetic rounds every
// operation to double (-msse2 -mfpmath=sse).
#if defined(__i386__) && !defined(__SSE2_MATH__)
#error "Tarnwick's 32-bit x86 build needs SSE2 arithmetic: compile with -msse2 -mfpmath=sse"
#endif

#if defined(__clang__)
#pragma clang fp contract(off)
#endif

#endif
