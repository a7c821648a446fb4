// Host frames for the module's code units, linked into the thread's chain of
// interpreter frames while a unit runs, and the traceback entries that name
// them when a unit fails.
//
// A frame object owns an interpreter frame. While entered, that interpreter
// frame is handed to the thread: it is marked as owned by the thread (so the
// host refuses to clear it), points back to its frame object (so the host
// finds this object rather than making another one) and counts as started
// (so the host does not skip it).
#include "internals.h"

#include "context.h"

namespace context {

namespace {

// Builds the frame object around its interpreter frame directly, as the host
// does for its own frames. PyFrame_New would make and drop a function object
// for every frame; a property frame uses a function kept for its namespace.
PyFrameObject *build_frame(PyCodeObject *code, PyObject *function, PyObject *locals) {
  PyFrameObject *frame = PyObject_GC_NewVar(PyFrameObject, &PyFrame_Type,
                                            code->co_nlocalsplus + code->co_stacksize);
  if (!frame)
    return nullptr;
  frame->f_back = nullptr;
  frame->f_trace = nullptr;
  frame->f_trace_lines = 1;
  frame->f_trace_opcodes = 0;
  frame->f_fast_as_locals = 0;
  frame->f_lineno = code->co_firstlineno;
  _PyInterpreterFrame *iframe =
      reinterpret_cast<_PyInterpreterFrame *>(frame->_f_frame_data);
  _PyFrame_Initialize(iframe, reinterpret_cast<PyFunctionObject *>(Py_NewRef(function)),
                      Py_XNewRef(locals), code, 0);
  frame->f_frame = iframe;
  iframe->owner = FRAME_OWNED_BY_FRAME_OBJECT;
  // The function's builtins come from the globals' __builtins__ entry; the
  // module's code always reads the builtins module's own dictionary.
  iframe->f_builtins = builtins_dict;
  // Counts as started, so the host neither skips it nor makes a second
  // frame object for it.
  iframe->prev_instr = _PyCode_CODE(code) + code->_co_firsttraceable;
  PyObject_GC_Track(frame);
  return frame;
}

} // namespace

PyFrameObject *make_frame(PyCodeObject *code, PyObject *globals, PyObject *locals) {
  Ref function(PyFunction_New(reinterpret_cast<PyObject *>(code), globals));
  return function ? build_frame(code, function.get(), locals) : nullptr;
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
  iframe->frame_obj =
      reinterpret_cast<PyFrameObject *>(Py_NewRef(reinterpret_cast<PyObject *>(frame)));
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

void record_line(PyFrameObject *frame, int line) {
  frame->f_lineno = line;
  // The code objects hold the instruction of line L at index L.
  frame->f_frame->prev_instr = _PyCode_CODE(frame->f_frame->f_code) + line;
}

PyObject *take_raised_exception() {
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  return PyErr_GetRaisedException();
}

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
  entry->tb_frame =
      reinterpret_cast<PyFrameObject *>(Py_NewRef(reinterpret_cast<PyObject *>(frame)));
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
  // A frame cleared by its holder before it came back to the slot has no
  // variable slots left in use; the values only count (for deallocation and
  // the garbage collector) below stacktop.
  iframe->stacktop = iframe->f_code->co_nlocalsplus;
  for (Py_ssize_t i = 0; i < count; i++)
    iframe->localsplus[i] = Py_XNewRef(values[i]);
}

PyFrameObject *take_property_frame(FrameSlot &slot, PyCodeObject *code) {
  PyFrameObject *kept = slot.frame;
  // Only the slot refers to a free frame; an entered one is also held by the
  // thread, and a frame that someone kept must not change under them.
  if (kept && Py_REFCNT(kept) == 1 && !kept->f_back)
    return kept;
  // Making the function or releasing an old one can run code that reads the
  // property again, so the slot is read afresh when it is written.
  Ref function = Ref::borrow(slot.function);
  if (!function || PyFunction_GET_GLOBALS(function.get()) != current_namespace) {
    function.reset(PyFunction_New(reinterpret_cast<PyObject *>(code), current_namespace));
    if (!function)
      return nullptr;
    Py_XSETREF(slot.function, Py_NewRef(function.get()));
  }
  PyFrameObject *frame = build_frame(code, function.get(), nullptr);
  if (frame)
    Py_XSETREF(slot.frame, frame);
  return frame;
}

void withdraw_property_frame(FrameSlot &slot, PyFrameObject *frame) {
  if (slot.frame == frame) {
    slot.frame = nullptr;
    Py_DECREF(frame);
  }
}

} // namespace context
