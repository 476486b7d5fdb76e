# Read by CTest after the tests of one test program are known: gives every test the table in
# testing/test-costs.txt lists its COST, so that a build with no record of earlier runs (a fresh
# clone, CI) still starts the longest tests first instead of in declaration order. Tests not in
# the table keep what CTest recorded of them, or start after the listed ones.
# It also gives the tests that match one of the program's WORKFLOW regexes (bw_add_test_folder)
# the label "workflow" beside the program's own label, and those that match one of its ALONE
# regexes RUN_SERIAL.
# In: BW_COST_TABLE (the table), BW_COST_COLUMN (1 normal build, 2 sanitizer build),
# BW_COST_LIST (the name of the variable that holds the program's discovered tests),
# BW_TEST_PROGRAM (the program's name), BW_WORKFLOW_PATTERNS (its WORKFLOW regexes) and
# BW_ALONE_PATTERNS (its ALONE regexes).
if(NOT DEFINED "${BW_COST_LIST}")
  return()
endif()
set(_bw_cost_rows "")
if(EXISTS "${BW_COST_TABLE}")
  file(STRINGS "${BW_COST_TABLE}" _bw_cost_rows REGEX "^[0-9.]+\t[0-9.]+\t.")
endif()
foreach(_bw_row IN LISTS _bw_cost_rows)
  if(_bw_row MATCHES "^([0-9.]+)\t([0-9.]+)\t(.+)$")
    string(MD5 _bw_key "${CMAKE_MATCH_3}")
    set(_bw_cost_${_bw_key} "${CMAKE_MATCH_${BW_COST_COLUMN}}")
  endif()
endforeach()
# A parameterized test's name ends in its parameter's printed bytes, which may hold addresses;
# the table names it without them.
foreach(_bw_test IN LISTS ${BW_COST_LIST})
  string(FIND "${_bw_test}" "  # GetParam() = " _bw_at)
  set(_bw_name "${_bw_test}")
  if(_bw_at GREATER -1)
    string(SUBSTRING "${_bw_test}" 0 ${_bw_at} _bw_name)
  endif()
  string(MD5 _bw_key "${_bw_name}")
  if(DEFINED _bw_cost_${_bw_key})
    set_tests_properties("${_bw_test}" PROPERTIES COST "${_bw_cost_${_bw_key}}")
  endif()
  foreach(_bw_pattern IN LISTS BW_WORKFLOW_PATTERNS)
    if(_bw_name MATCHES "^${_bw_pattern}")
      set_tests_properties("${_bw_test}" PROPERTIES LABELS "${BW_TEST_PROGRAM};workflow")
      break()
    endif()
  endforeach()
  foreach(_bw_pattern IN LISTS BW_ALONE_PATTERNS)
    if(_bw_name MATCHES "^${_bw_pattern}")
      set_tests_properties("${_bw_test}" PROPERTIES RUN_SERIAL TRUE)
      break()
    endif()
  endforeach()
endforeach()
