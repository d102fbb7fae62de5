# Helpers shared by every area of the tree.

separate_arguments(TARQ_LLVM_DEFINITIONS NATIVE_COMMAND "${LLVM_DEFINITIONS}")

set(TARQ_WARNING_FLAGS -Wall -Wextra)

# Compile settings of every target built from our own sources.
function(tarq_target_settings target)
  target_compile_options(${target} PRIVATE ${TARQ_WARNING_FLAGS})
  target_compile_definitions(${target} PUBLIC ${TARQ_LLVM_DEFINITIONS})
  target_include_directories(${target} PUBLIC
    ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_BINARY_DIR}/include)
  target_include_directories(${target} SYSTEM PUBLIC ${LLVM_INCLUDE_DIRS})
endfunction()

# tarq_add_library(<name> SOURCES <src>... [DEPENDS <target>...])
# One static library per area; DEPENDS names the areas and packages it uses.
function(tarq_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tarq_target_settings(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
endfunction()

# Test processes, and the tools and compilers they start, write their log
# and temporary files into the build tree: GoogleTest and glog take the
# folder from TEST_TMPDIR, the test mains hand it on as TMPDIR. The fixture
# "TestScratch" empties it before each run.
set(TARQ_TEST_SCRATCH_DIR ${PROJECT_BINARY_DIR}/test-scratch)
set(TARQ_TEST_PROPERTIES LABELS unit
  ENVIRONMENT TEST_TMPDIR=${TARQ_TEST_SCRATCH_DIR}
  FIXTURES_REQUIRED TestScratch)

# tarq_add_unittest(<name> SOURCES <src>... DEPENDS <target>...)
# One GoogleTest binary per area, each test registered with CTest.
function(tarq_add_unittest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tarq_target_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock TarqTestMain)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${TARQ_TEST_PROPERTIES})
endfunction()
