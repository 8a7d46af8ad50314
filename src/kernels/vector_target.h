// The vector targets: the one list that names them, with what each needs of
// the processor, and everything derived from it (the Target enum, the
// per-target instantiation and dispatch of the kernels, the detection of the
// best target).
//
// Kernels are written once with the compilers' generic vector extensions and
// compiled once per target of TARNWICK_TARGETS: the baseline every build has
// (SSE2 on x86, NEON on arm64, plain scalar code elsewhere) and, on x86,
// AVX2 and AVX-512, chosen per call from what the processor reports.  Vector
// add, multiply, divide and square root round each lane exactly as the
// scalar operation does, and no target enables "fma": every target gives the
// same bits, which the differential tests check by running every kernel on
// every target the machine has (the Target argument of the internal kernels
// and drivers is the hook that forces a choice; the exported routines pass
// best_target()).
//
// A kernel file writes its bodies as templates over a target's traits and
// instantiates them with TARNWICK_FOR_EACH_TARGET(X); each X(name, ATTRIBUTE,
// Traits) defines functions suffixed _name compiled with ATTRIBUTE, and
// TARNWICK_DISPATCH(target, prefix, args), an expression, calls the one for
// `target`.  Adding a target is one entry in TARNWICK_TARGETS and, where a
// kernel needs it, that target's own piece of the kernel (named by the
// entry's name, as DCOV_BROADCAST_<name>).
#ifndef TARNWICK_VECTOR_TARGET_H
#define TARNWICK_VECTOR_TARGET_H

#include <stddef.h>

// AVX2 and AVX-512 on x86 with gcc or clang.  On Windows only where every
// vector move is assembled unaligned (TARNWICK_UNALIGNED_VECTOR_MOVES, set
// with the assembler's -muse-unaligned-vector-move): mingw's gcc cannot align
// stack frames beyond 16 bytes, so an aligned spill of a 32- or 64-byte
// vector could fault.  AVX-512 on x86-64 only, and not on macOS, whose
// builds keep the targets they have.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && \
    (!defined(_WIN32) || defined(TARNWICK_UNALIGNED_VECTOR_MOVES))
#define TARNWICK_HAVE_AVX2 1
#if defined(__x86_64__) && !defined(__APPLE__)
#define TARNWICK_HAVE_AVX512 1
#endif
#endif

#define TARNWICK_INLINE inline __attribute__((always_inline))

