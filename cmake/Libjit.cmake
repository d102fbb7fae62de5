# The kernel library that generated code calls: C++ sources compiled by
# clang-14 to LLVM bitcode at build time, linked into one module and embedded
# into the program as a byte array.

find_program(TARQ_CLANGXX_14 NAMES clang++-14 REQUIRED)
find_program(TARQ_LLVM_LINK_14 NAMES llvm-link-14 llvm-link REQUIRED)
find_program(TARQ_LLVM_DIS_14 NAMES llvm-dis-14 llvm-dis REQUIRED)
find_program(TARQ_OPT_14 NAMES opt-14 opt REQUIRED)

# Floating-point relaxations of every kernel source: reassociation,
# contraction, reciprocals and the sign of zero are free; NaN and infinity
# are honoured (no -ffinite-math-only).
set(TARQ_LIBJIT_FLOAT_FLAGS
  -fno-math-errno
  -fno-trapping-math
  -fno-signed-zeros
  -fassociative-math
  -freciprocal-math
  -ffp-contract=fast)

# Flags of every compilation of the kernel sources, bitcode or native; all
# but the strict sources also get the float relaxations.
set(TARQ_LIBJIT_BASE_FLAGS
  -std=c++17
  -fno-exceptions
  -fno-rtti)
set(TARQ_LIBJIT_COMMON_FLAGS
  ${TARQ_LIBJIT_BASE_FLAGS}
  ${TARQ_LIBJIT_FLOAT_FLAGS})

# The bitcode is optimized once here, as far as nothing depends on the
# target it will run on: code generation then optimizes each program for
# its target (vectorizing loops for the target's width, unrolling them with
# the constants of each call) without first redoing the work common to all
# programs. Loops are neither vectorized nor partially unrolled here: an
# unrolled loop no longer vectorizes for the wider host.
set(TARQ_LIBJIT_OPT_FLAGS
  -O2
  -fno-vectorize
  -fno-slp-vectorize
  -mllvm -unroll-runtime=false
  -mllvm -unroll-allow-partial=false)

