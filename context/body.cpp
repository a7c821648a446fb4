// The module body: the namespace's import attributes and spec, then, under the
// module frame, the statements
//
//   1  from pathlib import Path
//   2  from dataclasses import dataclass
//   4  @dataclass
//   5  class MergerContext: ...
//
// and the failure path that every failing statement ends in.
#include "context.h"

namespace context {

PyObject *current_namespace;

namespace {

// The module of the latest execution, recorded with its namespace; held so
// that the module outlives whatever still runs in its namespace.
PyObject *current_module;

PyObject *importlib_bootstrap;
PyObject *import_function;

void remove_from_loaded_modules(PyObject *ns) {
  // Only a first execution that ran out of memory making its constants lacks
  // the name.
  PyObject *name = constants.name ? read_namespace(ns, constants.name)
                                  : PyDict_GetItemString(ns, "__name__");
  if (name && PyDict_DelItem(PyImport_GetModuleDict(), name) < 0)
    PyErr_Clear(); // already gone: the statement's exception is what counts
}

// Ends a failed execution: the traceback entry for the failing line (when the
// module frame exists), the module frame left, the module's entry removed
// from the table of loaded modules, the statement's exception pending.
PyObject *fail_module_body(PyThreadState *tstate, PyObject *ns, PyFrameObject *frame,
                           int line) {
  PyObject *exc = take_raised_exception();
  if (frame) {
    add_traceback_entry(exc, frame, line);
    leave_frame(tstate, frame);
  }
  remove_from_loaded_modules(ns);
  PyErr_SetRaisedException(exc);
  return nullptr;
}

// __package__, __builtins__, __loader__, __spec__, __doc__ and __file__,
// written straight into the namespace before the module frame exists.
int set_import_attributes(PyObject *module, PyObject *ns, const LoaderEntry *entry) {
  const Constants &c = constants;
  if (PyObject *name = read_namespace(ns, c.name)) {
    Py_ssize_t length = PyUnicode_GetLength(name);
    Py_ssize_t dot = length < 0 ? -2 : PyUnicode_Find(name, c.dot, 0, length, -1);
    if (dot == -2)
      return -1;
    if (dot >= 0) {
      Ref package(PyUnicode_Substring(name, 0, dot));
      if (!package || PyDict_SetItem(ns, c.package, package.get()) < 0)
        return -1;
    }
  }
  int has_builtins = PyDict_Contains(ns, c.builtins);
  if (has_builtins < 0 ||
      (!has_builtins && PyDict_SetItem(ns, c.builtins, builtins_dict) < 0))
    return -1;
  Ref loader(make_loader(entry));
  if (!loader || PyDict_SetItem(ns, c.loader, loader.get()) < 0)
    return -1;
  if (!importlib_bootstrap &&
      !(importlib_bootstrap = PyImport_ImportModule("importlib._bootstrap")))
    return -1;
  Ref spec_from_module(PyObject_GetAttr(importlib_bootstrap, c.spec_from_module));
  if (!spec_from_module)
    return -1;
  Ref spec(PyObject_CallOneArg(spec_from_module.get(), module));
  spec_from_module.reset();
  if (!spec || PyObject_SetAttr(spec.get(), c.initializing, Py_True) < 0 ||
      PyObject_SetAttr(spec.get(), c.loader_attr, loader.get()) < 0 ||
      PyDict_SetItem(ns, c.spec, spec.get()) < 0)
    return -1;
  if (PyDict_SetItem(ns, c.doc, Py_None) < 0 ||
      PyDict_SetItem(ns, c.file, module_file_path) < 0)
    return -1;
  return 0;
}

// Line 1 before its import: the spec, read afresh as a global each time,
// records where the module comes from.
int set_spec_attribute(PyObject *ns, PyObject *attribute, PyObject *value) {
  Ref spec = Ref::borrow(read_global(ns, constants.spec));
  if (!spec) {
    raise_name_error(constants.spec);
    return -1;
  }
  return PyObject_SetAttr(spec.get(), attribute, value);
}

int record_origin(PyObject *ns) {
  const Constants &c = constants;
  if (set_spec_attribute(ns, c.origin, module_file_path) < 0 ||
      set_spec_attribute(ns, c.has_location, Py_True) < 0)
    return -1;
  return PyDict_SetItem(ns, c.cached, Py_None);
}

// The host's __import__, taken from the builtins once and kept.
PyObject *get_import_function() {
  if (!import_function) {
    import_function = Py_XNewRef(PyDict_GetItem(builtins_dict, constants.import));
    if (!import_function)
      PyErr_SetString(PyExc_ImportError, "__import__ not found");
  }
  return import_function;
}

bool attribute_error_dropped() {
  if (!PyErr_ExceptionMatches(PyExc_AttributeError))
    return false;
  PyErr_Clear();
  return true;
}

// The package of `module` as the host's import system resolves it from the
// module's own namespace; null with an exception, or an empty string when no
// package applies.
PyObject *package_of(PyObject *module) {
  PyObject *globals = PyModule_GetDict(module);
  if (!PyDict_Check(globals)) {
    PyErr_SetString(PyExc_TypeError, "globals must be a dict");
    return nullptr;
  }
  // Held as references of their own: the reads and the warnings below can
  // run code that changes the namespace.
  Ref package = Ref::borrow(PyDict_GetItemWithError(globals, constants.package));
  if (!package && PyErr_Occurred())
    return nullptr;
  Ref spec = Ref::borrow(PyDict_GetItemWithError(globals, constants.spec));
  if (!spec && PyErr_Occurred())
    return nullptr;
  if (package.get() == Py_None)
    package.reset();
  if (spec.get() == Py_None)
    spec.reset();

  if (package) {
    if (!PyUnicode_Check(package.get())) {
      PyErr_SetString(PyExc_TypeError, "package must be a string");
      return nullptr;
    }
    if (spec) {
      Ref parent(PyObject_GetAttr(spec.get(), constants.parent));
      if (!parent)
        return nullptr;
      int equal = PyObject_RichCompareBool(package.get(), parent.get(), Py_EQ);
      if (equal < 0 || (!equal && PyErr_WarnEx(PyExc_ImportWarning,
                                               "__package__ != __spec__.parent", 1) < 0))
        return nullptr;
    }
    return package.release();
  }
  if (spec) {
    Ref parent(PyObject_GetAttr(spec.get(), constants.parent));
    if (parent && !PyUnicode_Check(parent.get())) {
      PyErr_SetString(PyExc_TypeError, "__spec__.parent must be a string");
      return nullptr;
    }
    return parent.release();
  }
  if (PyErr_WarnEx(PyExc_ImportWarning,
                   "can't resolve package from __spec__ or __package__, "
                   "falling back on __name__ and __path__",
                   1) < 0)
    return nullptr;
  Ref name = Ref::borrow(PyDict_GetItemWithError(globals, constants.name));
  if (!name) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_KeyError, "'__name__' not in globals");
    return nullptr;
  }
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be a string");
    return nullptr;
  }
  int has_path = PyDict_Contains(globals, constants.path_key);
  if (has_path < 0)
    return nullptr;
  if (!has_path)
    return name.release();
  Py_ssize_t dot =
      PyUnicode_FindChar(name.get(), '.', 0, PyUnicode_GET_LENGTH(name.get()), -1);
  if (dot == -2)
    return nullptr;
  return dot < 0 ? PyUnicode_New(0, 0) : PyUnicode_Substring(name.get(), 0, dot);
}

