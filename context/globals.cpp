// Reads of module globals: the namespace, then the builtins dictionary, as the
// host resolves a global name. The class body's three reads of `Path` keep
// where `Path` lies in the namespace's keys table, keyed by the table's keys
// version, so that repeated reads cost a comparison and an indexed load.
#include "internals.h"

#include "context.h"

#include <stdint.h>

namespace context {

namespace {

// Versions come from the interpreter's counter, which starts above 0; the
// all-ones version is handed out last, if ever.
uint32_t cached_version = UINT32_MAX;
Py_ssize_t cached_index = 0;

Py_ssize_t find_entry(PyDictKeysObject *keys, PyObject *name) {
  PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(keys);
  Py_hash_t hash = PyObject_Hash(name); // cached in the interned string
  for (Py_ssize_t i = 0; i < keys->dk_nentries; i++) {
    PyObject *key = entries[i].me_key;
    if (key == name ||
        (key && PyObject_Hash(key) == hash && PyUnicode_Compare(key, name) == 0))
      return i;
  }
  return -1;
}

PyObject *entry_value(PyDictKeysObject *keys, Py_ssize_t index) {
  // The bound guards against a version that another interpreter handed out.
  if (index < 0 || index >= keys->dk_nentries)
    return nullptr;
  return DK_UNICODE_ENTRIES(keys)[index].me_value;
}

} // namespace

PyObject *read_namespace(PyObject *ns, PyObject *name) {
  // PyDict_GetItem reports absence alone: an error raised by comparing a key
  // that is not a string counts as absence.
  return PyDict_GetItem(ns, name);
}

PyObject *read_global(PyObject *ns, PyObject *name) {
  PyObject *value = read_namespace(ns, name);
  return value ? value : PyDict_GetItem(builtins_dict, name);
}

PyObject *read_path_global(PyThreadState *tstate, PyObject *ns) {
  PyObject *name = constants.path;
  PyDictObject *dict = reinterpret_cast<PyDictObject *>(ns);
  PyDictKeysObject *keys = dict->ma_keys;
  // Tables of other kinds (keys that are not all strings) take the plain read.
  if (keys->dk_kind != DICT_KEYS_UNICODE || dict->ma_values)
    return read_global(ns, name);
  uint32_t version = keys->dk_version;
  if (version == 0) {
    uint32_t &next_version = tstate->interp->dict_state.next_keys_version;
    if (next_version == 0) // the counter is used up
      return read_global(ns, name);
    version = keys->dk_version = next_version++;
  }
  if (version != cached_version) {
    cached_version = version;
    cached_index = find_entry(keys, name);
  }
  if (cached_index >= 0) {
    PyObject *value = entry_value(keys, cached_index);
    if (!value) {
      cached_index = find_entry(keys, name);
      value = entry_value(keys, cached_index);
    }
    if (value)
      return value;
  }
  return PyDict_GetItem(builtins_dict, name);
}

} // namespace context
