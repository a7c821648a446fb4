// The class body of MergerContext and its two directory properties:
//
//   5  class MergerContext:
//   6      """Context passed to mergers containing workspace info"""
//   7      workspace_path: Path
//   8      container_name: str
//   9      standard: str = "generic/v1"
//  11      @property
//  12      def temp_dir(self) -> Path:
//  13          """Get temp directory for merger work"""
//  14          temp = self.workspace_path / ".morvallen" / "temp"
//  15          temp.mkdir(parents=True, exist_ok=True)
//  16          return temp
//  18      @property
//  19      def pulls_dir(self) -> Path:
//  20          """Get pulls directory"""
//  21          pulls = self.workspace_path / "pulls"
//  22          pulls.mkdir(parents=True, exist_ok=True)
//  23          return pulls
#include "context.h"

namespace context {

namespace {

// What tells the two directory properties apart. The constants and code
// objects are made at the first execution, after these tables, so the tables
// point at where they are kept.
struct DirectoryProperty {
  PyCodeObject *const *code;
  PyObject *const *name;
  PyObject *const *qualname;
  PyObject *const *doc;
  PyObject *const *components[2]; // joined to workspace_path in this order
  int component_count;
  int decorator_line; // the `property` call
  int def_line;       // the function definition and its annotation
  int join_line;      // reading workspace_path and joining
  int mkdir_line;     // reading and calling mkdir
  vectorcallfunc getter;
  FrameSlot *slot;
};

FrameSlot temp_dir_slot;
FrameSlot pulls_dir_slot;

// Ends a failed read: the traceback entry, the variables attached to the
// frame that the traceback now holds, the frame out of reuse and left.
PyObject *fail_read(PyThreadState *tstate, const DirectoryProperty &property,
                    PyFrameObject *frame, PyObject *self, Ref path, int line) {
  PyObject *exc = take_raised_exception();
  add_traceback_entry(exc, frame, line);
  PyObject *const locals[] = {self, path.get()};
  attach_locals(frame, locals, 2);
  withdraw_property_frame(*property.slot, frame);
  leave_frame(tstate, frame);
  path.reset();
  PyErr_SetRaisedException(exc);
  return nullptr;
}

// The property's body: join the components to self.workspace_path, create
// the directory with its parents, return it.
PyObject *read_directory(const DirectoryProperty &property, PyObject *self) {
  PyThreadState *tstate = PyThreadState_Get();
  PyFrameObject *frame = take_property_frame(*property.slot, *property.code);
  if (!frame)
    return nullptr;
  enter_frame(tstate, frame);
  Ref path(PyObject_GetAttr(self, constants.workspace_path));
  for (int i = 0; path && i < property.component_count; i++)
    path = Ref(PyNumber_TrueDivide(path.get(), *property.components[i]));
  if (!path)
    return fail_read(tstate, property, frame, self, Ref(), property.join_line);
  // Read as the interpreter reads a method to call it: a function found on
  // the type comes back unbound, and no bound method is made for one call.
  PyObject *found = nullptr;
  bool unbound = _PyObject_GetMethod(path.get(), constants.mkdir, &found) == 1;
  Ref mkdir(found);
  if (!mkdir)
    return fail_read(tstate, property, frame, self, std::move(path), property.mkdir_line);
  record_line(frame, property.mkdir_line);
  // Keyword arguments only, with the constant names. A bound callable gets
  // the values tuple's own items, so it may not borrow the slot before them.
  Ref made;
  if (unbound) {
    PyObject *args[] = {path.get(), Py_True, Py_True};
    made = Ref(PyObject_Vectorcall(mkdir.get(), args, 1, constants.mkdir_kwnames));
  } else {
    made =
        Ref(PyObject_Vectorcall(mkdir.get(), &PyTuple_GET_ITEM(constants.mkdir_values, 0),
                                0, constants.mkdir_kwnames));
  }
  mkdir.reset();
  if (!made)
    return fail_read(tstate, property, frame, self, std::move(path), property.mkdir_line);
  made.reset();
  leave_frame(tstate, frame);
  return path.release();
}

// The getter binds its one parameter, self, as a Python function does:
// keywords first, then the count of positional arguments.
PyObject *self_argument(PyObject *function, PyObject *const *args, size_t nargsf,
                        PyObject *kwnames) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == 1 && !kwnames)
    return args[0];
  PyObject *qualname = reinterpret_cast<PyFunctionObject *>(function)->func_qualname;
  PyObject *self = nargs ? args[0] : nullptr;
  Py_ssize_t nkwargs = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkwargs; i++) {
    PyObject *keyword = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_Compare(keyword, constants.self) != 0) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                     qualname, keyword);
      return nullptr;
    }
    if (self) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument 'self'",
                   qualname);
      return nullptr;
    }
    self = args[nargs + i];
  }
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "%U() takes 1 positional argument but %zd were given",
                 qualname, nargs);
    return nullptr;
  }
  if (!self)
    PyErr_Format(PyExc_TypeError, "%U() missing 1 required positional argument: 'self'",
                 qualname);
  return self;
}

template <const DirectoryProperty &property>
PyObject *getter(PyObject *function, PyObject *const *args, size_t nargsf,
                 PyObject *kwnames) {
  PyObject *self = self_argument(function, args, nargsf, kwnames);
  return self ? read_directory(property, self) : nullptr;
}

extern const DirectoryProperty temp_dir;
extern const DirectoryProperty pulls_dir;

