/* What the test host's R.dll (r_stand_in.c) records of a package's
 * R_init_<package> and its calls into R, for the program that loads the
 * package (package_dll_host.cpp), which makes its vectors with the same
 * R.dll's Rf_allocVector, REAL and INTEGER. */
#ifndef TARNWICK_R_STAND_IN_H
#define TARNWICK_R_STAND_IN_H

#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

struct stand_in_registration {
    int calls;                      /* of R_registerRoutines */
    DllInfo *dll;                   /* the DllInfo it was given */
    const R_CMethodDef *c_routines; /* the tables, as given */
    const R_CallMethodDef *call_routines;
    int dynamic_symbols;            /* last R_useDynamicSymbols value, -1 if not called */
    int force_symbols;              /* last R_forceSymbols value, -1 if not called */
    long toplevel_calls;            /* of R_ToplevelExec */
    long interrupt_checks;          /* of R_CheckUserInterrupt */
};

const struct stand_in_registration *stand_in_registered(void);

#ifdef __cplusplus
}
#endif
#endif
