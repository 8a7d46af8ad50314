# cmake -DLIBRARY=Tarnwick.so -DNM=nm -DEXPECTED=tools/exports.txt [-DALLOWED=name;...]
#       -P check-exports.cmake
#
# The dynamic symbol table of an ELF shared library must define exactly the
# names of EXPECTED (one a line), plus at most the names of ALLOWED (the R
# package's registration routine): every internal symbol stays hidden.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE table
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(defined "")
foreach(line IN LISTS lines)
  # address, type, name; only code and data count (not the linker's markers).
  if(line MATCHES "^[0-9a-fA-F]+ +[TtWwDdBbRrVvi] +([^ ]+)$")
    list(APPEND defined "${CMAKE_MATCH_1}")
  endif()
endforeach()
file(STRINGS ${EXPECTED} expected)
set(extra ${defined})
if(expected)
  list(REMOVE_ITEM extra ${expected})
endif()
if(ALLOWED AND extra)
  list(REMOVE_ITEM extra ${ALLOWED})
endif()
set(missing ${expected})
if(defined)
  list(REMOVE_ITEM missing ${defined})
endif()
if(extra OR missing)
  list(LENGTH defined count)
  message(FATAL_ERROR "${LIBRARY}: ${count} defined dynamic symbols\n"
                      "  missing: ${missing}\n  not in ${EXPECTED}: ${extra}")
endif()
list(LENGTH expected count)
message(STATUS "${LIBRARY}: exports the ${count} routines of ${EXPECTED} and nothing else")
