// Loads the R package's Tarnwick.dll as R does on Windows -- LoadLibrary,
// then R_init_Tarnwick with the package's DllInfo -- against the stand-in
// R.dll beside it, which records the registration (r_stand_in.c).  Then:
// every registered routine lies in the DLL; each .C routine is the routine
// the DLL exports under that name, so R's registered and exported views
// agree; dynamic lookup is off; a .Call entry of no argument (argv[1]) runs
// and returns a positive integer; and tw_distance_variances, a .Call entry
// on the package's threaded runner, gives the same bits on 1 to 8 threads
// (winpthreads under the threads of std::thread).
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "r_stand_in.h"

namespace {

int failures = 0;

void fail(const char *what, const char *name) {
    std::fprintf(stderr, "%s: %s\n", what, name);
    ++failures;
}

bool inside(HMODULE dll, DL_FUNC fun) {
    MEMORY_BASIC_INFORMATION region;
    return VirtualQuery(reinterpret_cast<const void *>(fun), &region, sizeof region) != 0 &&
           region.AllocationBase == reinterpret_cast<void *>(dll);
}

// The registered .Call routine of that name, if it takes `arguments`.
DL_FUNC call_routine(const stand_in_registration *r, const char *name, int arguments) {
    for (const R_CallMethodDef *m = r->call_routines; m->name != nullptr; ++m)
        if (std::strcmp(m->name, name) == 0 && m->numArgs == arguments) return m->fun;
    std::fprintf(stderr, "no registered .Call routine %s of %d arguments; of %d there are:\n", name,
                 arguments, arguments);
    for (const R_CallMethodDef *m = r->call_routines; m->name != nullptr; ++m)
        if (m->numArgs == arguments) std::fprintf(stderr, "  %s\n", m->name);
    ++failures;
    return nullptr;
}

SEXP integer(int value) {
    SEXP x = Rf_allocVector(INTSXP, 1);
    INTEGER(x)[0] = value;
    return x;
}

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The columns' distance variances of one n x p sample (multiples of 2^-20
// from splitmix64, the same on every platform) on 1, 2, 3 and 8 threads:
// the runner splits the columns into blocks of 16, so 100 columns give up to
// 7 workers.
void distance_variances_on_threads(const stand_in_registration *r) {
    DL_FUNC fun = call_routine(r, "tw_distance_variances", 4);
    if (fun == nullptr) return;
    auto variances = reinterpret_cast<SEXP (*)(SEXP, SEXP, SEXP, SEXP)>(
        reinterpret_cast<void (*)()>(fun));
    const int n = 40, p = 100;
    SEXP x = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n) * p);
    std::uint64_t state = 26;
    for (R_xlen_t k = 0; k < XLENGTH(x); ++k) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        REAL(x)[k] = static_cast<double>((z ^ (z >> 31)) >> 44) * 0x1p-20;
    }
    std::vector<std::uint64_t> one_thread;
    for (int threads : {1, 2, 3, 8}) {
        SEXP v = variances(x, integer(n), integer(p), integer(threads));
        if (TYPEOF(v) != REALSXP || XLENGTH(v) != p) {
            fail("tw_distance_variances", "not p doubles");
            return;
        }
        std::vector<std::uint64_t> bits;
        for (int k = 0; k < p; ++k) {
            if (!(REAL(v)[k] > 0 && std::isfinite(REAL(v)[k])))
                fail("tw_distance_variances", "a variance not positive and finite");
            bits.push_back(bits_of(REAL(v)[k]));
        }
        if (threads == 1)
            one_thread = bits;
        else if (bits != one_thread)
            fail("tw_distance_variances", "other bits on more threads than on one");
    }
    std::printf("tw_distance_variances: %d columns, the same bits on 1, 2, 3 and 8 threads\n", p);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: package_dll_host <.Call routine of no argument>\n");
        return 2;
    }
    const char *entry = argv[1];
    HMODULE dll = LoadLibraryA("Tarnwick.dll");
    if (dll == nullptr) {
        std::fprintf(stderr, "cannot load Tarnwick.dll (error %lu)\n", GetLastError());
        return 1;
    }
    FARPROC init = GetProcAddress(dll, "R_init_Tarnwick");
    if (init == nullptr) {
        std::fprintf(stderr, "Tarnwick.dll does not export R_init_Tarnwick\n");
        return 1;
    }
    // R's DllInfo is opaque to a package; any distinct address will do.
    static char info_storage[256];
    DllInfo *info = reinterpret_cast<DllInfo *>(info_storage);
    reinterpret_cast<void (*)(DllInfo *)>(reinterpret_cast<void (*)()>(init))(info);

    const stand_in_registration *r = stand_in_registered();
    if (r->calls != 1 || r->dll != info) fail("R_registerRoutines", "not called once with the DllInfo");
    if (r->dynamic_symbols != 0) fail("R_useDynamicSymbols", "dynamic lookup not turned off");
    if (r->c_routines == nullptr || r->call_routines == nullptr) {
        fail("R_registerRoutines", "no .C or no .Call table");
        return 1;
    }

    int c_count = 0;
    for (const R_CMethodDef *m = r->c_routines; m->name != nullptr; ++m, ++c_count) {
        FARPROC exported = GetProcAddress(dll, m->name);
        if (exported == nullptr)
            fail(".C routine not exported", m->name);
        else if (reinterpret_cast<DL_FUNC>(exported) != m->fun)
            fail(".C routine registered at another address than its export", m->name);
    }
    int call_count = 0;
    for (const R_CallMethodDef *m = r->call_routines; m->name != nullptr; ++m, ++call_count)
        if (!inside(dll, m->fun)) fail(".Call routine outside Tarnwick.dll", m->name);
    if (c_count == 0 || call_count == 0) fail("R_registerRoutines", "an empty table");
    std::printf("R_init_Tarnwick registered %d .C and %d .Call routines\n", c_count, call_count);

    if (DL_FUNC fun = call_routine(r, entry, 0)) {
        SEXP value = reinterpret_cast<SEXP (*)(void)>(reinterpret_cast<void (*)()>(fun))();
        if (TYPEOF(value) != INTSXP || XLENGTH(value) != 1 || INTEGER(value)[0] < 1)
            fail("not a positive integer from", entry);
        else
            std::printf("%s() = %d\n", entry, INTEGER(value)[0]);
    }
    distance_variances_on_threads(r);
    return failures == 0 ? 0 : 1;
}
