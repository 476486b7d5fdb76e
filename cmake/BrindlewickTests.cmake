# bw_add_test_folder(NAME <target> LIBS <libs...> [WORKFLOW <regex...>] [ALONE <regex...>]
#                    [SHARED <files...>] [UNSANITIZED])
# Builds every tests/*.cpp of the calling folder into one GoogleTest program and
# registers each test case with CTest. A test that calls GTEST_SKIP counts as skipped.
# Every test carries the CTest label of its program (ctest -L server_tests). Tests whose full
# name (Suite.Case, Prefix/Suite.Case/Param) matches a WORKFLOW regex from its start also carry
# the label "workflow": end-to-end runs of a whole rebuild, a client session or the application's
# operation, whose parsing code the program's other tests already drive. CI runs them in the
# normal build only (.ci/run); the sanitizer build runs every other test.
# Tests matching an ALONE regex run with no other test beside them (CTest's RUN_SERIAL): they
# count what reaches a device of their own, and the tests that list every disk of the machine
# (the drive list, the disk probes) read other tests' devices for a moment.
# SHARED names tests/ files that a library of their own compiles once for several test programs
# (the program links that library instead).
# UNSANITIZED: a program whose tests check no code that reads hostile input of its own is not
# built in the sanitizer build (BW_SANITIZE); the normal build runs it. So marked: the test
# tools' own tests, and the tests of windows that only show what other code read and decoded
# (the drive list, the links, the servers), whose own programs' tests drive that code under the
# sanitizers. Windows that decode something themselves (report records, the program's rebuild
# session records, the hardware service's settings) keep their tests in the sanitizer build.

# GoogleTest and the standard headers every test file uses, precompiled once for all test
# programs of the build: each program reuses this target's header rather than compiling its
# own. A reused header needs the programs compiled alike: with the project's options and
# BW_TEST_COMPILE_OPTIONS.
set(BW_TEST_PCH_HEADERS
    <gtest/gtest.h> <string> <vector> <map> <set> <memory> <functional> <algorithm> <cstdint> <cstring>)

# Test code carries line tables only (-g1): a failure's backtrace still names file and line,
# and the test programs, the bulk of the build, compile about a third faster than with full
# debug info. Where the build optimizes, test code is optimized at -O1, which compiles it in
# about two thirds of the time of -O2; the product's code it tests keeps the build type's
# optimization and debug info. -fPIC, which Qt asks of the programs that link it, is given to
# all of them, so that they can share one precompiled header.
set(BW_TEST_COMPILE_OPTIONS -g1 -fPIC $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O1>)
# In a batch each test file is read as if it were a header, where GCC warns of every fixture
# class kept file-local (GoogleTest derives its test classes from it): no fault in a test file.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND BW_TEST_COMPILE_OPTIONS -Wno-subobject-linkage)
endif()
# Under the sanitizers the product's code is lightly optimized (it does the work the tests wait
# for), the test code is not: instrumented and optimized, GoogleTest's assertions compile in two
# to three times the time, and the test code's own run time is small.
if(BW_SANITIZE)
  list(APPEND BW_TEST_COMPILE_OPTIONS -O0)
endif()

function(bw_test_pch_target)
  if(TARGET bwtestpch)
    return()
  endif()
  set(_src "${PROJECT_BINARY_DIR}/bwtestpch.cpp")
  if(NOT EXISTS "${_src}")
    file(WRITE "${_src}" "// The precompiled header of the test programs is made with this empty file.\n")
  endif()
  add_library(bwtestpch OBJECT "${_src}")
  target_link_libraries(bwtestpch PRIVATE GTest::gtest)
  target_compile_options(bwtestpch PRIVATE ${BW_TEST_COMPILE_OPTIONS})
  target_precompile_headers(bwtestpch PRIVATE ${BW_TEST_PCH_HEADERS})
endfunction()

# bw_compile_alone(FILES...): the sources named (relative to the calling folder) compile on
# their own, outside the batches of a unity build: they define file-local helpers under names
# another source of their target uses too.
function(bw_compile_alone)
  set_source_files_properties(${ARGN} DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

function(bw_add_test_folder)
  cmake_parse_arguments(ARG "UNSANITIZED" "NAME" "LIBS;WORKFLOW;ALONE;SHARED" ${ARGN})
  if(BW_SANITIZE AND ARG_UNSANITIZED)
    return()
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  foreach(_shared IN LISTS ARG_SHARED)
    list(REMOVE_ITEM _srcs "${CMAKE_CURRENT_SOURCE_DIR}/${_shared}")
  endforeach()
  if(NOT _srcs)
    return()
  endif()
  # With BW_UNITY_BUILD the test files too compile in batches: most of a test file's compile is
  # reading headers (the product's, Qt's, the shared GoogleTest header), which a batch does once.
  # A test file whose file-local names clash with another's of its program is listed in
  # bw_compile_alone(...) after this call, marked "test files".
  add_executable(${ARG_NAME} ${_srcs})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} bwtesting GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${ARG_NAME} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  # Tests run the project's test volume tool as a child process.
  add_dependencies(${ARG_NAME} hfsfixture)
  target_compile_options(${ARG_NAME} PRIVATE ${BW_TEST_COMPILE_OPTIONS})
  bw_test_pch_target()
  target_precompile_headers(${ARG_NAME} REUSE_FROM bwtestpch)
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
    "set(BW_ALONE_PATTERNS [==[${ARG_ALONE}]==])\n"
    "include([==[${PROJECT_SOURCE_DIR}/cmake/BrindlewickTestCosts.cmake]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_costs}")
endfunction()
