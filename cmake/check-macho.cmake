# cmake -DLIBRARY=Tarnwick.so -DARCH=arm64 -DMINIMUM=11.0 -DOBJDUMP=llvm-objdump-14
#       -DNM=llvm-nm-14 -DEXPECTED=exports.txt
#       [-DALSO_EXPORTED=R_init_Tarnwick -DHOST_SYMBOLS=r_api.txt] -P check-macho.cmake
#
# The macOS library, which cannot run here, checked as a file: a 64-bit
# Mach-O dynamic library for ARCH and macOS MINIMUM; its export trie (what
# dyld looks names up in) holds exactly the names of EXPECTED (one a line)
# and ALSO_EXPORTED, with the leading underscore of C symbols on macOS; it
# loads only the system's libSystem and libc++; and every undefined symbol is
# bound to one of those two, but for R_chk_calloc and R_chk_free, which are
# looked up in the process (R) at load time -- or, with HOST_SYMBOLS (the
# names R's library defines, one a line), but for names of R's API, of which
# there must be some: a C++ runtime symbol missing from the link stubs would
# otherwise pass as one looked up in R, and fail on the Mac.
include(${CMAKE_CURRENT_LIST_DIR}/compare-exports.cmake)
function(run_tool output)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed")
  endif()
  string(REPLACE "\n" ";" text "${text}")
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

set(problems "")

run_tool(header ${OBJDUMP} --macho --private-headers ${LIBRARY})
string(TOUPPER "${ARCH}" cpu)
if(NOT header MATCHES "MH_MAGIC_64 +${cpu} +[A-Z0-9_]+ +0x[0-9a-f]+ +DYLIB ")
  string(APPEND problems "not a 64-bit ${ARCH} Mach-O dynamic library\n")
endif()
if(NOT header MATCHES "cmd LC_BUILD_VERSION;[^;]*;  platform macos;[^;]*;     minos ${MINIMUM};")
  string(APPEND problems "not marked for macOS ${MINIMUM} (LC_BUILD_VERSION minos)\n")
endif()

run_tool(trie ${OBJDUMP} --macho --exports-trie ${LIBRARY})
set(exported "")
foreach(line IN LISTS trie)
  if(line MATCHES "^0x[0-9A-Fa-f]+ +([^ ]+)")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()
compare_exports("export trie" "${exported}" ${EXPECTED} _)

run_tool(used ${OBJDUMP} --macho --dylibs-used ${LIBRARY})
set(dylibs "")
foreach(line IN LISTS used)
  if(line MATCHES "^[ \t]+([^ \t]+) \\(compatibility version")
    list(APPEND dylibs "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_ITEM dylibs Tarnwick.so)
list(SORT dylibs)
if(NOT dylibs STREQUAL "/usr/lib/libSystem.B.dylib;/usr/lib/libc++.1.dylib")
  string(APPEND problems "loads ${dylibs}, expected only /usr/lib/libSystem.B.dylib and "
                         "/usr/lib/libc++.1.dylib\n")
endif()

run_tool(undefined ${NM} -m -u ${LIBRARY})
set(from_host "")
set(count 0)
foreach(line IN LISTS undefined)
  if(NOT line MATCHES "\\(undefined\\) external ([^ ]+) \\((.*)\\)$")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  set(symbol "${CMAKE_MATCH_1}")
  set(source "${CMAKE_MATCH_2}")
  if(source STREQUAL "dynamically looked up")
    list(APPEND from_host "${symbol}")
  elseif(NOT source MATCHES "^from (libSystem|libc\\+\\+)$")
    string(APPEND problems "undefined ${symbol}: ${source}\n")
  endif()
endforeach()
list(SORT from_host)
if(HOST_SYMBOLS)
  file(STRINGS ${HOST_SYMBOLS} api)
  list(TRANSFORM api PREPEND _)
  set(not_r ${from_host})
  if(api)
    list(REMOVE_ITEM not_r ${api})
  endif()
  if(not_r)
    string(APPEND problems "looked up in the host but not defined by R: ${not_r}\n")
  endif()
  if(NOT from_host)
    string(APPEND problems "nothing looked up in the host: no R API used?\n")
  endif()
elseif(NOT from_host STREQUAL "_R_chk_calloc;_R_chk_free")
  string(APPEND problems "looked up in the host: '${from_host}', "
                         "expected _R_chk_calloc;_R_chk_free\n")
endif()

if(problems)
  message(FATAL_ERROR "${LIBRARY}:\n${problems}")
endif()
list(LENGTH from_host host_count)
message(STATUS "${LIBRARY}: ${ARCH} macOS ${MINIMUM} dynamic library; exports the "
               "${expected_count} names expected and nothing else; loads ${dylibs}; "
               "${count} undefined symbols, ${host_count} of them R's, looked up in the host")