# tarq_add_libjit_bitcode(<target>
#   TRIPLE <triple> CPU <cpu>
#   SYMBOL <byte-array name> ACCESSOR <C++ function name>
#   SOURCES <file>... [STRICT_SOURCES <file>...]
#   [INCLUDES <dir>...] [FLAGS <flag>...]
#   [NATIVE <native target> [NATIVE_DEFINES <definition>...]
#    [NATIVE_UNITS <source name>...] [NATIVE_ONLY]])
#
# Builds the kernel library once for one target: each source is compiled
# with TARQ_LIBJIT_OPT_FLAGS for <triple> and <cpu>, the modules are linked into
# one, and <target> becomes a static library defining the byte array <SYMBOL>
# and `llvm::StringRef tarq::<ACCESSOR>()` over it. The library is compiled
# for the target it serves, so `size_t` and `int` have that target's widths
# in the bitcode (a 32-bit target gets its own build, never the host's).
# STRICT_SOURCES are compiled without the float relaxations.
#
# With NATIVE, <native target> is a static library of native objects made
# from the same units of bitcode, for a host triple: each unit as code
# generation makes it (without "noinline" and "optnone", optimized at level
# 2), one object per unit so that a program takes only the units it calls.
# Its users compile with NATIVE_DEFINES (the definitions the units were
# compiled with that change the names they define). NATIVE_UNITS keeps the
# native library to the units of those source names (without extension),
# and NATIVE_ONLY builds nothing else (no linked or embedded library: a
# build of the units for tests alone).
function(tarq_add_libjit_bitcode target)
  cmake_parse_arguments(ARG "NATIVE_ONLY" "TRIPLE;CPU;SYMBOL;ACCESSOR;NATIVE"
    "SOURCES;STRICT_SOURCES;INCLUDES;FLAGS;NATIVE_DEFINES;NATIVE_UNITS"
    ${ARGN})
  set(required_args TRIPLE CPU SOURCES)
  if(NOT ARG_NATIVE_ONLY)
    list(APPEND required_args SYMBOL ACCESSOR)
  endif()
  foreach(required ${required_args})
    if(NOT ARG_${required})
      message(FATAL_ERROR "tarq_add_libjit_bitcode(${target}): ${required} missing")
    endif()
  endforeach()

  # x86 names its CPU with -march, the other targets with -mcpu.
  if(ARG_TRIPLE MATCHES "^(x86_64|i[3-6]86)")
    set(cpu_flag "-march=${ARG_CPU}")
  else()
    set(cpu_flag "-mcpu=${ARG_CPU}")
  endif()

  set(include_flags)
  foreach(dir ${ARG_INCLUDES})
    list(APPEND include_flags "-I${dir}")
  endforeach()

  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  file(MAKE_DIRECTORY "${out_dir}/units")
  set(bitcodes)
  foreach(src ${ARG_SOURCES} ${ARG_STRICT_SOURCES})
    get_filename_component(src_abs "${src}" ABSOLUTE)
    get_filename_component(src_name "${src}" NAME_WE)
    if(ARG_NATIVE_ONLY AND ARG_NATIVE_UNITS AND
       NOT src_name IN_LIST ARG_NATIVE_UNITS)
      continue()
    endif()
    set(bc "${out_dir}/units/${src_name}.bc")
    set(dep "${out_dir}/units/${src_name}.d")
    if(src IN_LIST ARG_STRICT_SOURCES)
      set(unit_flags ${TARQ_LIBJIT_BASE_FLAGS})
    else()
      set(unit_flags ${TARQ_LIBJIT_COMMON_FLAGS})
    endif()
    add_custom_command(
      OUTPUT "${bc}"
      COMMAND ${TARQ_CLANGXX_14}
        -target ${ARG_TRIPLE} ${cpu_flag}
        ${TARQ_LIBJIT_OPT_FLAGS} -emit-llvm -c
        ${unit_flags}
        -fno-unwind-tables -fno-asynchronous-unwind-tables
        -fno-stack-protector -fomit-frame-pointer
        -Wall -Wextra -Wno-psabi
        ${include_flags} ${ARG_FLAGS}
        -MD -MF "${dep}"
        "${src_abs}" -o "${bc}"
      DEPENDS "${src_abs}"
      DEPFILE "${dep}"
      COMMENT "Compiling ${src_name} to bitcode for ${ARG_TRIPLE}"
      VERBATIM)
    list(APPEND bitcodes "${bc}")
  endforeach()

  # The units as they ship, for programs of the tests built from them.
  set_property(GLOBAL PROPERTY ${target}_UNITS_DIR "${out_dir}/units")
  if(ARG_NATIVE_ONLY)
    if(NOT ARG_NATIVE)
      message(FATAL_ERROR "tarq_add_libjit_bitcode(${target}): NATIVE_ONLY "
        "needs NATIVE")
    endif()
  else()
    set(linked "${out_dir}/libjit.bc")
    # The linked library, for the kernels compiled from it when tarq is built.
    set_property(GLOBAL PROPERTY ${target}_LINKED "${linked}")
    add_custom_command(
      OUTPUT "${linked}"
      COMMAND ${TARQ_LLVM_LINK_14} ${bitcodes} -o "${linked}"
      DEPENDS ${bitcodes}
      COMMENT "Linking the kernel library for ${ARG_TRIPLE}"
      VERBATIM)

    set(embedded "${out_dir}/${ARG_SYMBOL}.cpp")
    add_custom_command(
      OUTPUT "${embedded}"
      COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/cmake/LibjitEmbed.py"
        "${linked}" "${embedded}" ${ARG_SYMBOL} ${ARG_ACCESSOR}
      DEPENDS "${linked}" "${PROJECT_SOURCE_DIR}/cmake/LibjitEmbed.py"
      COMMENT "Embedding the kernel library as ${ARG_SYMBOL}"
      VERBATIM)

    add_library(${target} STATIC "${embedded}")
    tarq_target_settings(${target})
    target_link_libraries(${target} PUBLIC LLVM)
  endif()

  if(NOT ARG_NATIVE)
    return()
  endif()
  file(MAKE_DIRECTORY "${out_dir}/native")
  # The tests of a sanitizer build check the kernels' memory accesses too.
  set(sanitize)
  if(CMAKE_BUILD_TYPE STREQUAL "ASan")
    set(sanitize --sanitize-address)
  endif()
  set(objects)
  foreach(bc ${bitcodes})
    get_filename_component(unit "${bc}" NAME_WE)
    if(ARG_NATIVE_UNITS AND NOT unit IN_LIST ARG_NATIVE_UNITS)
      continue()
    endif()
    set(obj "${out_dir}/native/${unit}.o")
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND ${Python3_EXECUTABLE}
        "${PROJECT_SOURCE_DIR}/cmake/LibjitNativeObject.py" ${sanitize}
        ${TARQ_LLVM_DIS_14} ${TARQ_CLANGXX_14} "${bc}" "${obj}" -fPIC
      DEPENDS "${bc}" "${PROJECT_SOURCE_DIR}/cmake/LibjitNativeObject.py"
      COMMENT "Compiling the shipped ${unit} bitcode to native code"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  add_library(${ARG_NATIVE} STATIC ${objects})
  set_target_properties(${ARG_NATIVE} PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${ARG_NATIVE} INTERFACE ${ARG_INCLUDES})
  target_compile_definitions(${ARG_NATIVE} INTERFACE ${ARG_NATIVE_DEFINES})
endfunction()

# tarq_add_libjit_native(<target> SOURCES <file>... [INCLUDES <dir>...]
#                        CLANG [FLAGS <flag>...])
#
# The kernel sources compiled to native code by clang++-14 with FLAGS only,
# which is how benchmarks estimate the code that the JIT makes of the
# bitcode. (The kernel tests call the shipped bitcode's own native form,
# the NATIVE library of tarq_add_libjit_bitcode.)
function(tarq_add_libjit_native target)
  cmake_parse_arguments(ARG "CLANG" "" "SOURCES;INCLUDES;FLAGS" ${ARGN})
  if(NOT ARG_CLANG)
    message(FATAL_ERROR "tarq_add_libjit_native(${target}): only the CLANG "
      "form remains; tests link the NATIVE library of the bitcode")
  endif()

  set(include_flags)
  foreach(dir ${ARG_INCLUDES})
    list(APPEND include_flags "-I${dir}")
  endforeach()
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  file(MAKE_DIRECTORY "${out_dir}")
  set(objects)
  foreach(src ${ARG_SOURCES})
    get_filename_component(src_abs "${src}" ABSOLUTE)
    get_filename_component(src_name "${src}" NAME_WE)
    set(obj "${out_dir}/${src_name}.o")
    set(dep "${out_dir}/${src_name}.d")
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND ${TARQ_CLANGXX_14} -c -fPIC ${TARQ_LIBJIT_COMMON_FLAGS}
        -Wall -Wextra -Wno-psabi ${include_flags} ${ARG_FLAGS}
        -MD -MF "${dep}" "${src_abs}" -o "${obj}"
      DEPENDS "${src_abs}"
      DEPFILE "${dep}"
      COMMENT "Compiling ${src_name} natively with clang"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  add_library(${target} STATIC ${objects})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${target} PUBLIC ${ARG_INCLUDES})
endfunction()
