# The test environment of a sanitizer build (CONTEXT_SANITIZE=ON).
#
# The host interpreter itself is not instrumented, so the sanitizer runtimes
# that the module links against have to be in the process before anything
# else: AddressSanitizer replaces malloc and free and must see every
# allocation from the start. The compiler that built the module names the
# runtime it linked with; it is preloaded into every test interpreter (and,
# through the environment, into every interpreter a test starts).
#
# PYTHONMALLOC=malloc routes the host's own object allocations through malloc,
# so that a reference released once too often shows as a use after free of
# the host's object, not as silent reuse of a pool block.
#
# Every report is written to a file of its own under CONTEXT_SANITIZER_REPORTS
# rather than to the test's stderr: a test that starts a child interpreter and
# looks only at its output would otherwise miss a report from it. The test
# `sanitizer_reports` runs after all others and fails, printing them, when any
# report exists.
#
# Sets CONTEXT_SANITIZER_ENVIRONMENT (a list for the ENVIRONMENT test
# property) and CONTEXT_SANITIZER_REPORTS.

set(CONTEXT_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)

execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
  OUTPUT_VARIABLE _asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _asan_result)
# Without the runtime, -print-file-name echoes the bare name back.
if(NOT _asan_result EQUAL 0 OR NOT IS_ABSOLUTE "${_asan_runtime}"
   OR NOT EXISTS "${_asan_runtime}")
  message(FATAL_ERROR "CONTEXT_SANITIZE: ${CMAKE_CXX_COMPILER} names no AddressSanitizer "
                      "runtime (libasan.so); install the compiler's sanitizer libraries.")
endif()
get_filename_component(_asan_runtime "${_asan_runtime}" REALPATH)
message(STATUS "Sanitizer runtime for the tests: ${_asan_runtime}")

# detect_leaks=0: the host does not free all of its objects at exit, and the
#   module keeps its constants and code objects for the whole process; the
#   reference-balance tests cover leaks instead.
# allocator_may_return_null=1: an allocation too large to make fails as it does
#   without the sanitizer (MemoryError), rather than ending the process.
# detect_stack_use_after_return=1: catches a pointer into a returned stack
#   frame of the module's own code.
# ASan and UBSan stop the process at the first report (UBSan's checks in the
# module are built with -fno-sanitize-recover, halt_on_error covers the rest).
string(JOIN ":" _asan_options
  detect_leaks=0
  allocator_may_return_null=1
  detect_stack_use_after_return=1
  check_initialization_order=1
  strict_string_checks=1
  halt_on_error=1
  log_path=${CONTEXT_SANITIZER_REPORTS}/asan)
string(JOIN ":" _ubsan_options
  halt_on_error=1
  print_stacktrace=1
  log_path=${CONTEXT_SANITIZER_REPORTS}/ubsan)

# Each entry is one NAME=value item of the ENVIRONMENT property; the options
# hold colons, never semicolons. CONTEXT_SANITIZED tells the tests that the
# module file is a sanitizer build, which links the sanitizer runtimes.
set(CONTEXT_SANITIZER_ENVIRONMENT
  "LD_PRELOAD=${_asan_runtime}"
  "PYTHONMALLOC=malloc"
  "ASAN_OPTIONS=${_asan_options}"
  "UBSAN_OPTIONS=${_ubsan_options}"
  "CONTEXT_SANITIZED=1")
