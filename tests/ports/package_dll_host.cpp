// Loads the R package's Tarnwick.dll as R does on Windows -- LoadLibrary,
// then R_init_Tarnwick with the package's DllInfo -- against the stand-in
// R.dll beside it, which records the registration (r_stand_in.c).  Then:
// every registered routine lies in the DLL; each .C routine is the routine
// the DLL exports under that name, so R's registered and exported views
// agree; dynamic lookup is off; and one .Call entry that takes no argument
// (argv[1]) runs and returns its integer.
#include <windows.h>

#include <cstdio>
#include <cstring>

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
    DL_FUNC found = nullptr;
    int found_args = -1;
    for (const R_CallMethodDef *m = r->call_routines; m->name != nullptr; ++m, ++call_count) {
        if (!inside(dll, m->fun)) fail(".Call routine outside Tarnwick.dll", m->name);
        if (std::strcmp(m->name, entry) == 0) {
            found = m->fun;
            found_args = m->numArgs;
        }
    }
    if (c_count == 0 || call_count == 0) fail("R_registerRoutines", "an empty table");
    if (found == nullptr || found_args != 0) {
        fail("no registered .Call routine of no argument named", entry);
        for (const R_CallMethodDef *m = r->call_routines; m->name != nullptr; ++m)
            if (m->numArgs == 0) std::fprintf(stderr, "  one of no argument: %s\n", m->name);
        return 1;
    }
    SEXP value = reinterpret_cast<SEXP (*)(void)>(reinterpret_cast<void (*)()>(found))();
    const int result = stand_in_integer(value);
    if (result < 1) fail("the .Call routine returned less than 1", entry);
    std::printf("R_init_Tarnwick registered %d .C and %d .Call routines; %s() = %d\n", c_count,
                call_count, entry, result);
    return failures == 0 ? 0 : 1;
}
