# Checks that the same sources give the same library on every platform.
#
# tarnwick_digest prints the bits of every routine's results on fixed inputs;
# with TARNWICK_REFERENCE_DIGEST naming the program of another build (the
# 64-bit native one), a test requires both to print the same.
#
# On Windows (cross-built with cmake/toolchain-mingw32-i686.cmake) this also
# builds Tarnwick.dll against a stand-in for R's host DLL, checks its export
# table, and runs the digest, which loads the DLL, under Wine.

set(TARNWICK_REFERENCE_DIGEST "" CACHE FILEPATH
    "tarnwick_digest of a reference build, to compare this build's results with")

if(WIN32)
  # R.dll: the host's two allocation routines, imported by Tarnwick.dll.
  add_library(tarnwick_host SHARED tests/windows/host_stand_in.c)
  set_target_properties(tarnwick_host PROPERTIES PREFIX "" OUTPUT_NAME R
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

  # The exported names are exactly those of src/Tarnwick-win.def, checked
  # against tools/exports.txt, the one list of the twenty routines.
  add_library(Tarnwick SHARED $<TARGET_OBJECTS:tarnwick_objects> src/Tarnwick-win.def)
  set_target_properties(Tarnwick PROPERTIES PREFIX "" OUTPUT_NAME Tarnwick
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_link_libraries(Tarnwick PRIVATE tarnwick_host)

  add_test(NAME dll_exports_and_imports
           COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:Tarnwick> -DOBJDUMP=${CMAKE_OBJDUMP}
                   "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:tarnwick_objects>,|>"
                   -DEXPECTED=${CMAKE_SOURCE_DIR}/tools/exports.txt
                   -P ${CMAKE_SOURCE_DIR}/cmake/check-dll.cmake)
else()
  add_library(tarnwick_host STATIC tests/windows/host_stand_in.c)
endif()

if(TARNWICK_TESTS)
  add_executable(tarnwick_digest tests/windows/results_digest.cpp
                 $<TARGET_OBJECTS:tarnwick_objects>)
  target_include_directories(tarnwick_digest PRIVATE src)
  target_compile_options(tarnwick_digest PRIVATE ${TARNWICK_ARITHMETIC_FLAGS})
  target_link_libraries(tarnwick_digest PRIVATE tarnwick_host)
  set_target_properties(tarnwick_digest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  if(WIN32)
    add_dependencies(tarnwick_digest Tarnwick)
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
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME wine_prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine)
  foreach(test tarnwick_tests results_equal_reference_build results_digest)
    if(TEST ${test})
      set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED wine)
    endif()
  endforeach()
endif()
