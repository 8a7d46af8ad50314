# tarnwick_macos_library(<object library> LINK_FLAGS <flags...> [DEPENDS <files...>]):
# Tarnwick.so in the build directory, the Mach-O dynamic library R builds and
# loads for a package, linked by ld64.lld (zig's linker refuses
# -exported_symbols_list) from the objects of <object library> against the
# stubs of the system's libSystem (zig's) and libc++ (tools/macos/libc++.tbd),
# with <flags> deciding what it exports and how it finds the host's symbols.
# Defines the target Tarnwick and sets TARNWICK_MACOS_LIBRARY to the file;
# finds TARNWICK_LLVM_OBJDUMP and TARNWICK_LLVM_NM for the checks.
set(TARNWICK_MACOS_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
function(tarnwick_macos_library objects)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINK_FLAGS;DEPENDS")
  find_program(TARNWICK_LD64 NAMES ld64.lld-14 ld64.lld REQUIRED)
  find_program(TARNWICK_LLVM_OBJDUMP NAMES llvm-objdump-14 llvm-objdump REQUIRED)
  find_program(TARNWICK_LLVM_NM NAMES llvm-nm-14 llvm-nm REQUIRED)
  set(library ${CMAKE_BINARY_DIR}/Tarnwick.so)
  # x86-64 code asks the processor model for AVX2, which clang's runtime
  # would supply on a Mac (tools/macos/cpu_model.c).
  set(runtime "")
  if(TARNWICK_MACOS_ARCH STREQUAL "x86_64")
    add_library(tarnwick_macos_runtime OBJECT ${TARNWICK_MACOS_ROOT}/tools/macos/cpu_model.c)
    set(runtime $<TARGET_OBJECTS:tarnwick_macos_runtime>)
  endif()
  set(stub ${TARNWICK_MACOS_ROOT}/tools/macos/libc++.tbd)
  add_custom_command(
    OUTPUT ${library}
    COMMAND ${TARNWICK_LD64} -arch ${TARNWICK_MACOS_ARCH} -dylib
            -platform_version macos ${TARNWICK_MACOS_MINIMUM} ${TARNWICK_MACOS_MINIMUM}
            -install_name Tarnwick.so -headerpad_max_install_names ${arg_LINK_FLAGS}
            -o ${library} $<TARGET_OBJECTS:${objects}> ${runtime}
            ${TARNWICK_ZIG_LIB}/libc/darwin/libSystem.11.tbd ${stub}
    DEPENDS ${objects} $<TARGET_OBJECTS:${objects}> ${runtime} ${stub} ${arg_DEPENDS}
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(Tarnwick ALL DEPENDS ${library})
  set(TARNWICK_MACOS_LIBRARY ${library} PARENT_SCOPE)
endfunction()
