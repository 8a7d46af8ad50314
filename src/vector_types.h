// The vector types and target switches of the correlation kernels.
//
// Kernels are written with the compilers' generic vector extensions, so the
// same code compiles to SSE2 on any x86, to AVX2 in functions marked
// target("avx2") and chosen at run time, and to NEON on arm64.  Vector add,
// multiply, divide and square root round each lane exactly as the scalar
// operation does; the "fma" target is never enabled.
#ifndef TARNWICK_VECTOR_TYPES_H
#define TARNWICK_VECTOR_TYPES_H

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define TARNWICK_X86 1
// AVX2 kernels keep 32-byte vectors on the stack; mingw's gcc cannot align
// its stack frames beyond 16 bytes, so Windows builds stay with SSE2.
#if !defined(_WIN32)
#define TARNWICK_AVX2 1
#endif
#endif

#define TARNWICK_INLINE inline __attribute__((always_inline))

namespace tarnwick {

typedef double double2 __attribute__((vector_size(16)));
typedef long long int2x64 __attribute__((vector_size(16)));
#if TARNWICK_AVX2
typedef double double4 __attribute__((vector_size(32)));
typedef long long int4x64 __attribute__((vector_size(32)));

inline bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
#endif

}  // namespace tarnwick

#endif
