# zr_test_suites(<target> TIMEOUT_PER_TEST <seconds> LABELS <labels...>): registers one ctest
# test per GoogleTest suite of <target> (a run with --gtest_filter=<suite>.*) instead of one per
# test. The suites are listed when ctest runs (never at build time, so that the build runs no
# instrumented program). A suite's time limit is the sum of its tests' limits, at most four.
#
# For the sanitizer builds: there a test program takes a second or more to start and end (its
# relocations, the leak check over its memory at exit), which, paid once per test, was a large
# share of the suite's time. The tests, their checks and the sanitizers' checks are the same; a
# leak or a fault in any test of a suite fails that suite, with the test's name in its output.
function(zr_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT_PER_TEST" "LABELS")
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(zr_executable [==[$<TARGET_FILE:${target}>]==])
set(zr_target [==[${target}]==])
set(zr_working_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(zr_timeout_per_test ${arg_TIMEOUT_PER_TEST})
set(zr_labels [==[${arg_LABELS}]==])
include([==[${ZR_TEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

set(ZR_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ZrTestSuitesAdd.cmake)
