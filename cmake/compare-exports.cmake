# compare_exports(<what> <exported> <expected file> [<prefix>]): included by
# the library checks.  Appends to `problems` in the caller what differs
# between the names a library exports and the lines of the expected file,
# each given the platform's symbol prefix (the underscore of C names on
# macOS), and sets `expected_count`.  The names of ALSO_EXPORTED, when the
# script was given it (the R package's R_init_Tarnwick), are expected too.
function(compare_exports what exported expected_file)
  file(STRINGS ${expected_file} expected)
  list(APPEND expected ${ALSO_EXPORTED})
  if(ARGC GREATER 3)
    list(TRANSFORM expected PREPEND "${ARGV3}")
  endif()
  list(SORT expected)
  list(SORT exported)
  list(LENGTH expected expected_count)
  list(LENGTH exported exported_count)
  set(expected_count ${expected_count} PARENT_SCOPE)
  if(exported STREQUAL expected)
    return()
  endif()
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  if(exported)
    list(REMOVE_ITEM missing ${exported})
  endif()
  string(APPEND problems "${what}: ${exported_count} names, ${expected_count} expected\n"
         "  not exported: ${missing}\n  exported but not expected: ${extra}\n")
  set(problems "${problems}" PARENT_SCOPE)
endfunction()
