// The one place where the module reaches into CPython 3.12's internal
// structures: the thread's chain of interpreter frames, the interpreter frame
// inside a frame object, the inline caches of bytecode, the keys table of a
// dictionary, the state pointer of a module object, and the lock that an
// interpreter runs under. Include it before
// anything else, since it has to define Py_BUILD_CORE ahead of Python.h.
#ifndef CONTEXT_INTERNALS_H
#define CONTEXT_INTERNALS_H

#define Py_BUILD_CORE 1
#include <pyconfig.h>
// The internal atomics are written for C11 <stdatomic.h>, which C++17 lacks;
// without it they fall back on the compiler's builtins, with the same layout.
#undef HAVE_STD_ATOMIC
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <frameobject.h>
#include <internal/pycore_code.h>
#include <internal/pycore_dict.h>
#include <internal/pycore_frame.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_moduleobject.h>

// The builtin fallback must lay the atomics out as the interpreter's build
// does, since they sit inside the structures the module reads.
static_assert(sizeof(_Py_atomic_address) == sizeof(void *) &&
                  sizeof(_Py_atomic_int) == sizeof(int),
              "atomic fields laid out differently from the interpreter's build");

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "context is built against the internals of CPython 3.12"
#endif

#endif // CONTEXT_INTERNALS_H