// `from <module> import name` once `module` is imported: the attribute, or
// the submodule of that name from the table of loaded modules.
PyObject *import_from(PyObject *ns, PyObject *module, PyObject *name) {
  if (PyModule_Check(module)) {
    if (PyObject *value = PyObject_GetAttr(module, name))
      return value;
    if (!attribute_error_dropped())
      return nullptr;
    Ref package(package_of(module));
    if (!package)
      return nullptr;
    if (PyUnicode_GET_LENGTH(package.get()) > 0) {
      Ref full_name(PyUnicode_FromFormat("%U.%U", package.get(), name));
      if (!full_name)
        return nullptr;
      PyObject *args[] = {full_name.get(), ns, ns, constants.empty_tuple, constants.zero};
      Ref imported(PyObject_Vectorcall(import_function, args, 5, nullptr));
      if (!imported)
        PyErr_Clear();
      else if (PyObject *submodule =
                   PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.get()))
        return Py_NewRef(submodule);
      else if (PyErr_Occurred())
        return nullptr;
    }
  }
  if (PyObject *value = PyObject_GetAttr(module, name))
    return value;
  if (!attribute_error_dropped())
    return nullptr;
  Ref module_name(PyObject_GetAttr(module, constants.name));
  if (!module_name) {
    PyErr_Clear();
    module_name.reset(PyUnicode_FromString("<unknown module name>"));
  }
  Ref location(PyModule_Check(module) ? PyModule_GetFilenameObject(module) : nullptr);
  if (!location) {
    PyErr_Clear();
    location.reset(PyUnicode_FromString("unknown location"));
  }
  if (module_name && location) {
    Ref message(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                     module_name.get(), location.get()));
    if (message)
      PyErr_SetObject(PyExc_ImportError, message.get());
  }
  return nullptr;
}

