// The vector targets: the one place that names them, detects them and holds
// the vector types.
//
// Kernels are written once with the compilers' generic vector extensions and
// compiled once per target: the baseline every build has (SSE2 on x86, NEON
// on arm64, plain scalar code elsewhere) and, on x86, AVX2, chosen per call
// from what the processor reports.  Vector add, multiply, divide and square
// root round each lane exactly as the scalar operation does, and no target
// enables "fma": every target gives the same bits, which the differential
// tests check by running every kernel on every target the machine has (the
// Target argument of the internal kernels and drivers is that hook; the
// exported routines pass best_target()).
//
// A kernel file writes its bodies as templates over a target's traits and
// instantiates them with TARNWICK_FOR_EACH_TARGET(X); each X(name, ATTRIBUTE,
// Traits) defines functions suffixed _name compiled with ATTRIBUTE, and
// TARNWICK_DISPATCH(target, prefix, args), an expression, calls the one for
// `target`.  A new
// target is one new entry in the enum, the list, the dispatch and the
// detection below: no kernel file changes.
#ifndef TARNWICK_VECTOR_TARGET_H
#define TARNWICK_VECTOR_TARGET_H

#include <string.h>

// AVX2 on x86 with gcc or clang.  On Windows only where every vector move is
// assembled unaligned (TARNWICK_UNALIGNED_VECTOR_MOVES, set with the
// assembler's -muse-unaligned-vector-move): mingw's gcc cannot align stack
// frames beyond 16 bytes, so an aligned spill of a 32-byte vector could fault.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && \
    (!defined(_WIN32) || defined(TARNWICK_UNALIGNED_VECTOR_MOVES))
#define TARNWICK_HAVE_AVX2 1
#endif

#define TARNWICK_INLINE inline __attribute__((always_inline))

namespace tarnwick {

enum class Target { baseline, avx2 };

// Two and four doubles (and 64-bit integers, for comparison masks).  The
// four-double type is four lanes on every target: two SSE2 or NEON registers
// on the baseline, one on AVX2.
typedef double double2 __attribute__((vector_size(16)));
typedef long long int2x64 __attribute__((vector_size(16)));
typedef double double4 __attribute__((vector_size(32)));
typedef long long int4x64 __attribute__((vector_size(32)));

// Unaligned loads and stores of a vector at any double.
template <typename V>
TARNWICK_INLINE V load(const double *p) {
    V v;
    memcpy(&v, p, sizeof v);
    return v;
}
template <typename V>
TARNWICK_INLINE void store(double *p, const V &v) {
    memcpy(p, &v, sizeof v);
}

// What each target's kernels use: the natural vector of the correlation
// kernels and how many rows of them fill the sixteen vector registers.
struct BaselineTraits {
    typedef double2 wide;
    typedef int2x64 wide_mask;
    static constexpr int rows = 3;
};
struct Avx2Traits {
    typedef double4 wide;
    typedef int4x64 wide_mask;
    static constexpr int rows = 6;
};

#if TARNWICK_HAVE_AVX2
#define TARNWICK_FOR_EACH_TARGET(X) \
    X(baseline, , ::tarnwick::BaselineTraits) \
    X(avx2, __attribute__((target("avx2,popcnt"))), ::tarnwick::Avx2Traits)
#define TARNWICK_DISPATCH(target, prefix, args) \
    ((target) == ::tarnwick::Target::avx2 ? prefix##avx2 args : prefix##baseline args)
#else
#define TARNWICK_FOR_EACH_TARGET(X) X(baseline, , ::tarnwick::BaselineTraits)
#define TARNWICK_DISPATCH(target, prefix, args) ((void)(target), prefix##baseline args)
#endif

// Whether this processor runs `target`: asked per call, no state kept here.
inline bool target_supported(Target target) {
    switch (target) {
        case Target::baseline: return true;
        case Target::avx2:
#if TARNWICK_HAVE_AVX2
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
            return false;
#endif
    }
    return false;
}

// The widest target this processor runs.
inline Target best_target() {
    return target_supported(Target::avx2) ? Target::avx2 : Target::baseline;
}

}  // namespace tarnwick

#endif
