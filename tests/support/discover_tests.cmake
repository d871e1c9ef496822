# Lists the GoogleTest tests of one executable for CTest, one CTest test each, labelled by
# the file it is written in: when CTest reads the list, a test takes the labels in
# `suite_label` and `labels_of_<file name>` (set by tests/CMakeLists.txt), so a stage
# picking tests by label keeps a test that is renamed. Runs after each link of the
# executable.
#
#   cmake -DEXE=<test executable> -DOUT=<CTest file to write> -P discover_tests.cmake
cmake_minimum_required(VERSION 3.25)

set(listing "${OUT}.json")
execute_process(
  COMMAND "${EXE}" --gtest_list_tests "--gtest_output=json:${listing}"
  TIMEOUT 60
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT EXISTS "${listing}")
  message(FATAL_ERROR "Listing the tests of ${EXE} failed (${status}):\n${output}")
endif()
file(READ "${listing}" json)
file(REMOVE "${listing}")

set(script "")
set(files "")
string(JSON suite_count LENGTH "${json}" testsuites)
math(EXPR last_suite "${suite_count} - 1")
foreach(i RANGE 0 ${last_suite})
  if(i LESS 0)
    break()  # no tests at all
  endif()
  string(JSON suite GET "${json}" testsuites ${i})
  string(JSON suite_name GET "${suite}" name)
  string(JSON test_count LENGTH "${suite}" testsuite)
  math(EXPR last_test "${test_count} - 1")
  foreach(j RANGE 0 ${last_test})
    string(JSON test_name GET "${suite}" testsuite ${j} name)
    string(JSON file GET "${suite}" testsuite ${j} file)
    get_filename_component(file "${file}" NAME)
    set(name "${suite_name}.${test_name}")
    # Skipped tests (GTEST_SKIP, as the integration tests do without their servers) show
    # as skipped, not passed.
    string(APPEND script
      "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${name}]==] "
      "--gtest_also_run_disabled_tests)\n"
      "set_tests_properties([==[${name}]==] PROPERTIES "
      "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
    if(name MATCHES "(^|\\.)DISABLED_")
      string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
    endif()
    list(APPEND files "${file}")
    list(APPEND "tests_in_${file}" "[==[${name}]==]")
  endforeach()
endforeach()

# The labels: the suite's, then those of the file.
list(REMOVE_DUPLICATES files)
foreach(file IN LISTS files)
  list(JOIN "tests_in_${file}" " " names)
  string(APPEND script
    "set(labels \${suite_label} \${labels_of_${file}})\n"
    "set_tests_properties(${names} PROPERTIES LABELS \"\${labels}\")\n")
endforeach()
file(WRITE "${OUT}" "${script}")
