// The module's contract with the host's import system: the definition that
// PyInit_context returns, the execution step, the one-shot guard that puts
// `__file__` back at the next attribute assignment on a module, and the loader
// object that becomes `__loader__`.
#include "internals.h"

#include "context.h"

#include <string.h>

namespace context {

struct LoaderEntry {
  const char *name;
};

namespace {

// The modules that this file holds.
const LoaderEntry loader_entries[] = {{"context"}};

const LoaderEntry *find_loader_entry(const char *name) {
  for (const LoaderEntry &entry : loader_entries)
    if (strcmp(entry.name, name) == 0)
      return &entry;
  return nullptr;
}

int exec_context(PyObject *module);

PyModuleDef_Slot definition_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_context)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    nullptr, // m_name, set at every PyInit_context
    nullptr, // no documentation string
    0,       // no per-module state
    nullptr, // no module-level functions
    nullptr, // m_slots, set at every PyInit_context
    nullptr,
    nullptr,
    nullptr,
};

// The guard and what it restores. The saved file value is a reference of its
// own; the guard writes it back without giving it up.
setattrofunc saved_setattro;
PyObject *saved_file_value;

// Whether code running in `interp` may touch the main interpreter's objects:
// it holds the main interpreter's lock and allocates with its allocator, as
// legacy subinterpreters do.
bool shares_main_objects(PyInterpreterState *interp) {
  PyInterpreterState *main = PyInterpreterState_Main();
  return interp == main ||
         (interp->ceval.gil == main->ceval.gil &&
          _PyInterpreterState_HasFeature(interp, Py_RTFLAGS_USE_MAIN_OBMALLOC));
}

int file_attribute_guard(PyObject *object, PyObject *name, PyObject *value) {
  // An interpreter with a lock or an allocator of its own would write the
  // main namespace unguarded and free its objects with the wrong allocator:
  // there the guard passes the operation on and stays installed.
  if (!shares_main_objects(PyInterpreterState_Get()))
    return saved_setattro(object, name, value);
  setattrofunc saved = saved_setattro;
  PyModule_Type.tp_setattro = saved;
  if (saved_file_value &&
      PyDict_SetItem(current_namespace, constants.file, saved_file_value) < 0)
    return -1;
  if (PyUnicode_Check(name) && PyUnicode_Compare(name, constants.spec) == 0)
    return 0;
  return saved(object, name, value);
}

int exec_context(PyObject *module) {
  PyThreadState *tstate = PyThreadState_Get();
  // The module's state is one per process and holds objects of the
  // interpreter that made it, which must outlive it: only the main
  // interpreter lives as long as the process. The host itself refuses the
  // module in isolated interpreters; legacy ones are refused here, in the
  // host's words, before any of that state is touched.
  if (tstate->interp != PyInterpreterState_Main()) {
    if (Ref name{PyModule_GetNameObject(module)})
      PyErr_Format(PyExc_ImportError,
                   "module %U does not support loading in subinterpreters", name.get());
    return 1;
  }
  // The body's result is kept for the rest of the process: the module object
  // and its namespace outlive every record and frame that refers to them.
  PyObject *result = run_module_body(tstate, module, find_loader_entry("context"));
  if (!result)
    return 1;
  // An execution while a guard is still armed keeps the operation that guard
  // replaced; saving the guard itself would make it call itself.
  if (PyModule_Type.tp_setattro != file_attribute_guard) {
    saved_setattro = PyModule_Type.tp_setattro;
    PyModule_Type.tp_setattro = file_attribute_guard;
  }
  Py_XSETREF(saved_file_value,
             Py_XNewRef(PyDict_GetItem(current_namespace, constants.file)));
  // The host marks an executed module by giving it a state pointer, and then
  // skips it on reload; this definition has no state, so the mark is taken
  // off and importlib.reload runs the body again.
  if (PyModule_GetDef(module) == &definition) {
    PyModuleObject *executed = reinterpret_cast<PyModuleObject *>(module);
    PyMem_Free(executed->md_state);
    executed->md_state = nullptr;
  }
  return 0;
}

// The loader: what the host's import tools ask of one, answered for a module
// without source or code of its own.
struct Loader {
  PyObject_HEAD
  const LoaderEntry *entry;
};

PyObject *loader_repr(PyObject *self) {
  const LoaderEntry *entry = reinterpret_cast<Loader *>(self)->entry;
  return PyUnicode_FromFormat("<context.Loader for '%s'>", entry ? entry->name : "?");
}

PyObject *loader_create_module(PyObject *, PyObject *spec) {
  return PyModule_FromDefAndSpec(&definition, spec);
}

PyObject *loader_exec_module(PyObject *, PyObject *module) {
  if (!PyModule_Check(module) || PyModule_GetDef(module) != &definition) {
    PyErr_Format(PyExc_ImportError, "%R was not created by the context loader", module);
    return nullptr;
  }
  if (PyModule_ExecDef(module, &definition) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

PyObject *loader_is_package(PyObject *, PyObject *) { Py_RETURN_FALSE; }

PyObject *loader_none(PyObject *, PyObject *) { Py_RETURN_NONE; }

PyObject *loader_get_filename(PyObject *, PyObject *const *, Py_ssize_t nargs) {
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "get_filename() takes at most 1 argument (%zd given)",
                 nargs);
    return nullptr;
  }
  return Py_NewRef(module_file_path);
}

PyMethodDef loader_methods[] = {
    {"create_module", loader_create_module, METH_O,
     "Create the module object for a spec of this module."},
    {"exec_module", loader_exec_module, METH_O, "Execute the module's body."},
    {"is_package", loader_is_package, METH_O, "The module is not a package."},
    {"get_code", loader_none, METH_O, "The module has no code object to give."},
    {"get_source", loader_none, METH_O, "The module has no source to give."},
    {"get_filename",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loader_get_filename)),
     METH_FASTCALL, "The module's file name, as its __file__ names it."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject loader_type = {
    PyVarObject_HEAD_INIT(nullptr, 0) //
    "context.Loader",                 // tp_name
    sizeof(Loader),                   // tp_basicsize
};

} // namespace

PyObject *make_loader(const LoaderEntry *entry) {
  if (!(loader_type.tp_flags & Py_TPFLAGS_READY)) {
    loader_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    loader_type.tp_doc = "Loader of the context module.";
    loader_type.tp_repr = loader_repr;
    loader_type.tp_methods = loader_methods;
    if (PyType_Ready(&loader_type) < 0)
      return nullptr;
  }
  Loader *loader = PyObject_New(Loader, &loader_type);
  if (loader)
    loader->entry = entry;
  return reinterpret_cast<PyObject *>(loader);
}

} // namespace context

PyMODINIT_FUNC PyInit_context(void) {
  using namespace context;
  definition.m_name = module_name_text;
  definition.m_slots = definition_slots;
  return PyModuleDef_Init(&definition);
}
