/* The processor model that clang's __builtin_cpu_supports reads on x86-64,
 * for the macOS cross-build only.  On a Mac, clang links it from its own
 * runtime (libclang_rt.osx.a); the toolchain used here has none, so this
 * file gives the two features the library asks about, with the same layout:
 * three words of vendor, type and subtype, then a word of feature bits in
 * which bit 2 is POPCNT and bit 10 is AVX2 (AVX2 only where the operating
 * system saves the 256-bit registers).  Filled once when the library is
 * loaded, as the runtime's own is. */
#include <cpuid.h>

struct processor_model {
    unsigned vendor, type, subtype;
    unsigned features[1];
};

__attribute__((visibility("hidden"))) struct processor_model __cpu_model;

static unsigned long long extended_control_register(unsigned index) {
    unsigned low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    return ((unsigned long long)high << 32) | low;
}

__attribute__((constructor)) static void detect_processor_features(void) {
    unsigned a, b, c, d, features = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return;
    if (c & bit_POPCNT) features |= 1u << 2;
    const int avx_saved = (c & bit_OSXSAVE) && (c & bit_AVX) &&
                          (extended_control_register(0) & 6) == 6;
    if (avx_saved && __get_cpuid_max(0, 0) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        if (b & bit_AVX2) features |= 1u << 10;
    }
    __cpu_model.features[0] = features;
}
