# tarnwick_package_sources(<root> <build directory> <visibility flag>): what
# R CMD INSTALL compiles for the package.  The package's own configure
# writes the Makevars as R would have it (into the build directory, not
# src/), from src/Makevars.in and whatever lists that reads; without a
# configure script, src/Makevars.in is read as it stands.  Sets, in the
# caller:
#   TARNWICK_PACKAGE_SOURCES    absolute paths of the sources: one for each
#                               word of OBJECTS (x.o from x.cpp, x.cc or x.c,
#                               sub-folders included) when Makevars sets
#                               OBJECTS, else every .cpp and .c under src/
#   TARNWICK_PACKAGE_CPPFLAGS   PKG_CPPFLAGS, -I paths made absolute
#   TARNWICK_PACKAGE_CXXFLAGS   PKG_CXXFLAGS, and PKG_CFLAGS for C sources
#   TARNWICK_PACKAGE_CFLAGS
#   TARNWICK_PACKAGE_LIBS       PKG_LIBS
#   TARNWICK_PACKAGE_CXX_STD    -std=gnu++NN of CXX_STD = CXXNN (R's default,
#                               gnu++17, when unset)
# configure probes the host's compiler (on Windows the cross-compiler, so that
# the 64-bit DLL gets its unaligned vector moves and with them the AVX2 and
# AVX-512 kernels).  $(CXX_VISIBILITY)
# and $(C_VISIBILITY) become <visibility flag> (R's -fvisibility=hidden where
# the platform has visibility, nothing on Windows); other make variables of
# R's own (as $(SHLIB_OPENMP_CXXFLAGS)) expand to nothing, with a message.  A
# placeholder left unfilled stops the build rather than compile without it.
function(tarnwick_package_sources root build visibility)
  set(inputs ${root}/src/Makevars.in)
  if(EXISTS ${root}/configure)
    set(makevars ${build}/Makevars)
    # configure probes the compiler that will build the package: on Windows
    # the cross-compiler (whose target decides the vector moves' flags).
    set(probe "")
    if(WIN32)
      set(probe ${CMAKE_COMMAND} -E env TARNWICK_PROBE_CXX=${CMAKE_CXX_COMPILER}
                TARNWICK_PROBE_CXXFLAGS=)
    endif()
    execute_process(COMMAND ${probe} sh ./configure ${makevars} WORKING_DIRECTORY ${root}
                    OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${root}/configure failed:\n${said}")
    endif()
    # configure reads src/Makevars.in and may read lists beside it.
    file(GLOB lists ${root}/src/*.txt)
    list(APPEND inputs ${root}/configure ${lists})
  else()
    set(makevars ${root}/src/Makevars.in)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs})
  file(READ ${makevars} text)
  string(REGEX MATCH "@[A-Za-z0-9_]+@" unknown "${text}")
  if(unknown)
    message(FATAL_ERROR "${makevars}: ${unknown} is left for configure to fill")
  endif()
  string(REGEX REPLACE "\\\\\r?\n" " " text "${text}")
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")

  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_.]*)[ \t]*(\\+|:|::)?=[ \t]*(.*)$")
      set(name "${CMAKE_MATCH_1}")
      string(STRIP "${CMAKE_MATCH_3}" value)
      if(CMAKE_MATCH_2 STREQUAL "+" AND DEFINED var_${name})
        set(value "${var_${name}} ${value}")
      endif()
      set(var_${name} "${value}")
    endif()
  endforeach()

  # $(NAME) and ${NAME}, innermost first, until none is left.
  set(var_CXX_VISIBILITY "${visibility}")
  set(var_C_VISIBILITY "${visibility}")
  foreach(wanted OBJECTS PKG_CPPFLAGS PKG_CXXFLAGS PKG_CFLAGS PKG_LIBS)
    set(value "${var_${wanted}}")
    foreach(round RANGE 20)
      if(NOT value MATCHES "[$][({]([A-Za-z_][A-Za-z0-9_.]*)[)}]")
        break()
      endif()
      set(inner "${CMAKE_MATCH_1}")
      if(NOT DEFINED var_${inner})
        message(STATUS "Makevars: \$(${inner}) in ${wanted} is R's own; nothing here")
      endif()
      string(REGEX REPLACE "[$][({]${inner}[)}]" "${var_${inner}}" value "${value}")
    endforeach()
    set(expanded_${wanted} "${value}")
  endforeach()

  set(sources "")
  if(DEFINED var_OBJECTS)
    separate_arguments(objects UNIX_COMMAND "${expanded_OBJECTS}")
    foreach(object IN LISTS objects)
      string(REGEX REPLACE "\\.o$" "" stem "${object}")
      set(found "")
      foreach(extension cpp cc c)
        if(EXISTS ${root}/src/${stem}.${extension})
          set(found ${root}/src/${stem}.${extension})
          break()
        endif()
      endforeach()
      if(NOT found)
        message(FATAL_ERROR "${makevars}: no source for ${object} in OBJECTS")
      endif()
      list(APPEND sources ${found})
    endforeach()
  else()
    file(GLOB_RECURSE sources ${root}/src/*.cpp ${root}/src/*.c)
    list(SORT sources)
  endif()
  if(NOT sources)
    message(FATAL_ERROR "no sources found for the package under ${root}/src")
  endif()

  # -I paths are relative to src/, where R compiles.
  separate_arguments(cppflags UNIX_COMMAND "${expanded_PKG_CPPFLAGS}")
  set(absolute "")
  foreach(flag IN LISTS cppflags)
    if(flag MATCHES "^-I(.+)$" AND NOT IS_ABSOLUTE "${CMAKE_MATCH_1}")
      get_filename_component(directory "${root}/src/${CMAKE_MATCH_1}" ABSOLUTE)
      set(flag "-I${directory}")
    endif()
    list(APPEND absolute "${flag}")
  endforeach()
  separate_arguments(cxxflags UNIX_COMMAND "${expanded_PKG_CXXFLAGS}")
  separate_arguments(cflags UNIX_COMMAND "${expanded_PKG_CFLAGS}")
  separate_arguments(libs UNIX_COMMAND "${expanded_PKG_LIBS}")
  set(standard -std=gnu++17)
  if(var_CXX_STD MATCHES "^CXX([0-9]+)$")
    set(standard -std=gnu++${CMAKE_MATCH_1})
  endif()
  set(TARNWICK_PACKAGE_CXX_STD ${standard} PARENT_SCOPE)
  set(TARNWICK_PACKAGE_SOURCES "${sources}" PARENT_SCOPE)
  set(TARNWICK_PACKAGE_CPPFLAGS "${absolute}" PARENT_SCOPE)
  set(TARNWICK_PACKAGE_CXXFLAGS "${cxxflags}" PARENT_SCOPE)
  set(TARNWICK_PACKAGE_CFLAGS "${cflags}" PARENT_SCOPE)
  set(TARNWICK_PACKAGE_LIBS "${libs}" PARENT_SCOPE)
endfunction()
