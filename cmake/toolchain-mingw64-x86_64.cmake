# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# which GoogleTest needs for std::mutex):
#   cmake -S . -B build/windows64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(TARNWICK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNWICK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNWICK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNWICK_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${TARNWICK_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${TARNWICK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows x64 promises only a 16-byte-aligned stack, where an aligned move of
# a spilled 32-byte AVX2 vector would fault; the assembler writes every
# aligned vector move in its unaligned form (the same data moved, at no cost
# when it is aligned), and TARNWICK_UNALIGNED_VECTOR_MOVES tells the sources
# so, which lets them enable their AVX2 kernels.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move -DTARNWICK_UNALIGNED_VECTOR_MOVES")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move -DTARNWICK_UNALIGNED_VECTOR_MOVES")

# Everything from the compiler's runtime (libgcc, libstdc++, winpthreads) is
# linked in: a program that needs libgcc_s_dw2-1.dll beside it fails to start.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Test programs run under 64-bit Wine (Debian's wine64 loader, which needs no
# wine32), in a prefix of this build tree's own.
find_program(TARNWICK_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TARNWICK_WINE wine64)
if(TARNWICK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all
      "WINEDLLOVERRIDES=mscoree,mshtml=" ${TARNWICK_WINE})
endif()
