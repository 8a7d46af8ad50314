# cmake -DDLL=Tarnwick.dll -DOBJECTS="a.obj|b.obj" -DOBJDUMP=i686-w64-mingw32-objdump
#       -DEXPECTED=exports.txt [-DALSO_EXPORTED=R_init_Tarnwick -DHOST_IMPORTS=R.def]
#       -P check-dll.cmake
#
# The export table must hold exactly the names of EXPECTED (one a line) and
# ALSO_EXPORTED, undecorated; the DLL must take from R.dll R_chk_calloc and
# R_chk_free, or with HOST_IMPORTS exactly the names of that module-definition
# file (the R package's), and need no DLL of the compiler's runtime
# (libstdc++, libgcc, winpthreads); and the library's objects must do no
# arithmetic on the x87 unit, whose extended precision would change the last
# bits, and hold no aligned move of a 32- or 64-byte vector: Windows aligns
# the stack to 16 bytes only, and gcc does not realign frames for such spills
# (the 64-bit toolchain assembles every vector move unaligned instead).
include(${CMAKE_CURRENT_LIST_DIR}/compare-exports.cmake)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REPLACE "\r" "" headers "${headers}")
string(REPLACE "\n" ";" lines "${headers}")

set(problems "")
set(exported "")
set(imported_dlls "")
set(section "")
set(current_dll "")
set(from_host "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section exports)
  elseif(section STREQUAL "exports" AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[ \t]*DLL Name: (.+)$")
    set(section imports)
    set(current_dll "${CMAKE_MATCH_1}")
    list(APPEND imported_dlls "${current_dll}")
  elseif(section STREQUAL "imports" AND line MATCHES "^[ \t]+[0-9a-f]+[ \t]+[0-9]+[ \t]+([A-Za-z_].*)$")
    if(current_dll STREQUAL "R.dll")
      list(APPEND from_host "${CMAKE_MATCH_1}")
    endif()
  elseif(line STREQUAL "")
    if(section STREQUAL "exports")
      set(section "")
    endif()
  endif()
endforeach()

compare_exports("export table" "${exported}" ${EXPECTED})

foreach(dll IN LISTS imported_dlls)
  string(TOLOWER "${dll}" name)
  if(NOT name MATCHES "^(r|kernel32|msvcrt)\\.dll$")
    string(APPEND problems "imports ${dll}: not the host or a system DLL\n")
  endif()
endforeach()
list(SORT from_host)
set(host_names R_chk_calloc R_chk_free)
if(HOST_IMPORTS)
  file(STRINGS ${HOST_IMPORTS} definitions REGEX "^[ \t]+[A-Za-z_]")
  list(TRANSFORM definitions REPLACE "^[ \t]+([^ \t]+).*$" "\\1")
  set(host_names ${definitions})
endif()
list(SORT host_names)
if(NOT from_host STREQUAL host_names)
  set(extra ${from_host})
  set(missing ${host_names})
  if(host_names)
    list(REMOVE_ITEM extra ${host_names})
  endif()
  if(from_host)
    list(REMOVE_ITEM missing ${from_host})
  endif()
  string(APPEND problems "imports from R.dll differ from the expected names\n"
         "  not expected: ${extra}\n  expected but not imported: ${missing}\n")
endif()

# x87 arithmetic in the library's own code, that is its object files (the
# DLL also holds the C runtime's x87 functions, such as sqrt for a negative
# argument, which the compiler calls only where the result is NaN).  Loads and
# stores stay allowed, as they move values unchanged: the 32-bit calling
# convention returns a double in st(0), and 32-bit SSE2 has no 64-bit integer
# conversion, so a 64-bit integer becomes a double through fild (exact: the
# 64-bit significand holds it) and fstp (one rounding to double, as cvtsi2sd
# does on x86-64).
# X87_ALLOWED names objects whose long double sums are meant: the glue's
# tails sum each row's log1p(-tail) in long double, as R's own sum() does, so
# that the p-values keep R's bits (x87's extended precision on x86); the
# distance moments add each column's row sums in long double; Kendall's
# exact table forms its prefix sums in long double, as R's cumsum() does; the
# column summaries take colSums' and colMeans' long double sums.
string(REPLACE "|" ";" objects "${OBJECTS}")
string(REPLACE "|" ";" X87_ALLOWED "${X87_ALLOWED}")
set(x87 "")
set(aligned_wide "")
foreach(object IN LISTS objects)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${object} OUTPUT_VARIABLE code
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} -d ${object} failed")
  endif()
  string(REGEX MATCHALL
         "[0-9a-f]+:[ \t]+f(add|sub|subr|mul|div|divr|sqrt|prem|prem1|scale|rndint|iadd|imul|isub|isubr|idiv|idivr|yl2x|yl2xp1|2xm1|sin|cos|sincos|ptan|patan|xtract)p?[lst]?([ \t][^\n]*)?\n"
         found "${code}")
  get_filename_component(name ${object} NAME)
  list(FIND X87_ALLOWED "${name}" allowed)
  if(allowed GREATER -1)
    set(found "")
  endif()
  foreach(instruction IN LISTS found)
    string(STRIP "${instruction}" instruction)
    list(APPEND x87 "${name}: ${instruction}")
  endforeach()
  string(REGEX MATCHALL "[0-9a-f]+:[ \t]+v(movapd|movaps|movdqa|movdqa32|movdqa64)[ \t][^\n]*%[yz]mm[^\n]*\n"
         found "${code}")
  foreach(instruction IN LISTS found)
    get_filename_component(name ${object} NAME)
    string(STRIP "${instruction}" instruction)
    list(APPEND aligned_wide "${name}: ${instruction}")
  endforeach()
endforeach()
list(LENGTH objects object_count)
if(object_count EQUAL 0)
  string(APPEND problems "no object files given for the x87 check\n")
endif()
if(x87)
  list(LENGTH x87 count)
  list(GET x87 0 first)
  string(APPEND problems "${count} x87 arithmetic instructions, the first: ${first}\n")
endif()
if(aligned_wide)
  list(LENGTH aligned_wide count)
  list(GET aligned_wide 0 first)
  string(APPEND problems "${count} aligned moves of 32- or 64-byte vectors, the first: ${first}\n")
endif()

if(problems)
  message(FATAL_ERROR "${DLL}:\n${problems}")
endif()
list(LENGTH from_host host_count)
message(STATUS "${DLL}: exports the ${expected_count} names expected and nothing else; "
               "imports ${host_count} names from R.dll and ${imported_dlls}; "
               "no x87 arithmetic, no aligned wide vector move")