const DirectoryProperty temp_dir = {
    &codes.temp_dir,
    &constants.temp_dir,
    &constants.temp_dir_qualname,
    &constants.temp_dir_doc,
    {&constants.morvallen, &constants.temp},
    2,
    11,
    12,
    14,
    15,
    getter<temp_dir>,
    &temp_dir_slot,
};

const DirectoryProperty pulls_dir = {
    &codes.pulls_dir,
    &constants.pulls_dir,
    &constants.pulls_dir_qualname,
    &constants.pulls_dir_doc,
    {&constants.pulls, nullptr},
    1,
    18,
    19,
    21,
    22,
    getter<pulls_dir>,
    &pulls_dir_slot,
};

// The getter: a function object of the host's, for its attributes, whose
// calls run the property's body instead of its code object.
PyObject *make_getter(PyObject *ns, const DirectoryProperty &property, Ref annotations) {
  Ref function(PyFunction_NewWithQualName(reinterpret_cast<PyObject *>(*property.code),
                                          ns, *property.qualname));
  if (!function || PyObject_SetAttr(function.get(), constants.doc, *property.doc) < 0 ||
      PyFunction_SetAnnotations(function.get(), annotations.get()) < 0)
    return nullptr;
  PyFunction_SetVectorcall(reinterpret_cast<PyFunctionObject *>(function.get()),
                           property.getter);
  return function.release();
}

int annotate(PyObject *class_namespace, PyObject *name, PyObject *value) {
  PyObject *annotations = PyDict_GetItemWithError(class_namespace, constants.annotations);
  if (!annotations) {
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      raise_name_error(constants.annotations);
    }
    return -1;
  }
  return PyObject_SetItem(annotations, name, value);
}

// Lines 11-12 or 18-19: the property in the class namespace. Returns 0, or
// the line of the failing step.
int define_property(PyThreadState *tstate, PyObject *ns, PyObject *class_namespace,
                    PyFrameObject *frame, const DirectoryProperty &property) {
  PyObject *path = read_path_global(tstate, ns);
  if (!path) {
    raise_name_error(constants.path);
    return property.def_line;
  }
  Ref annotations(PyDict_New());
  if (!annotations || PyDict_SetItem(annotations.get(), constants.return_key, path) < 0)
    return property.def_line;
  Ref function(make_getter(ns, property, std::move(annotations)));
  if (!function)
    return property.def_line;
  record_line(frame, property.decorator_line);
  Ref descriptor(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyProperty_Type),
                                     function.get()));
  function.reset();
  if (!descriptor)
    return property.decorator_line;
  return PyDict_SetItem(class_namespace, *property.name, descriptor.get()) < 0
             ? property.def_line
             : 0;
}

// Lines 7 to 19 under the class frame; returns 0, or the failing line.
int fill_class_namespace(PyThreadState *tstate, PyObject *ns, PyObject *class_namespace,
                         PyFrameObject *frame) {
  const Constants &c = constants;
  PyObject *str = reinterpret_cast<PyObject *>(&PyUnicode_Type);
  PyObject *path = read_path_global(tstate, ns);
  if (!path) {
    raise_name_error(c.path);
    return 7;
  }
  if (annotate(class_namespace, c.workspace_path, path) < 0)
    return 7;
  if (annotate(class_namespace, c.container_name, str) < 0)
    return 8;
  if (PyDict_SetItem(class_namespace, c.standard, c.generic_v1) < 0 ||
      annotate(class_namespace, c.standard, str) < 0)
    return 9;
  if (int line = define_property(tstate, ns, class_namespace, frame, temp_dir))
    return line;
  return define_property(tstate, ns, class_namespace, frame, pulls_dir);
}

} // namespace

int run_class_body(PyThreadState *tstate, PyObject *ns, PyObject *class_namespace) {
  const Constants &c = constants;
  PyObject *module_name = read_global(ns, c.name);
  if (!module_name) {
    raise_name_error(c.name);
    return -1;
  }
  Ref annotations(PyDict_New());
  if (!annotations || PyDict_SetItem(class_namespace, c.module_key, module_name) < 0 ||
      PyDict_SetItem(class_namespace, c.doc, c.class_doc) < 0 ||
      PyDict_SetItem(class_namespace, c.qualname, c.merger_context) < 0 ||
      PyDict_SetItem(class_namespace, c.annotations, annotations.get()) < 0)
    return -1;
  annotations.reset();

  // The class frame shows __module__ alone as its locals while it runs.
  Ref frame_locals(PyDict_New());
  if (!frame_locals || PyDict_SetItem(frame_locals.get(), c.module_key, module_name) < 0)
    return -1;
  PyFrameObject *frame = make_frame(codes.class_body, ns, frame_locals.get());
  if (!frame)
    return -1;
  frame_locals.reset();
  enter_frame(tstate, frame);
  int failed_line = fill_class_namespace(tstate, ns, class_namespace, frame);
  if (failed_line) {
    PyObject *exc = take_raised_exception();
    add_traceback_entry(exc, frame, failed_line);
    PyObject *const unbound_class_cell[] = {nullptr};
    attach_locals(frame, unbound_class_cell, 1);
    leave_frame(tstate, frame);
    PyErr_SetRaisedException(exc);
  } else {
    leave_frame(tstate, frame);
  }
  Py_DECREF(frame);
  return failed_line ? -1 : 0;
}

} // namespace context
