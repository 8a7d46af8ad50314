/* The part of R's API that the test host's R.dll implements: what loading a
 * package and running its registration routine need, and the vectors,
 * errors and interrupt checks of .Call entries that take and return plain
 * vectors.  The allocation routines are host_stand_in.c's; every other R name
 * the package imports is a generated stub that stops the process naming
 * itself.  A .Call entry runs here on the host's thread, as in R; an R error
 * or interrupt ends the process with a message (R would unwind to its
 * prompt). */
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "r_stand_in.h"

static struct stand_in_registration recorded = {0, NULL, NULL, NULL, -1, -1, 0, 0};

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

/* A SEXP of this host: a vector's type and length, then its elements. */
struct vector {
    SEXPTYPE type;
    R_xlen_t length;
    double elements[]; /* aligned for doubles; ints and logicals use the start */
};

static struct vector *vector_of(SEXP x) { return (struct vector *)(void *)x; }

static void stop(const char *what) {
    fprintf(stderr, "stand-in R.dll: %s\n", what);
    fflush(stderr);
    exit(3);
}

SEXP Rf_allocVector(SEXPTYPE type, R_xlen_t length) {
    size_t size = type == REALSXP ? sizeof(double) : type == INTSXP || type == LGLSXP ? sizeof(int) : 0;
    if (size == 0) stop("Rf_allocVector: only double, integer and logical vectors here");
    struct vector *v = calloc(1, sizeof *v + size * (size_t)(length > 0 ? length : 1));
    if (v == NULL) stop("Rf_allocVector: out of memory");
    v->type = type;
    v->length = length;
    return (SEXP)(void *)v;
}

static void *elements_of(SEXP x, SEXPTYPE type, const char *accessor) {
    if (vector_of(x)->type != type) stop(accessor);
    return vector_of(x)->elements;
}

int(TYPEOF)(SEXP x) { return (int)vector_of(x)->type; }
R_xlen_t(XLENGTH)(SEXP x) { return vector_of(x)->length; }
double *(REAL)(SEXP x) { return elements_of(x, REALSXP, "REAL() of another type"); }
int *(INTEGER)(SEXP x) { return elements_of(x, INTSXP, "INTEGER() of another type"); }
int *(LOGICAL)(SEXP x) { return elements_of(x, LGLSXP, "LOGICAL() of another type"); }

SEXP Rf_ScalarInteger(int value) {
    SEXP x = Rf_allocVector(INTSXP, 1);
    INTEGER(x)[0] = value;
    return x;
}

SEXP Rf_ScalarLogical(int value) {
    SEXP x = Rf_allocVector(LGLSXP, 1);
    LOGICAL(x)[0] = value;
    return x;
}

SEXP Rf_ScalarReal(double value) {
    SEXP x = Rf_allocVector(REALSXP, 1);
    REAL(x)[0] = value;
    return x;
}

/* R's NA of logicals and integers, INT_MIN (its R_NaInt is a variable of
 * R.dll, which this file defines no copy of). */
int Rf_asLogical(SEXP x) {
    if (XLENGTH(x) < 1) return INT_MIN;
    return TYPEOF(x) == LGLSXP ? LOGICAL(x)[0] : TYPEOF(x) == INTSXP ? INTEGER(x)[0] != 0 : INT_MIN;
}

/* Nothing is collected here, so nothing needs protecting. */
SEXP Rf_protect(SEXP x) { return x; }
void Rf_unprotect(int count) { (void)count; }

/* Interrupt checks run inside R_ToplevelExec, which returns TRUE when the
 * function returned; no interrupt ever arrives here. */
Rboolean R_ToplevelExec(void (*fun)(void *), void *data) {
    recorded.toplevel_calls++;
    fun(data);
    return TRUE;
}

void R_CheckUserInterrupt(void) { recorded.interrupt_checks++; }

/* A check in a computation that has run a while catches R errors around it
 * (a time limit is one); no error ever arrives here, so the body runs and
 * its value is returned. */
SEXP R_tryCatchError(SEXP (*body)(void *), void *body_data, SEXP (*handler)(SEXP, void *),
                     void *handler_data) {
    (void)handler;
    (void)handler_data;
    return body(body_data);
}

void Rf_onintr(void) { stop("interrupted (Rf_onintr)"); }

void Rf_error(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    fprintf(stderr, "stand-in R.dll: R error: ");
    vfprintf(stderr, format, arguments);
    fprintf(stderr, "\n");
    va_end(arguments);
    fflush(stderr);
    exit(3);
}

void REprintf(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
}

const struct stand_in_registration *stand_in_registered(void) { return &recorded; }
