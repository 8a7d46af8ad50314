# cmake -DOBJDUMP=aarch64-linux-gnu-objdump -DOBJECTS="a.o|b.o" -P check-no-fused-multiply-add.cmake
#
# The library's arm64 objects must hold no fused multiply-add or -subtract,
# scalar or vector (fmadd, fmsub, fnmadd, fnmsub, fmla, fmls, and the SVE
# forms fmad, fmsb, fnmad, fnmsb, fnmla, fnmls): a fused operation rounds once
# where the definitions round the product and then the sum.  gcc for arm64
# contracts a*b + c into one by default.
string(REPLACE "|" ";" objects "${OBJECTS}")
list(LENGTH objects object_count)
if(object_count EQUAL 0)
  message(FATAL_ERROR "no object files given")
endif()
set(fused "")
foreach(object IN LISTS objects)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${object} OUTPUT_VARIABLE code
                  RESULT_VARIABLE failed)
  if(failed OR NOT code MATCHES "\n[ \t]*[0-9a-f]+:[ \t]")
    message(FATAL_ERROR "${OBJDUMP} -d ${object} failed or found no code")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+:[ \t]+f(n?m(add|sub|la|ls|ad|sb))[. \t][^\n]*\n" found "${code}")
  foreach(instruction IN LISTS found)
    get_filename_component(name ${object} NAME)
    string(STRIP "${instruction}" instruction)
    list(APPEND fused "${name}: ${instruction}")
  endforeach()
endforeach()
if(fused)
  list(LENGTH fused count)
  list(GET fused 0 first)
  message(FATAL_ERROR "${count} fused multiply-add instructions in the library's code, "
                      "the first: ${first}")
endif()
message(STATUS "${object_count} objects, no fused multiply-add")
