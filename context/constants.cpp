// The objects that the first execution of the module body makes for the whole
// process: the builtins, the full-name copy, the constants, the module file
// path string and the four code objects. None of them is ever released.
#include "context.h"

#include <dlfcn.h>
#include <libgen.h>
#include <opcode.h>
#include <stdlib.h>
#include <string.h>

namespace context {

Constants constants;
Codes codes;
PyObject *builtins_dict;
PyObject *module_file_path;
const char *module_name_text = "context";

namespace {

PyObject *builtins_module;
char *full_name_copy;
bool once_only_done;

// Each maker leaves an object that is already made alone, so that an
// execution which failed half-way is completed by the next one, never redone.
bool identifier(PyObject *&slot, const char *text) {
  if (!slot)
    slot = PyUnicode_InternFromString(text);
  return slot != nullptr;
}

bool text(PyObject *&slot, const char *value) {
  if (!slot)
    slot = PyUnicode_FromString(value);
  return slot != nullptr;
}

template <typename... Texts> bool identifiers(PyObject *&slot, Texts... texts) {
  if (slot)
    return true;
  const char *items[] = {texts...};
  Ref tuple(PyTuple_New(sizeof...(texts)));
  if (!tuple)
    return false;
  for (Py_ssize_t i = 0; i < Py_ssize_t(sizeof...(texts)); i++) {
    PyObject *item = PyUnicode_InternFromString(items[i]);
    if (!item)
      return false;
    PyTuple_SET_ITEM(tuple.get(), i, item);
  }
  slot = tuple.release();
  return true;
}

bool make_constants() {
  Constants &c = constants;
  if (!c.zero)
    c.zero = PyLong_FromLong(0);
  if (!c.empty_tuple)
    c.empty_tuple = PyTuple_New(0);
  if (!c.mkdir_values)
    c.mkdir_values = PyTuple_Pack(2, Py_True, Py_True);
  return identifier(c.name, "__name__") && identifier(c.package, "__package__") &&
         identifier(c.file, "__file__") && identifier(c.builtins, "__builtins__") &&
         identifier(c.loader, "__loader__") && identifier(c.spec, "__spec__") &&
         identifier(c.initializing, "_initializing") &&
         identifier(c.loader_attr, "loader") && identifier(c.dot, ".") &&
         identifier(c.import, "__import__") && identifier(c.path_key, "__path__") &&
         c.zero && c.empty_tuple && identifier(c.workspace_path, "workspace_path") &&
         text(c.morvallen, ".morvallen") && identifier(c.temp, "temp") &&
         identifier(c.mkdir, "mkdir") && c.mkdir_values &&
         identifiers(c.mkdir_kwnames, "parents", "exist_ok") &&
         text(c.temp_dir_doc, "Get temp directory for merger work") &&
         identifier(c.pulls, "pulls") && text(c.pulls_dir_doc, "Get pulls directory") &&
         identifier(c.doc, "__doc__") && identifier(c.origin, "origin") &&
         identifier(c.has_location, "has_location") &&
         identifier(c.cached, "__cached__") && identifier(c.pathlib, "pathlib") &&
         identifiers(c.path_fromlist, "Path") && identifier(c.path, "Path") &&
         identifier(c.dataclasses, "dataclasses") &&
         identifiers(c.dataclass_fromlist, "dataclass") &&
         identifier(c.dataclass, "dataclass") && identifier(c.module_key, "__module__") &&
         text(c.class_doc, "Context passed to mergers containing workspace info") &&
         identifier(c.merger_context, "MergerContext") &&
         identifier(c.qualname, "__qualname__") &&
         identifier(c.annotations, "__annotations__") &&
         identifier(c.container_name, "container_name") &&
         text(c.generic_v1, "generic/v1") && identifier(c.standard, "standard") &&
         identifier(c.return_key, "return") && identifier(c.temp_dir, "temp_dir") &&
         text(c.temp_dir_qualname, "MergerContext.temp_dir") &&
         identifier(c.pulls_dir, "pulls_dir") &&
         text(c.pulls_dir_qualname, "MergerContext.pulls_dir") &&
         text(c.context_py, "context.py") &&
         text(c.module_code_name, "<module context>") &&
         identifiers(c.class_varnames, "__class__") &&
         identifiers(c.pulls_dir_varnames, "self", "pulls") &&
         identifiers(c.temp_dir_varnames, "self", "temp") && identifier(c.self, "self");
}

// The directory under which the dynamic loader holds this file, as it names
// it (nothing resolved or normalised), then "/" and "context.py".
PyObject *make_module_file_path() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void *>(&make_module_file_path), &info) ||
      !info.dli_fname) {
    PyErr_SetString(PyExc_ImportError, "cannot find the file of module context");
    return nullptr;
  }
  char *name = strdup(info.dli_fname);
  if (!name)
    return PyErr_NoMemory();
  Ref directory(PyUnicode_FromString(dirname(name)));
  free(name);
  if (!directory)
    return nullptr;
  return PyUnicode_FromFormat("%U/%U", directory.get(), constants.context_py);
}

