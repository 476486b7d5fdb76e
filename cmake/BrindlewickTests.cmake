# bw_add_test_folder(NAME <target> LIBS <libs...> [WORKFLOW <regex...>] [SHARED <files...>])
# Builds every tests/*.cpp of the calling folder into one GoogleTest program and
# registers each test case with CTest. A test that calls GTEST_SKIP counts as skipped.
# Every test carries the CTest label of its program (ctest -L server_tests). Tests whose full
# name (Suite.Case, Prefix/Suite.Case/Param) matches a WORKFLOW regex from its start also carry
# the label "workflow": end-to-end runs of a whole rebuild, a client session or the application's
# operation, whose parsing code the program's other tests already drive. CI runs them in the
# normal build only (.ci/run); the sanitizer build runs every other test.
# SHARED names tests/ files that a library of their own compiles once for several test programs
# (the program links that library instead).
# Test programs are many and large (debug info, GoogleTest); lld links them in a fraction of
# the time of the default linker. The product's own programs keep the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" BW_TESTS_LINK_WITH_LLD)

function(bw_add_test_folder)
  cmake_parse_arguments(ARG "" "NAME" "LIBS;WORKFLOW;SHARED" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  foreach(_shared IN LISTS ARG_SHARED)
    list(REMOVE_ITEM _srcs "${CMAKE_CURRENT_SOURCE_DIR}/${_shared}")
  endforeach()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${ARG_NAME} ${_srcs})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} bwtesting GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${ARG_NAME} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  if(BW_TESTS_LINK_WITH_LLD)
    target_link_options(${ARG_NAME} PRIVATE -fuse-ld=lld)
  endif()
  # Tests run the project's test volume tool as a child process.
  add_dependencies(${ARG_NAME} hfsfixture)
  # Test code carries line tables only (-g1): a failure's backtrace still names file and line,
  # and the test programs, the bulk of the build, compile about a third faster than with full
  # debug info. The product's code keeps the build type's debug info.
  target_compile_options(${ARG_NAME} PRIVATE -g1)
  # GoogleTest and the standard headers every test file uses are compiled once per program.
  target_precompile_headers(${ARG_NAME} PRIVATE
    <gtest/gtest.h> <string> <vector> <map> <set> <memory> <functional> <algorithm> <cstdint> <cstring>)
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" TIMEOUT 600 LABELS ${ARG_NAME})
  # Then the slow ones get their cost from testing/test-costs.txt (read after the tests above).
  if(BW_SANITIZE)
    set(_column 2)
  else()
    set(_column 1)
  endif()
  set(_costs "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_costs.cmake")
  file(WRITE "${_costs}"
    "set(BW_COST_TABLE [==[${PROJECT_SOURCE_DIR}/testing/test-costs.txt]==])\n"
    "set(BW_COST_COLUMN ${_column})\n"
    "set(BW_COST_LIST ${ARG_NAME}_TESTS)\n"
    "set(BW_TEST_PROGRAM ${ARG_NAME})\n"
    "set(BW_WORKFLOW_PATTERNS [==[${ARG_WORKFLOW}]==])\n"
    "include([==[${PROJECT_SOURCE_DIR}/cmake/BrindlewickTestCosts.cmake]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_costs}")
endfunction()
