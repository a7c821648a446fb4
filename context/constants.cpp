// The objects that the first execution of the module body makes for the whole
// process: the constants, the builtins, the full-name copy, the module file
// path string and the four code objects. None of them is ever released.
#include "internals.h"

#include "context.h"

#include <dlfcn.h>
#include <libgen.h>
#include <opcode.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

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

// The strings the module's code uses, in the order they are made: first the
// names of the host's own attributes and entries, then those of the module's
// statements, class body and properties. Names are interned; texts (values
// and documentation) are not.
struct StringConstant {
  PyObject **slot;
  const char *value;
  bool interned;
};

constexpr bool interned = true;
constexpr bool plain = false;

const StringConstant string_constants[] = {
    {&constants.name, "__name__", interned},
    {&constants.package, "__package__", interned},
    {&constants.file, "__file__", interned},
    {&constants.builtins, "__builtins__", interned},
    {&constants.loader, "__loader__", interned},
    {&constants.spec, "__spec__", interned},
    {&constants.initializing, "_initializing", interned},
    {&constants.loader_attr, "loader", interned},
    {&constants.dot, ".", interned},
    {&constants.import, "__import__", interned},
    {&constants.path_key, "__path__", interned},
    {&constants.spec_from_module, "_spec_from_module", interned},
    {&constants.parent, "parent", interned},
    {&constants.workspace_path, "workspace_path", interned},
    {&constants.morvallen, ".morvallen", plain},
    {&constants.temp, "temp", interned},
    {&constants.mkdir, "mkdir", interned},
    {&constants.temp_dir_doc, "Get temp directory for merger work", plain},
    {&constants.pulls, "pulls", interned},
    {&constants.pulls_dir_doc, "Get pulls directory", plain},
    {&constants.doc, "__doc__", interned},
    {&constants.origin, "origin", interned},
    {&constants.has_location, "has_location", interned},
    {&constants.cached, "__cached__", interned},
    {&constants.pathlib, "pathlib", interned},
    {&constants.path, "Path", interned},
    {&constants.dataclasses, "dataclasses", interned},
    {&constants.dataclass, "dataclass", interned},
    {&constants.module_key, "__module__", interned},
    {&constants.class_doc, "Context passed to mergers containing workspace info", plain},
    {&constants.merger_context, "MergerContext", interned},
    {&constants.qualname, "__qualname__", interned},
    {&constants.annotations, "__annotations__", interned},
    {&constants.container_name, "container_name", interned},
    {&constants.generic_v1, "generic/v1", plain},
    {&constants.standard, "standard", interned},
    {&constants.return_key, "return", interned},
    {&constants.temp_dir, "temp_dir", interned},
    {&constants.temp_dir_qualname, "MergerContext.temp_dir", plain},
    {&constants.pulls_dir, "pulls_dir", interned},
    {&constants.pulls_dir_qualname, "MergerContext.pulls_dir", plain},
    {&constants.context_py, "context.py", plain},
    {&constants.module_code_name, "<module context>", plain},
    {&constants.self, "self", interned},
};

// Tuples of interned names: the names of imports, keywords and variables.
struct NamesConstant {
  PyObject **slot;
  const char *names[2]; // the second may be absent
};

const NamesConstant names_constants[] = {
    {&constants.mkdir_kwnames, {"parents", "exist_ok"}},
    {&constants.path_fromlist, {"Path"}},
    {&constants.dataclass_fromlist, {"dataclass"}},
    {&constants.class_varnames, {"__class__"}},
    {&constants.pulls_dir_varnames, {"self", "pulls"}},
    {&constants.temp_dir_varnames, {"self", "temp"}},
};

PyObject *make_string(const StringConstant &constant) {
  return constant.interned ? PyUnicode_InternFromString(constant.value)
                           : PyUnicode_FromString(constant.value);
}

PyObject *make_names(const NamesConstant &constant) {
  Py_ssize_t count = constant.names[1] ? 2 : 1;
  Ref tuple(PyTuple_New(count));
  if (!tuple)
    return nullptr;
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject *name = PyUnicode_InternFromString(constant.names[i]);
    if (!name)
      return nullptr;
    PyTuple_SET_ITEM(tuple.get(), i, name);
  }
  return tuple.release();
}

