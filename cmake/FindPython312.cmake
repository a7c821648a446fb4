# Locates a CPython 3.12 with its development files, internal headers included.
#
# Looked for, in this order: Python_EXECUTABLE or Python_ROOT_DIR when given,
# the newest 3.12 among pyenv's versions (PYENV_ROOT, `pyenv root` or
# ~/.pyenv), then any python3.12 on PATH.

if(NOT Python_EXECUTABLE AND NOT Python_ROOT_DIR)
  set(_pyenv_roots "$ENV{PYENV_ROOT}")
  find_program(_pyenv pyenv HINTS "$ENV{HOME}/.pyenv/bin")
  if(_pyenv)
    execute_process(COMMAND "${_pyenv}" root OUTPUT_VARIABLE _root
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    list(APPEND _pyenv_roots "${_root}")
  endif()
  list(APPEND _pyenv_roots "$ENV{HOME}/.pyenv")
  foreach(_root IN LISTS _pyenv_roots)
    if(_root)
      file(GLOB _candidates "${_root}/versions/3.12.*/bin/python3.12")
      if(_candidates)
        list(SORT _candidates COMPARE NATURAL ORDER DESCENDING)
        list(GET _candidates 0 _candidate)
        set(Python_EXECUTABLE "${_candidate}" CACHE FILEPATH "CPython 3.12 interpreter")
        break()
      endif()
    endif()
  endforeach()
endif()

find_package(Python 3.12...<3.13 COMPONENTS Interpreter Development.Module)

set(_how "Point the build at one with -DPython_EXECUTABLE=/path/to/python3.12 \
or -DPython_ROOT_DIR=/path/to/prefix.")
if(NOT Python_FOUND)
  message(FATAL_ERROR "No CPython 3.12 with development files was found. ${_how}")
endif()
if(NOT EXISTS "${Python_INCLUDE_DIRS}/internal/pycore_frame.h")
  message(FATAL_ERROR "CPython ${Python_VERSION} at ${Python_EXECUTABLE} lacks the internal "
                      "headers (${Python_INCLUDE_DIRS}/internal). ${_how}")
endif()

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"
  OUTPUT_VARIABLE CONTEXT_EXT_SUFFIX OUTPUT_STRIP_TRAILING_WHITESPACE)
message(STATUS "Building for ${Python_EXECUTABLE} (${Python_VERSION}), suffix ${CONTEXT_EXT_SUFFIX}")
