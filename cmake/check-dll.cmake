# cmake -DDLL=Tarnwick.dll -DOBJDUMP=i686-w64-mingw32-objdump -DEXPECTED=exports.txt -P check-dll.cmake
#
# The export table must hold exactly the names of EXPECTED (one a line),
# undecorated; the DLL must take R_chk_calloc and R_chk_free from R.dll and
# need no DLL of the compiler's runtime; and its code must do no arithmetic on
# the x87 unit, whose extended precision would change the last bits.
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

file(STRINGS ${EXPECTED} expected)
list(SORT expected)
list(SORT exported)
list(LENGTH expected expected_count)
list(LENGTH exported exported_count)
if(NOT exported STREQUAL expected)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  if(exported)
    list(REMOVE_ITEM missing ${exported})
  endif()
  string(APPEND problems "export table: ${exported_count} names, ${expected_count} expected\n"
         "  not exported: ${missing}\n  exported but not expected: ${extra}\n")
endif()

foreach(dll IN LISTS imported_dlls)
  string(TOLOWER "${dll}" name)
  if(NOT name MATCHES "^(r|kernel32|msvcrt)\\.dll$")
    string(APPEND problems "imports ${dll}: not the host or a system DLL\n")
  endif()
endforeach()
list(SORT from_host)
if(NOT from_host STREQUAL "R_chk_calloc;R_chk_free")
  string(APPEND problems "imports from R.dll: '${from_host}', expected R_chk_calloc;R_chk_free\n")
endif()

# x87 arithmetic and conversions.  Loads and stores (fld, fstp) stay allowed:
# the 32-bit calling convention returns a double in st(0), which moves the
# value unchanged.
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${DLL} OUTPUT_VARIABLE code
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -d ${DLL} failed")
endif()
string(REGEX MATCHALL
       "\n[ \t]*[0-9a-f]+:[ \t]+(f(add|sub|subr|mul|div|divr|sqrt|prem|prem1|scale|rndint|i?add|i?mul|i?sub|i?div|ild|ist|istp|isttp|yl2x|2xm1|sin|cos|sincos|ptan|patan)[a-z]*)[ \t][^\n]*"
       x87 "${code}")
if(x87)
  list(LENGTH x87 count)
  list(GET x87 0 first)
  string(STRIP "${first}" first)
  string(APPEND problems "${count} x87 arithmetic instructions, the first: ${first}\n")
endif()

if(problems)
  message(FATAL_ERROR "${DLL}:\n${problems}")
endif()
message(STATUS "${DLL}: exports the ${expected_count} routines and nothing else; "
               "imports ${imported_dlls}; no x87 arithmetic")