namespace tarnwick {

// Two, four and eight doubles (and 64-bit integers, for comparison masks).
// Each type has its lanes on every target: a four-double vector is two SSE2
// or NEON registers on the baseline, one register on AVX2 and AVX-512.
typedef double double2 __attribute__((vector_size(16)));
typedef long long int2x64 __attribute__((vector_size(16)));
typedef double double4 __attribute__((vector_size(32)));
typedef long long int4x64 __attribute__((vector_size(32)));
typedef double double8 __attribute__((vector_size(64)));
typedef long long int8x64 __attribute__((vector_size(64)));

// What each target's kernels use: the natural vector of the correlation
// kernels, how many rows of them and how many panels of columns per call
// keep the adders busy in the registers the target has (sixteen, or
// thirty-two with AVX-512).
struct BaselineTraits {
    typedef double2 wide;
    typedef int2x64 wide_mask;
    static constexpr int rows = 3;
    static constexpr int column_panels = 1;
};
struct Avx2Traits {
    typedef double4 wide;
    typedef int4x64 wide_mask;
    static constexpr int rows = 6;
    static constexpr int column_panels = 1;
};
struct Avx512Traits {
    typedef double8 wide;
    typedef int8x64 wide_mask;
    static constexpr int rows = 6;
    static constexpr int column_panels = 4;
};

// The list, in rising order of preference: L(C, name, ATTRIBUTE, Traits,
// supported), `supported` an expression true when this processor (and its
// operating system, which must save the wider registers) runs the target.
// C is passed through to L untouched.  avx512 asks for F, DQ, BW and VL; its
// Kendall pair-bit count also uses VPOPCNTDQ, asked separately per call
// (kendall_count.cpp), since some processors with the rest lack it.
#define TARNWICK_TARGET_BASELINE(L, C) L(C, baseline, , ::tarnwick::BaselineTraits, true)
#if TARNWICK_HAVE_AVX2
#define TARNWICK_TARGET_AVX2(L, C)                                           \
    L(C, avx2, __attribute__((target("avx2,popcnt"))), ::tarnwick::Avx2Traits, \
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
#else
#define TARNWICK_TARGET_AVX2(L, C)
#endif
#if TARNWICK_HAVE_AVX512
#define TARNWICK_TARGET_AVX512(L, C)                                                         \
    L(C, avx512, __attribute__((target("avx2,popcnt,avx512f,avx512dq,avx512bw,avx512vl"))), \
      ::tarnwick::Avx512Traits,                                                              \
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&                  \
          __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&         \
          __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
#else
#define TARNWICK_TARGET_AVX512(L, C)
#endif
#define TARNWICK_TARGETS(L, C) \
    TARNWICK_TARGET_BASELINE(L, C) TARNWICK_TARGET_AVX2(L, C) TARNWICK_TARGET_AVX512(L, C)

#define TARNWICK_TARGET_ENUMERATOR(C, NAME, ATTRIBUTE, TRAITS, SUPPORTED) NAME,
enum class Target { TARNWICK_TARGETS(TARNWICK_TARGET_ENUMERATOR, ~) };
#undef TARNWICK_TARGET_ENUMERATOR

#define TARNWICK_TARGET_COUNTED(C, NAME, ATTRIBUTE, TRAITS, SUPPORTED) +1
constexpr int kTargetCount = 0 TARNWICK_TARGETS(TARNWICK_TARGET_COUNTED, ~);
#undef TARNWICK_TARGET_COUNTED

// X(name, ATTRIBUTE, Traits) for every target.
#define TARNWICK_TARGET_INSTANCE(X, NAME, ATTRIBUTE, TRAITS, SUPPORTED) X(NAME, ATTRIBUTE, TRAITS)
#define TARNWICK_FOR_EACH_TARGET(X) TARNWICK_TARGETS(TARNWICK_TARGET_INSTANCE, X)

// prefix##name args for the target's name; the list's entries in a chain of
// conditions, the baseline's call closing it.
#define TARNWICK_TARGET_CASE(C, NAME, ATTRIBUTE, TRAITS, SUPPORTED) \
    TARNWICK_TARGET_CASE_OF(NAME, TARNWICK_TARGET_UNPACK C)
#define TARNWICK_TARGET_UNPACK(...) __VA_ARGS__
#define TARNWICK_TARGET_CASE_OF(...) TARNWICK_TARGET_CASE_BODY(__VA_ARGS__)
#define TARNWICK_TARGET_CASE_BODY(NAME, target, prefix, args) \
    (target) == ::tarnwick::Target::NAME ? prefix##NAME args:
#define TARNWICK_DISPATCH(target, prefix, args) \
    (TARNWICK_TARGETS(TARNWICK_TARGET_CASE, (target, prefix, args)) prefix##baseline args)

// Every target's name, in the list's order.
#define TARNWICK_TARGET_NAME(C, NAME, ATTRIBUTE, TRAITS, SUPPORTED) #NAME,
constexpr const char *kTargetNames[] = {TARNWICK_TARGETS(TARNWICK_TARGET_NAME, ~)};
#undef TARNWICK_TARGET_NAME

inline const char *target_name(Target target) { return kTargetNames[static_cast<int>(target)]; }

// Whether this processor runs `target`: asked per call, no state kept here.
#define TARNWICK_TARGET_SUPPORTED(C, NAME, ATTRIBUTE, TRAITS, SUPPORTED) \
    case Target::NAME: return SUPPORTED;
inline bool target_supported(Target target) {
    switch (target) { TARNWICK_TARGETS(TARNWICK_TARGET_SUPPORTED, ~) }
    return false;
}
#undef TARNWICK_TARGET_SUPPORTED

// The last target of the list this processor runs.
inline Target best_target() {
    for (int t = kTargetCount - 1; t > 0; --t)
        if (target_supported(static_cast<Target>(t))) return static_cast<Target>(t);
    return Target::baseline;
}

}  // namespace tarnwick

#endif