// Leaves every object that is already made alone, so that an execution which
// failed half-way is completed by the next one, never redone.
bool make_constants() {
  Constants &c = constants;
  for (const StringConstant &constant : string_constants)
    if (!*constant.slot && !(*constant.slot = make_string(constant)))
      return false;
  for (const NamesConstant &constant : names_constants)
    if (!*constant.slot && !(*constant.slot = make_names(constant)))
      return false;
  if (!c.zero && !(c.zero = PyLong_FromLong(0)))
    return false;
  if (!c.empty_tuple && !(c.empty_tuple = PyTuple_New(0)))
    return false;
  return c.mkdir_values || (c.mkdir_values = PyTuple_Pack(2, Py_True, Py_True));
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

// The code objects are never run by the module; their content only has to
// satisfy the host. It is a RESUME (so that frames count as started) at the
// first line, then one NOP for each source line, at the index of that line,
// so that a frame's instruction position names its current line for the
// host's readers that take the line from there rather than from f_lineno.
// Host code that runs one anyway gets a RuntimeError saying that it cannot:
//
//   PUSH_NULL; LOAD_CONST RuntimeError; LOAD_CONST message; CALL 1;
//   RAISE_VARARGS 1
//
// (With the exception type among their constants, marshal refuses them.)
struct ExecutableContent {
  Ref bytecode;
  Ref consts;
  Ref exceptiontable;
};

struct Instruction {
  int opcode;
  int arg;
  int line; // 0: the code object's first line
};

constexpr Instruction raise_cannot_run[] = {
    {PUSH_NULL, 0, 0}, {LOAD_CONST, 1, 0},    {LOAD_CONST, 2, 0},
    {CALL, 1, 0},      {RAISE_VARARGS, 1, 0},
};
constexpr int content_stacksize = 3; // the null, RuntimeError and the message

// RESUME, a NOP per line, then the raise. Each instruction is one code unit
// but the CALL, which is followed by its inline caches.
constexpr size_t instruction_count = 1 + last_line + std::size(raise_cannot_run);
constexpr size_t units_of(int opcode) {
  return opcode == CALL ? 1 + INLINE_CACHE_ENTRIES_CALL : 1;
}
// A location entry spans at most 8 code units, and one byte holds a line
// difference of at most 31 either way.
static_assert(units_of(CALL) <= 8 && last_line <= 31,
              "the location table needs longer entries");

constexpr Instruction instruction_at(size_t index) {
  if (index == 0)
    return {RESUME, 0, 0};
  if (index <= last_line)
    return {NOP, 0, int(index)};
  return raise_cannot_run[index - 1 - last_line];
}

constexpr size_t count_units() {
  size_t units = 0;
  for (size_t index = 0; index < instruction_count; index++)
    units += units_of(instruction_at(index).opcode);
  return units;
}
constexpr size_t unit_count = count_units();

bool make_content(ExecutableContent &content) {
  // Two bytes per code unit: the opcode and its argument; caches are zero.
  char bytecode[2 * unit_count] = {};
  size_t unit = 0;
  for (size_t index = 0; index < instruction_count; index++) {
    Instruction instruction = instruction_at(index);
    bytecode[2 * unit] = char(instruction.opcode);
    bytecode[2 * unit + 1] = char(instruction.arg);
    unit += units_of(instruction.opcode);
  }
  content.bytecode.reset(PyBytes_FromStringAndSize(bytecode, sizeof bytecode));
  content.consts.reset(Py_BuildValue("(OOs)", Py_None, PyExc_RuntimeError,
                                     "the code of module context cannot be run"));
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
    Instruction instruction = instruction_at(index);
    int line = instruction.line ? instruction.line : firstlineno;
    int delta = line - previous;
    previous = line;
    // Entry code 13 (PY_CODE_LOCATION_INFO_NO_COLUMNS) with the length of the
    // instruction in code units, then the difference as a signed varint (all
    // of them fit in one byte).
    table[2 * index] = char(0x80 | (13 << 3) | (units_of(instruction.opcode) - 1));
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
      argcount, 0, 0, int(PyTuple_GET_SIZE(varnames)), content_stacksize, flags,
      content.bytecode.get(), content.consts.get(), constants.empty_tuple, varnames,
      constants.empty_tuple, constants.empty_tuple, module_file_path, name, qualname,
      firstlineno, linetable.get(), content.exceptiontable.get());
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
  // The constants come first: the reads below go by their interned names.
  if (!make_constants())
    return -1;
  if (!builtins_module) {
    builtins_module = PyImport_ImportModule("builtins");
    if (!builtins_module)
      return -1;
    builtins_dict = PyModule_GetDict(builtins_module);
  }
  if (!full_name_copy) {
    // The definition keeps the name of this first execution for good.
    Ref name(PyObject_GetAttr(module, constants.name));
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
  if (!module_file_path && !(module_file_path = make_module_file_path()))
    return -1;
  if (!make_codes())
    return -1;
  once_only_done = true;
  return 0;
}

} // namespace context
