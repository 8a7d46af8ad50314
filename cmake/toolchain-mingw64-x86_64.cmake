# Cross-build for 64-bit Windows with Debian's mingw-w64, run under 64-bit Wine:
#   cmake -S . -B build/windows64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TARNWICK_MINGW_PREFIX x86_64-w64-mingw32)

# Windows x64 promises only a 16-byte-aligned stack, where an aligned move of
# a spilled 32-byte AVX2 vector would fault; the assembler writes every
# aligned vector move in its unaligned form (the same data moved, at no cost
# when it is aligned), and TARNWICK_UNALIGNED_VECTOR_MOVES tells the sources
# so, which lets them enable their AVX2 kernels.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move -DTARNWICK_UNALIGNED_VECTOR_MOVES")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move -DTARNWICK_UNALIGNED_VECTOR_MOVES")

# Debian's 64-bit loader, which needs no wine32.
find_program(TARNWICK_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TARNWICK_WINE wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
