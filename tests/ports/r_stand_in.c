/* The part of R's API that the test host's R.dll implements: what loading a
 * package and running its registration routine need, and Rf_ScalarInteger
 * for the result of a .Call entry that takes no argument.  The allocation
 * routines are host_stand_in.c's; every other R name the package imports is
 * a generated stub that stops the process naming itself. */
#include <stdlib.h>

#include "r_stand_in.h"

static struct stand_in_registration recorded = {0, NULL, NULL, NULL, -1, -1};

int R_registerRoutines(DllInfo *info, const R_CMethodDef *const croutines,
                       const R_CallMethodDef *const callRoutines,
                       const R_FortranMethodDef *const fortranRoutines,
                       const R_ExternalMethodDef *const externalRoutines) {
    (void)fortranRoutines;
    (void)externalRoutines;
    recorded.calls++;
    recorded.dll = info;
    recorded.c_routines = croutines;
    recorded.call_routines = callRoutines;
    return 1;
}

Rboolean R_useDynamicSymbols(DllInfo *info, Rboolean value) {
    (void)info;
    Rboolean old = recorded.dynamic_symbols == 0 ? FALSE : TRUE;
    recorded.dynamic_symbols = value;
    return old;
}

Rboolean R_forceSymbols(DllInfo *info, Rboolean value) {
    (void)info;
    Rboolean old = recorded.force_symbols == 1 ? TRUE : FALSE;
    recorded.force_symbols = value;
    return old;
}

/* Here a SEXP of this host points at the int itself. */
SEXP Rf_ScalarInteger(int value) {
    int *cell = malloc(sizeof *cell);
    if (cell == NULL) abort();
    *cell = value;
    return (SEXP)(void *)cell;
}

int stand_in_integer(SEXP value) { return *(const int *)(const void *)value; }

const struct stand_in_registration *stand_in_registered(void) { return &recorded; }
