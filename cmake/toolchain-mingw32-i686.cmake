# Cross-build for 32-bit Windows with Debian's mingw-w64, run under Wine:
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TARNWICK_MINGW_PREFIX i686-w64-mingw32)

# Doubles in SSE2 registers, rounded to double after every operation, as on
# x86-64: the x87 unit would keep 64-bit significands between operations and
# change the last bits.  -mfpmath=sse alone silently stays on x87 unless SSE2
# is enabled too.  32-bit Windows promises only 4-byte stack alignment, so
# functions realign their frames for aligned vector spills.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")

find_program(TARNWICK_WINE wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
