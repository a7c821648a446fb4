# The two ends of a sanitizer test run, in script mode:
#
#   cmake -DREPORTS=<dir> -DCLEAR=ON -P CheckSanitizerReports.cmake
#     empties the report directory before the first test starts;
#   cmake -DREPORTS=<dir> -P CheckSanitizerReports.cmake
#     after the last test, prints every report found there and fails if any.
if(NOT REPORTS)
  message(FATAL_ERROR "REPORTS (the sanitizer report directory) is not set")
endif()

if(CLEAR)
  file(REMOVE_RECURSE "${REPORTS}")
  file(MAKE_DIRECTORY "${REPORTS}")
  return()
endif()

file(GLOB _reports "${REPORTS}/*")
if(_reports)
  foreach(_report IN LISTS _reports)
    file(READ "${_report}" _text)
    message("==== ${_report}\n${_text}")
  endforeach()
  list(LENGTH _reports _count)
  message(FATAL_ERROR "${_count} sanitizer report(s) in ${REPORTS}")
endif()
message(STATUS "No sanitizer reports in ${REPORTS}")