// The code objects are never run; their content only has to satisfy the
// host. It is a RESUME (so that frames count as started) at the first line,
// then one NOP for each source line, at the index of that line, and a
// return. A frame's instruction position then names its current line, for
// the host's readers that take the line from there rather than from f_lineno.
struct ExecutableContent {
  Ref bytecode;
  Ref consts;
  Ref exceptiontable;
};

// Two bytes per instruction: the opcode and its argument.
constexpr size_t instruction_count = last_line + 2;

bool make_content(ExecutableContent &content) {
  char bytecode[2 * instruction_count] = {char(RESUME), 0};
  for (size_t line = 1; line <= last_line; line++)
    bytecode[2 * line] = char(NOP);
  bytecode[2 * (instruction_count - 1)] = char(RETURN_CONST);
  content.bytecode.reset(PyBytes_FromStringAndSize(bytecode, sizeof bytecode));
  content.consts.reset(PyTuple_Pack(1, Py_None));
  content.exceptiontable.reset(PyBytes_FromStringAndSize(nullptr, 0));
  return content.bytecode && content.consts && content.exceptiontable;
}

// The location table of that content for a code object starting at
// `firstlineno`: one entry per instruction, each a line without columns,
// its line given as the difference from the previous entry's.
PyObject *make_linetable(int firstlineno) {
  char table[2 * instruction_count];
  int previous = firstlineno;
  for (size_t index = 0; index < instruction_count; index++) {
    int line = index == 0 || index > last_line ? firstlineno : int(index);
    int delta = line - previous;
    previous = line;
    // Entry code 13 (PY_CODE_LOCATION_INFO_NO_COLUMNS), one code unit long,
    // then the difference as a signed varint (all of them fit in one byte).
    table[2 * index] = char(0x80 | (13 << 3));
    table[2 * index + 1] = char(delta < 0 ? (-delta << 1) | 1 : delta << 1);
  }
  return PyBytes_FromStringAndSize(table, sizeof table);
}

bool make_code(PyCodeObject *&slot, const ExecutableContent &content, int argcount,
               int flags, PyObject *varnames, PyObject *name, PyObject *qualname,
               int firstlineno) {
  if (slot)
    return true;
  Ref linetable(make_linetable(firstlineno));
  if (!linetable)
    return false;
  slot = PyUnstable_Code_NewWithPosOnlyArgs(
      argcount, 0, 0, int(PyTuple_GET_SIZE(varnames)), 0, flags, content.bytecode.get(),
      content.consts.get(), constants.empty_tuple, varnames, constants.empty_tuple,
      constants.empty_tuple, module_file_path, name, qualname, firstlineno,
      linetable.get(), content.exceptiontable.get());
  return slot != nullptr;
}

bool make_codes() {
  if (codes.temp_dir)
    return true;
  ExecutableContent content;
  const Constants &c = constants;
  const int function = CO_OPTIMIZED | CO_NEWLOCALS;
  return make_content(content) &&
         make_code(codes.module, content, 0, 0, c.empty_tuple, c.module_code_name,
                   c.module_code_name, 1) &&
         make_code(codes.class_body, content, 0, 0, c.class_varnames, c.merger_context,
                   c.merger_context, 5) &&
         make_code(codes.pulls_dir, content, 1, function, c.pulls_dir_varnames,
                   c.pulls_dir, c.pulls_dir_qualname, 19) &&
         make_code(codes.temp_dir, content, 1, function, c.temp_dir_varnames, c.temp_dir,
                   c.temp_dir_qualname, 12);
}

} // namespace

int make_once_only_objects(PyObject *module) {
  if (once_only_done)
    return 0;
  if (!builtins_module) {
    builtins_module = PyImport_ImportModule("builtins");
    if (!builtins_module)
      return -1;
    builtins_dict = PyModule_GetDict(builtins_module);
  }
  if (!full_name_copy) {
    // The definition keeps the name of this first execution for good.
    Ref name(PyObject_GetAttrString(module, "__name__"));
    const char *utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!utf8)
      return -1;
    full_name_copy = strdup(utf8);
    if (!full_name_copy) {
      PyErr_NoMemory();
      return -1;
    }
    module_name_text = full_name_copy;
  }
  if (!make_constants())
    return -1;
  if (!module_file_path && !(module_file_path = make_module_file_path()))
    return -1;
  if (!make_codes())
    return -1;
  once_only_done = true;
  return 0;
}

} // namespace context
