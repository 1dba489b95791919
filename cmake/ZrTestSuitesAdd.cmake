# Included by ctest (see ZrTestSuites.cmake): lists the suites of zr_executable and adds one
# test for each. A program that cannot be listed fails the run instead of adding no tests.
if(NOT EXISTS "${zr_executable}")
  add_test("${zr_target}_NOT_BUILT" "${zr_executable}")
  return()
endif()
execute_process(COMMAND "${zr_executable}" --gtest_list_tests
  WORKING_DIRECTORY "${zr_working_directory}" TIMEOUT 60
  OUTPUT_VARIABLE zr_listing ERROR_VARIABLE zr_listing_errors RESULT_VARIABLE zr_result)
if(NOT zr_result EQUAL 0)
  message(FATAL_ERROR "${zr_executable} --gtest_list_tests failed (${zr_result}):\n${zr_listing}\n${zr_listing_errors}")
endif()

# "Suite." starts a suite (a typed or parameterised one may carry "  # ..." after it); its
# tests follow, indented.
string(REPLACE ";" "\\;" zr_listing "${zr_listing}")
string(REPLACE "\n" ";" zr_lines "${zr_listing}")
set(zr_suite "")
set(zr_suites "")
foreach(zr_line IN LISTS zr_lines)
  if(zr_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(zr_suite "${CMAKE_MATCH_1}")
    set(zr_count_${zr_suite} 0)
  elseif(zr_suite AND zr_line MATCHES "^  [^ ]")
    if(zr_count_${zr_suite} EQUAL 0)
      list(APPEND zr_suites "${zr_suite}")
    endif()
    math(EXPR zr_count_${zr_suite} "${zr_count_${zr_suite}} + 1")
  endif()
endforeach()
if(NOT zr_suites)
  message(FATAL_ERROR "${zr_executable} lists no tests")
endif()

foreach(zr_suite IN LISTS zr_suites)
  # The sum of its tests' limits, but at most four of them: a suite that long has hung.
  set(zr_limits ${zr_count_${zr_suite}})
  if(zr_limits GREATER 4)
    set(zr_limits 4)
  endif()
  math(EXPR zr_timeout "${zr_timeout_per_test} * ${zr_limits}")
  add_test("${zr_suite}" "${zr_executable}" "--gtest_filter=${zr_suite}.*")
  # Larger suites start first, so that none is left running alone at the end.
  set_tests_properties("${zr_suite}" PROPERTIES WORKING_DIRECTORY "${zr_working_directory}"
    LABELS "${zr_labels}" TIMEOUT ${zr_timeout} COST ${zr_count_${zr_suite}})
endforeach()
