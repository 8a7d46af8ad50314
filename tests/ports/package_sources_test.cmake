# cmake -DWORK=<dir> -P package_sources_test.cmake
#
# cmake/r-package-sources.cmake on two small packages: one whose Makevars.in
# lists its OBJECTS in sub-folders (continuation lines, +=, a variable of its
# own and one of R's), and one without OBJECTS, whose every source counts.
cmake_policy(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/r-package-sources.cmake)
set(failures "")
macro(expect what got want)
  if(NOT "${got}" STREQUAL "${want}")
    string(APPEND failures "${what}:\n  got  '${got}'\n  want '${want}'\n")
  endif()
endmacro()

set(listed ${WORK}/listed)
file(REMOVE_RECURSE ${listed})
file(WRITE ${listed}/src/init.cpp "")
file(WRITE ${listed}/src/engine/run.cpp "")
file(WRITE ${listed}/src/r/glue.c "")
file(WRITE ${listed}/src/unlisted.cpp "")
file(WRITE ${listed}/src/Makevars.in [=[
CXX_STD = CXX20
GLUE = r/glue.o   # the R side
OBJECTS = init.o \
  engine/run.o \
  $(GLUE)
PKG_CPPFLAGS = -I. -Iengine -DTOLD
PKG_CXXFLAGS = $(CXX_VISIBILITY) $(SHLIB_OPENMP_CXXFLAGS)
PKG_CXXFLAGS += -ffp-contract=off
PKG_LIBS = -lm
]=])
tarnwick_package_sources(${listed} ${WORK} -fvisibility=hidden)
expect("OBJECTS" "${TARNWICK_PACKAGE_SOURCES}"
       "${listed}/src/init.cpp;${listed}/src/engine/run.cpp;${listed}/src/r/glue.c")
expect("PKG_CPPFLAGS" "${TARNWICK_PACKAGE_CPPFLAGS}" "-I${listed}/src;-I${listed}/src/engine;-DTOLD")
expect("PKG_CXXFLAGS" "${TARNWICK_PACKAGE_CXXFLAGS}" "-fvisibility=hidden;-ffp-contract=off")
expect("PKG_LIBS" "${TARNWICK_PACKAGE_LIBS}" "-lm")
expect("CXX_STD" "${TARNWICK_PACKAGE_CXX_STD}" "-std=gnu++20")

set(globbed ${WORK}/globbed)
file(REMOVE_RECURSE ${globbed})
file(WRITE ${globbed}/src/b.cpp "")
file(WRITE ${globbed}/src/a.c "")
file(WRITE ${globbed}/src/Makevars.in "PKG_CXXFLAGS = $(CXX_VISIBILITY)\n")
tarnwick_package_sources(${globbed} ${WORK} "")
expect("no OBJECTS" "${TARNWICK_PACKAGE_SOURCES}" "${globbed}/src/a.c;${globbed}/src/b.cpp")
expect("no visibility" "${TARNWICK_PACKAGE_CXXFLAGS}" "")
expect("default standard" "${TARNWICK_PACKAGE_CXX_STD}" "-std=gnu++17")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "Makevars read as R reads it, with and without OBJECTS")
