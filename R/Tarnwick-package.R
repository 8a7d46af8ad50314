# Tarnwick: the compiled routines are loaded by useDynLib(Tarnwick) and called
# through .C(..., PACKAGE = "Tarnwick").
NULL