// `from <module_name> import <name>`, binding `name` in the namespace.
int import_name(PyObject *ns, PyObject *module_name, PyObject *fromlist, PyObject *name) {
  PyObject *import = get_import_function();
  if (!import)
    return -1;
  PyObject *args[] = {module_name, ns, Py_None, fromlist, constants.zero};
  Ref module(PyObject_Vectorcall(import, args, 5, nullptr));
  if (!module)
    return -1;
  Ref value(import_from(ns, module.get(), name));
  module.reset();
  return value ? PyDict_SetItem(ns, name, value.get()) : -1;
}

// `type(name, bases, namespace)` through the call slot of type's own type,
// with the host's checks of what a call gives.
PyObject *call_type(PyObject *args, PyObject *kwargs) {
  PyObject *type = reinterpret_cast<PyObject *>(&PyType_Type);
  ternaryfunc call = Py_TYPE(type)->tp_call;
  if (!call) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not callable", Py_TYPE(type)->tp_name);
    return nullptr;
  }
  PyObject *result = call(type, args, kwargs);
  if (!result) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception",
                   type);
    return nullptr;
  }
  if (PyErr_Occurred()) {
    Py_DECREF(result);
    PyErr_Clear();
    PyErr_Format(PyExc_SystemError, "%s() returned a result with an exception set",
                 "type");
    return nullptr;
  }
  return result;
}

// Lines 4 and 5; returns 0, or the line of the failing step.
int define_class(PyThreadState *tstate, PyObject *ns, PyFrameObject *frame) {
  const Constants &c = constants;
  Ref kwargs(PyDict_New());
  Ref class_namespace(PyDict_New());
  if (!kwargs || !class_namespace)
    return 5;
  Ref decorator = Ref::borrow(read_global(ns, c.dataclass));
  if (!decorator) {
    raise_name_error(c.dataclass);
    return 4;
  }
  if (run_class_body(tstate, ns, class_namespace.get()) < 0)
    return 5;
  Ref args(PyTuple_Pack(3, c.merger_context, c.empty_tuple, class_namespace.get()));
  if (!args)
    return 5;
  record_line(frame, 5);
  Ref cls(call_type(args.get(), kwargs.get()));
  args.reset();
  if (!cls)
    return 5;
  record_line(frame, 4);
  Ref decorated(PyObject_CallOneArg(decorator.get(), cls.get()));
  cls.reset();
  if (!decorated)
    return 4;
  return PyDict_SetItem(ns, c.merger_context, decorated.get()) < 0 ? 4 : 0;
}

// Lines 1 to 5; returns 0, or the line of the failing statement.
int run_statements(PyThreadState *tstate, PyObject *ns, PyFrameObject *frame) {
  const Constants &c = constants;
  if (record_origin(ns) < 0)
    return 1;
  record_line(frame, 1);
  if (import_name(ns, c.pathlib, c.path_fromlist, c.path) < 0)
    return 1;
  record_line(frame, 2);
  if (import_name(ns, c.dataclasses, c.dataclass_fromlist, c.dataclass) < 0)
    return 2;
  return define_class(tstate, ns, frame);
}

} // namespace

void raise_name_error(PyObject *name) {
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
}

PyObject *run_module_body(PyThreadState *tstate, PyObject *module,
                          const LoaderEntry *entry) {
  PyObject *ns = PyModule_GetDict(module);
  Py_XSETREF(current_module, Py_NewRef(module));
  Py_XSETREF(current_namespace, Py_NewRef(ns));
  if (make_once_only_objects(module) < 0 || set_import_attributes(module, ns, entry) < 0)
    return fail_module_body(tstate, ns, nullptr, 0);
  PyFrameObject *frame = make_frame(codes.module, ns, ns);
  if (!frame)
    return fail_module_body(tstate, ns, nullptr, 0);
  enter_frame(tstate, frame);
  int failed_line = run_statements(tstate, ns, frame);
  PyObject *result;
  if (failed_line) {
    result = fail_module_body(tstate, ns, frame, failed_line);
  } else {
    leave_frame(tstate, frame);
    result = Py_NewRef(module);
  }
  Py_DECREF(frame);
  return result;
}

} // namespace context
