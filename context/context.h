// What the sources of the `context` module share: the owned-reference helper,
// the process-wide constants and code objects, and the entry points of each
// source file.
#ifndef CONTEXT_CONTEXT_H
#define CONTEXT_CONTEXT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace context {

// Owns one reference (or none) and releases it when it goes out of scope.
class Ref {
public:
  Ref() = default;
  explicit Ref(PyObject *owned) : object_(owned) {}
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : object_(other.release()) {}
  Ref &operator=(Ref &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // A new reference to a borrowed object (or to none).
  static Ref borrow(PyObject *borrowed) { return Ref(Py_XNewRef(borrowed)); }

  PyObject *get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  PyObject *release() {
    PyObject *object = object_;
    object_ = nullptr;
    return object;
  }
  void reset(PyObject *owned = nullptr) {
    PyObject *old = object_;
    object_ = owned;
    Py_XDECREF(old);
  }

private:
  PyObject *object_ = nullptr;
};

// Strings and tuples used by the module's code, made once per process.
// Names are interned, so equal names are one object. Every attribute
// the module looks up goes by one of these: a name made afresh for each
// lookup would stay parked in the host's type attribute cache.
struct Constants {
  // Names of the host's own attributes and entries.
  PyObject *name;             // "__name__"
  PyObject *package;          // "__package__"
  PyObject *file;             // "__file__"
  PyObject *builtins;         // "__builtins__"
  PyObject *loader;           // "__loader__"
  PyObject *spec;             // "__spec__"
  PyObject *initializing;     // "_initializing"
  PyObject *loader_attr;      // "loader"
  PyObject *dot;              // "."
  PyObject *import;           // "__import__"
  PyObject *path_key;         // "__path__"
  PyObject *spec_from_module; // "_spec_from_module"
  PyObject *parent;           // "parent"
  PyObject *zero;             // 0
  PyObject *empty_tuple;      // ()

  // What the module's statements, class body and properties use.
  PyObject *workspace_path;     // "workspace_path"
  PyObject *morvallen;          // ".morvallen"
  PyObject *temp;               // "temp"
  PyObject *mkdir;              // "mkdir"
  PyObject *mkdir_values;       // (True, True)
  PyObject *mkdir_kwnames;      // ("parents", "exist_ok")
  PyObject *temp_dir_doc;       // "Get temp directory for merger work"
  PyObject *pulls;              // "pulls"
  PyObject *pulls_dir_doc;      // "Get pulls directory"
  PyObject *doc;                // "__doc__"
  PyObject *origin;             // "origin"
  PyObject *has_location;       // "has_location"
  PyObject *cached;             // "__cached__"
  PyObject *pathlib;            // "pathlib"
  PyObject *path_fromlist;      // ("Path",)
  PyObject *path;               // "Path"
  PyObject *dataclasses;        // "dataclasses"
  PyObject *dataclass_fromlist; // ("dataclass",)
  PyObject *dataclass;          // "dataclass"
  PyObject *module_key;         // "__module__"
  PyObject *class_doc;          // "Context passed to mergers containing ..."
  PyObject *merger_context;     // "MergerContext"
  PyObject *qualname;           // "__qualname__"
  PyObject *annotations;        // "__annotations__"
  PyObject *container_name;     // "container_name"
  PyObject *generic_v1;         // "generic/v1"
  PyObject *standard;           // "standard"
  PyObject *return_key;         // "return"
  PyObject *temp_dir;           // "temp_dir"
  PyObject *temp_dir_qualname;  // "MergerContext.temp_dir"
  PyObject *pulls_dir;          // "pulls_dir"
  PyObject *pulls_dir_qualname; // "MergerContext.pulls_dir"
  PyObject *context_py;         // "context.py"
  PyObject *module_code_name;   // "<module context>"
  PyObject *class_varnames;     // ("__class__",)
  PyObject *pulls_dir_varnames; // ("self", "pulls")
  PyObject *temp_dir_varnames;  // ("self", "temp")
  PyObject *self;               // "self", the first item of both tuples above
};

// The last source line of the module; every line of its code units lies
// between 1 and this.
constexpr size_t last_line = 22;

// The code objects of the module's four code units.
struct Codes {
  PyCodeObject *module;
  PyCodeObject *class_body;
  PyCodeObject *pulls_dir;
  PyCodeObject *temp_dir;
};

// constants.cpp: what the first execution of the module body makes, kept for
// the rest of the process.
extern Constants constants;
extern Codes codes;
extern PyObject *builtins_dict;      // the dictionary of `builtins`
extern PyObject *module_file_path;   // directory of the module file + "/context.py"
extern const char *module_name_text; // the name PyInit_context gives the definition
// Makes whatever of the above is not made yet; 0 once all of it stands.
int make_once_only_objects(PyObject *module);

// module.cpp: the import-system side of the module.
struct LoaderEntry;
PyObject *make_loader(const LoaderEntry *entry);

// body.cpp: the module body, run by the execution step.
extern PyObject *current_namespace; // dictionary of the latest execution's module
PyObject *run_module_body(PyThreadState *tstate, PyObject *module,
                          const LoaderEntry *entry);
// Raises NameError "name '...' is not defined" for `name`.
void raise_name_error(PyObject *name);

// record.cpp: the class body of MergerContext, filling `class_namespace`.
// On failure the exception is pending with the class body's traceback entry.
int run_class_body(PyThreadState *tstate, PyObject *ns, PyObject *class_namespace);

// globals.cpp: reads of module globals; each gives a borrowed value or null,
// and never leaves an exception pending.
PyObject *read_global(PyObject *ns, PyObject *name);             // namespace, builtins
PyObject *read_namespace(PyObject *ns, PyObject *name);          // namespace alone
PyObject *read_path_global(PyThreadState *tstate, PyObject *ns); // cached `Path`

// frames.cpp: host frames for the code units, and traceback entries.
PyFrameObject *make_frame(PyCodeObject *code, PyObject *globals, PyObject *locals);
void enter_frame(PyThreadState *tstate, PyFrameObject *frame);
void leave_frame(PyThreadState *tstate, PyFrameObject *frame);
void record_line(PyFrameObject *frame, int line);
// Takes the pending exception aside for a failing code unit; a callee that
// failed without setting one counts as a SystemError, as in the host's loop.
PyObject *take_raised_exception();
// Puts an entry (frame, line) in front of `exc`'s traceback, unless its newest
// entry already names `frame`.
void add_traceback_entry(PyObject *exc, PyFrameObject *frame, int line);
// Shows `values` (null for unbound) as the frame's variables from now on.
void attach_locals(PyFrameObject *frame, PyObject *const *values, Py_ssize_t count);

// A property's frame, kept for reuse between reads, and the function that
// gives new frames their globals.
struct FrameSlot {
  PyFrameObject *frame; // owned, or null
  PyObject *function;   // owned, or null
};
PyFrameObject *take_property_frame(FrameSlot &slot, PyCodeObject *code);
void withdraw_property_frame(FrameSlot &slot, PyFrameObject *frame);

} // namespace context

#endif // CONTEXT_CONTEXT_H
