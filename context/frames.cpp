// Host frames for the module's code units, linked into the thread's chain of
// interpreter frames while a unit runs, and the traceback entries that name
// them when a unit fails.
//
// A frame object made by PyFrame_New owns an interpreter frame. While entered,
// that interpreter frame is handed to the thread: it is marked as owned by the
// thread (so the host refuses to clear it), points back to its frame object
// (so the host finds this object rather than making another one) and counts
// as started (so the host does not skip it).
#include "internals.h"

#include "context.h"

namespace context {

PyFrameObject *make_frame(PyThreadState *tstate, PyCodeObject *code, PyObject *globals,
                          PyObject *locals) {
  PyFrameObject *frame = PyFrame_New(tstate, code, globals, locals);
  if (!frame)
    return nullptr;
  _PyInterpreterFrame *iframe = frame->f_frame;
  // PyFrame_New takes the builtins from the globals' __builtins__ entry; the
  // module's code always reads the builtins module's own dictionary.
  iframe->f_builtins = builtins_dict;
  iframe->prev_instr = _PyCode_CODE(code) + code->_co_firsttraceable;
  frame->f_lineno = code->co_firstlineno;
  return frame;
}

void enter_frame(PyThreadState *tstate, PyFrameObject *frame) {
  _PyInterpreterFrame *iframe = frame->f_frame;
  _PyInterpreterFrame *caller = tstate->cframe->current_frame;
  iframe->previous = caller;
  // Without a frame object of the caller's, the host finds it through the
  // chain of interpreter frames when asked for f_back.
  if (caller && !_PyFrame_IsIncomplete(caller) && caller->frame_obj)
    frame->f_back = reinterpret_cast<PyFrameObject *>(
        Py_NewRef(reinterpret_cast<PyObject *>(caller->frame_obj)));
  iframe->owner = FRAME_OWNED_BY_THREAD;
  // The thread's reference to the frame object, held while it is entered.
  iframe->frame_obj = reinterpret_cast<PyFrameObject *>(
      Py_NewRef(reinterpret_cast<PyObject *>(frame)));
  tstate->cframe->current_frame = iframe;
}

void leave_frame(PyThreadState *tstate, PyFrameObject *frame) {
  _PyInterpreterFrame *iframe = frame->f_frame;
  tstate->cframe->current_frame = iframe->previous;
  iframe->previous = nullptr;
  // A frame owned by its frame object must not point back to it: the host's
  // traversal would count that as a reference.
  iframe->frame_obj = nullptr;
  iframe->owner = FRAME_OWNED_BY_FRAME_OBJECT;
  Py_CLEAR(frame->f_back);
  Py_DECREF(frame);
}

void record_line(PyFrameObject *frame, int line) { frame->f_lineno = line; }

void add_traceback_entry(PyObject *exc, PyFrameObject *frame, int line) {
  PyObject *next = PyException_GetTraceback(exc);
  if (next && reinterpret_cast<PyTracebackObject *>(next)->tb_frame == frame) {
    Py_DECREF(next);
    return;
  }
  PyTracebackObject *entry = PyObject_GC_New(PyTracebackObject, &PyTraceBack_Type);
  if (!entry) {
    // The exception keeps its traceback as it was.
    PyErr_Clear();
    Py_XDECREF(next);
    return;
  }
  entry->tb_next = reinterpret_cast<PyTracebackObject *>(next);
  entry->tb_frame = reinterpret_cast<PyFrameObject *>(
      Py_NewRef(reinterpret_cast<PyObject *>(frame)));
  entry->tb_lasti = -1;
  entry->tb_lineno = line;
  PyObject_GC_Track(entry);
  PyException_SetTraceback(exc, reinterpret_cast<PyObject *>(entry));
  Py_DECREF(entry);
}

void attach_locals(PyFrameObject *frame, PyObject *const *values, Py_ssize_t count) {
  _PyInterpreterFrame *iframe = frame->f_frame;
  // f_locals is rebuilt from the variables at its next read.
  Py_CLEAR(iframe->f_locals);
  for (Py_ssize_t i = 0; i < count; i++)
    iframe->localsplus[i] = Py_XNewRef(values[i]);
}

PyFrameObject *take_property_frame(PyThreadState *tstate, FrameSlot &slot,
                                   PyCodeObject *code) {
  PyFrameObject *kept = slot.frame;
  // Only the slot refers to a free frame; an entered one is also held by the
  // thread, and a frame that someone kept must not change under them.
  if (kept && Py_REFCNT(kept) == 1 && !kept->f_back)
    return kept;
  PyFrameObject *frame = make_frame(tstate, code, current_namespace, nullptr);
  if (!frame)
    return nullptr;
  slot.frame = frame;
  Py_XDECREF(kept);
  return frame;
}

void withdraw_property_frame(FrameSlot &slot, PyFrameObject *frame) {
  if (slot.frame == frame) {
    slot.frame = nullptr;
    Py_DECREF(frame);
  }
}

} // namespace context
