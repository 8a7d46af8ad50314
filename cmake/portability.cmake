# Checks that the same sources give the same library on every platform.
#
# tarnwick_digest prints the bits of every routine's results on fixed inputs;
# with TARNWICK_REFERENCE_DIGEST naming the program of another build (the
# 64-bit native one), a test requires both to print the same.
#
# On Windows (cross-built with cmake/toolchain-mingw32-i686.cmake or
# cmake/toolchain-mingw64-x86_64.cmake) this also builds Tarnwick.dll against
# a stand-in for R's host DLL, checks its export table, and runs the digest,
# which loads the DLL, under Wine.  On arm64 (cmake/toolchain-aarch64-*.cmake,
# run under QEMU) it checks the library's objects for fused multiply-adds.

set(TARNWICK_REFERENCE_DIGEST "" CACHE FILEPATH
    "tarnwick_digest of a reference build, to compare this build's results with")

if(WIN32)
  # R.dll: the host's two allocation routines, imported by Tarnwick.dll.
  add_library(tarnwick_host SHARED tests/ports/host_stand_in.c)
  set_target_properties(tarnwick_host PROPERTIES PREFIX "" OUTPUT_NAME R
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

  # The exported names are exactly those of tools/exports.txt, the one list
  # of the twenty routines, written as a module-definition file (the R
  # package's own DLL, built from src/Tarnwick-win.def, also exports its
  # registration routine).
  file(STRINGS ${CMAKE_SOURCE_DIR}/tools/exports.txt routines)
  list(TRANSFORM routines PREPEND "    ")
  string(REPLACE ";" "\n" routines "${routines}")
  file(WRITE ${CMAKE_BINARY_DIR}/Tarnwick.def "EXPORTS\n${routines}\n")
  add_library(Tarnwick SHARED $<TARGET_OBJECTS:tarnwick_objects> ${CMAKE_BINARY_DIR}/Tarnwick.def)
  set_target_properties(Tarnwick PROPERTIES PREFIX "" OUTPUT_NAME Tarnwick
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_link_libraries(Tarnwick PRIVATE tarnwick_host)

  add_test(NAME dll_exports_and_imports
           COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:Tarnwick> -DOBJDUMP=${CMAKE_OBJDUMP}
                   "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:tarnwick_objects>,|>"
                   -DEXPECTED=${CMAKE_SOURCE_DIR}/tools/exports.txt
                   -P ${CMAKE_SOURCE_DIR}/cmake/check-dll.cmake)
elseif(NOT APPLE)
  add_library(tarnwick_host STATIC tests/ports/host_stand_in.c)
endif()

# macOS: Tarnwick.so, the Mach-O dynamic library R builds and loads for a
# package, linked by ld64.lld against the stubs of the system's libSystem and
# libc++, exporting the twenty routines and nothing else.  R_chk_calloc and
# R_chk_free alone may stay undefined, found in R at load time.  It cannot run
# here; a test checks the file.
if(APPLE)
  include(${CMAKE_CURRENT_LIST_DIR}/macos-library.cmake)
  file(STRINGS ${CMAKE_SOURCE_DIR}/tools/exports.txt routines)
  list(TRANSFORM routines PREPEND _)
  string(REPLACE ";" "\n" routines "${routines}")
  file(WRITE ${CMAKE_BINARY_DIR}/exported_symbols.txt "${routines}\n")
  tarnwick_macos_library(tarnwick_objects
    LINK_FLAGS -dead_strip -exported_symbols_list ${CMAKE_BINARY_DIR}/exported_symbols.txt
               -U _R_chk_calloc -U _R_chk_free
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/exports.txt)
  set(library ${TARNWICK_MACOS_LIBRARY})

  enable_testing()
  add_test(NAME macho_library
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=${library} -DARCH=${TARNWICK_MACOS_ARCH}
                   -DMINIMUM=${TARNWICK_MACOS_MINIMUM} -DOBJDUMP=${TARNWICK_LLVM_OBJDUMP}
                   -DNM=${TARNWICK_LLVM_NM} -DEXPECTED=${CMAKE_SOURCE_DIR}/tools/exports.txt
                   -P ${CMAKE_SOURCE_DIR}/cmake/check-macho.cmake)
endif()

# arm64 compilers fuse multiply-adds unless told not to; the code must show
# that they were told: the library's objects, or on macOS the whole library.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  if(APPLE)
    set(code ${library})
    set(disassembler ${TARNWICK_LLVM_OBJDUMP})
  else()
    set(code "$<JOIN:$<TARGET_OBJECTS:tarnwick_objects>,|>")
    set(disassembler ${CMAKE_OBJDUMP})
  endif()
  add_test(NAME no_fused_multiply_add
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${disassembler} "-DOBJECTS=${code}"
                   -P ${CMAKE_SOURCE_DIR}/cmake/check-no-fused-multiply-add.cmake)
endif()

if(TARNWICK_TESTS)
  add_executable(tarnwick_digest tests/ports/results_digest.cpp
                 $<TARGET_OBJECTS:tarnwick_objects>)
  target_include_directories(tarnwick_digest PRIVATE ${TARNWICK_HEADER_DIRS})
  target_compile_options(tarnwick_digest PRIVATE ${TARNWICK_ARITHMETIC_FLAGS})
  target_link_libraries(tarnwick_digest PRIVATE tarnwick_host)
  set_target_properties(tarnwick_digest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  if(WIN32)
    add_dependencies(tarnwick_digest Tarnwick)
    # Wall times of the DLL's all-pairs routines (run by hand).
    add_executable(tarnwick_dll_timing tests/ports/dll_timing.cpp)
    set_target_properties(tarnwick_dll_timing PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    add_dependencies(tarnwick_dll_timing Tarnwick)
  endif()

  if(TARNWICK_REFERENCE_DIGEST)
    add_test(NAME results_equal_reference_build
             COMMAND ${CMAKE_COMMAND} "-DRUN=${CMAKE_CROSSCOMPILING_EMULATOR}"
                     -DPROGRAM=$<TARGET_FILE:tarnwick_digest>
                     -DREFERENCE=${TARNWICK_REFERENCE_DIGEST}
                     -DWORK=${CMAKE_BINARY_DIR}/digest
                     -P ${CMAKE_SOURCE_DIR}/cmake/compare-digests.cmake)
  else()
    add_test(NAME results_digest COMMAND tarnwick_digest)
  endif()
endif()

# A fresh Wine prefix is created on first use; do that once, before the tests
# that run in it start in parallel.
if(WIN32 AND CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME wine_prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine)
  foreach(test tarnwick_tests results_equal_reference_build results_digest)
    if(TEST ${test})
      set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED wine)
    endif()
  endforeach()
endif()
