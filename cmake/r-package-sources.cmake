# tarnwick_package_sources(<root> <visibility flag>): what R CMD INSTALL
# compiles for the package, read from <root>/src/Makevars.in as R reads the
# Makevars that configure writes from it.  Sets, in the caller:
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
# $(CXX_VISIBILITY) and $(C_VISIBILITY) become <visibility flag> (R's
# -fvisibility=hidden where the platform has visibility, nothing on Windows);
# @FP_CONTRACT_FLAG@, configure's substitution, becomes -ffp-contract=off (the
# 32-bit x86 flags it may add do not concern the 64-bit targets).  Other make
# variables of R's own (as $(SHLIB_OPENMP_CXXFLAGS)) expand to nothing, with
# a message; a placeholder that configure fills but this file does not know
# stops the build, rather than compile without its flag.
function(tarnwick_package_sources root visibility)
  set(makevars ${root}/src/Makevars.in)
  if(NOT EXISTS ${makevars})
    message(FATAL_ERROR "${makevars} not found")
  endif()
  file(READ ${makevars} text)
  string(REPLACE "@FP_CONTRACT_FLAG@" "-ffp-contract=off" text "${text}")
  string(REGEX MATCH "@[A-Za-z0-9_]+@" unknown "${text}")
  if(unknown)
    message(FATAL_ERROR "${makevars}: ${unknown} is filled by configure; "
                        "cmake/r-package-sources.cmake must learn its value")
  endif()
  string(REGEX REPLACE "\\\\\r?\n" " " text "${text}")
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")

  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_.]*)[ \t]*(\\+|:|::)?=[ \t]*(.*)$")
      set(name "${CMAKE_MATCH_1}")
      string(STRIP "${CMAKE_MATCH_3}" value)
      if(CMAKE_MATCH_2 STREQUAL "+" AND DEFINED var_${name})
        set(value "${var_${name}} ${value}")
      endif()
      set(var_${name} "${value}")
      list(APPEND names ${name})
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
        message(STATUS "Makevars.in: \$(${inner}) in ${wanted} is R's own; nothing here")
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
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/src/*.cpp ${root}/src/*.c)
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
