/* cheap_path: a stand-in for a workspace path whose `/` and `mkdir` cost next
 * to nothing, so that a property read on a record that holds one measures the
 * property's own work rather than pathlib's.
 *
 *   CheapPath() / anything  -> the same CheapPath (a new reference)
 *   CheapPath().mkdir(...)  -> None, whatever the arguments
 *
 * It has no instance dictionary, so attribute reads of `mkdir` take the
 * shortest road on both sides of the benchmark.
 *
 *   identity(x)             -> x
 *
 * A property whose getter is `identity` costs what any getter written in C
 * costs before it does anything: the floor under the module's own overhead. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

typedef struct {
  PyObject_HEAD
} CheapPath;

static PyTypeObject CheapPath_Type;

static PyObject *cheap_path_true_divide(PyObject *left, PyObject *right) {
  (void)right;
  if (Py_IS_TYPE(left, &CheapPath_Type))
    return Py_NewRef(left);
  Py_RETURN_NOTIMPLEMENTED;
}

static PyObject *cheap_path_mkdir(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
  (void)self;
  (void)args;
  (void)nargs;
  (void)kwnames;
  Py_RETURN_NONE;
}

static PyObject *cheap_path_repr(PyObject *self) {
  (void)self;
  return PyUnicode_FromString("CheapPath()");
}

static PyNumberMethods cheap_path_as_number = {
    .nb_true_divide = cheap_path_true_divide,
};

static PyMethodDef cheap_path_methods[] = {
    {"mkdir", (PyCFunction)(void (*)(void))cheap_path_mkdir,
     METH_FASTCALL | METH_KEYWORDS, "Accept any arguments and create nothing."},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject CheapPath_Type = {
    PyVarObject_HEAD_INIT(NULL, 0) // the macro ends in a comma
        .tp_name = "cheap_path.CheapPath",
    .tp_basicsize = sizeof(CheapPath),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A path whose join gives itself and whose mkdir does nothing.",
    .tp_repr = cheap_path_repr,
    .tp_as_number = &cheap_path_as_number,
    .tp_methods = cheap_path_methods,
    .tp_new = PyType_GenericNew,
};

static PyObject *cheap_path_identity(PyObject *module, PyObject *object) {
  (void)module;
  return Py_NewRef(object);
}

static PyMethodDef cheap_path_functions[] = {
    {"identity", cheap_path_identity, METH_O, "Return the argument."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef cheap_path_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "cheap_path",
    .m_doc = "A workspace path stand-in for benchmarks.",
    .m_size = -1,
    .m_methods = cheap_path_functions,
};

PyMODINIT_FUNC PyInit_cheap_path(void) {
  if (PyType_Ready(&CheapPath_Type) < 0)
    return NULL;
  PyObject *module = PyModule_Create(&cheap_path_module);
  if (!module)
    return NULL;
  if (PyModule_AddObjectRef(module, "CheapPath", (PyObject *)&CheapPath_Type) < 0) {
    Py_DECREF(module);
    return NULL;
  }
  return module;
}
