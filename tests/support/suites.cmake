# Writes the CTest entries of one test program: one test per gtest suite, run in one process
# (--gtest_filter=Suite.*). Run after the program is linked:
#   cmake -DTEST_EXE=program -DTEST_FILE=out.cmake -DTEST_ENV=NAME=value -P suites.cmake
# A process per test spent more on starting the program (and on each suite's shared set-up) than many tests take.
execute_process(COMMAND "${TEST_EXE}" --gtest_list_tests
                OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc TIMEOUT 120)
if(NOT _rc EQUAL 0)
  file(REMOVE "${TEST_FILE}")
  message(FATAL_ERROR "${TEST_EXE} --gtest_list_tests failed (${_rc}):\n${_err}")
endif()
string(REPLACE ";" "\\;" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_content "")
foreach(_line IN LISTS _lines)
  # Suite lines start in the first column and end with '.' (typed suites add "  # TypeParam = ...").
  if(_line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(_suite "${CMAKE_MATCH_1}")
    string(APPEND _content
      "add_test([==[${_suite}]==] [==[${TEST_EXE}]==] [==[--gtest_filter=${_suite}.*]==])\n"
      "set_tests_properties([==[${_suite}]==] PROPERTIES ENVIRONMENT [==[${TEST_ENV}]==])\n")
  endif()
endforeach()
file(WRITE "${TEST_FILE}.new" "${_content}")
file(RENAME "${TEST_FILE}.new" "${TEST_FILE}")
