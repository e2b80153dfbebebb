// The handle frame shared by every type of every module: one generic handle type (the
// Python object that owns one core object), module start-up, argument and array helpers,
// both out= families, error mapping, the GIL guard and the generated state methods.
//
// A type's binding is a traits struct:
//
//   struct FirType {
//     using core = fir;
//     static constexpr const char* name = "filter.FIR";
//     static constexpr const char* doc = "...";
//     SN_CORE_STATE(fir)   // destroy + state_size/get_state/set_state from the fir_* functions
//     static int init(PyObject* self, PyObject* args, PyObject* kw);   // parse, create, set_core
//     static inline PyMethodDef methods[] = { SN_KW(FirType, "execute", execute, "..."), {} };
//     static inline PyGetSetDef getset[] = { SN_GET(FirType, "num_taps", num_taps, "..."), {} };
//     // state functions add state_bytes, get_state, set_state; a stateless type declares
//     // only `static void destroy(core*)`
//   };
//
// Each type file exports its type object (`PyTypeObject* fir_type() { return
// sn::py::type_of<FirType>(); }`) and the module's init is
// `SN_IMPORT_NUMPY(); return sn::py::module_init(&def, {fir_type(), ...});`.
//
// Exactly one .cpp per module defines SN_MODULE_MAIN before including this header; it owns
// the NumPy API table. Everything here has hidden visibility; PyInit_<module> is the only
// exported symbol.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL sarnic_ARRAY_API
#ifndef SN_MODULE_MAIN
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "common/sn.hpp"
#include "common/telemetry.hpp"

#define SN_PYINIT(name) extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name(void)

namespace sn::py {

// ---------------------------------------------------------------------------------------
// Handles

// One object must not be used by two threads at once, but a Python call must never corrupt
// the process either. Every method marks its handle busy from its handle check to its end
// (argument conversion can run Python code and let another thread in; a block call releases
// the interpreter lock), and a call that finds a conflicting mark raises instead of touching
// the core. Methods that only read the core (a frame's check) take a shared mark, so several
// threads may run them together; everything else takes the exclusive one. The word is only
// ever written with the interpreter lock held, so nothing waits.
template <class Core>
struct Handle {
  PyObject_HEAD
  Core* core;
  std::atomic<uint32_t> busy;  // kExclusive, or the number of shared holders
};

template <class T>
using handle_t = Handle<typename T::core>;

inline constexpr const char* kBusyMessage = "object is in use by another thread";
inline constexpr uint32_t kExclusive = 0x80000000u;

// The live core of `self`, or nullptr with RuntimeError ("destroyed", or in use). For
// readers that never release the interpreter lock (getters): they conflict only with an
// exclusive holder.
template <class T>
typename T::core* core_of(PyObject* self) {
  auto* h = reinterpret_cast<handle_t<T>*>(self);
  if (!h->core) {
    PyErr_SetString(PyExc_RuntimeError, "destroyed");
    return nullptr;
  }
  if (h->busy.load(std::memory_order_acquire) & kExclusive) {
    PyErr_SetString(PyExc_RuntimeError, kBusyMessage);
    return nullptr;
  }
  return h->core;
}

// Holds the busy mark for one method call. `core()` is null (with the exception set) when
// the handle is destroyed or the mark conflicts; the mark is dropped when the claim ends.
template <class T, bool Shared = false>
class claim {
 public:
  explicit claim(PyObject* self) : h_(reinterpret_cast<handle_t<T>*>(self)) {
    c_ = core_of<T>(self);
    if (!c_) return;
    if constexpr (Shared) {
      h_->busy.fetch_add(1, std::memory_order_acq_rel);
    } else {
      if (h_->busy.load(std::memory_order_acquire) != 0) {
        PyErr_SetString(PyExc_RuntimeError, kBusyMessage);
        c_ = nullptr;
        return;
      }
      h_->busy.store(kExclusive, std::memory_order_release);
    }
  }
  ~claim() {
    if (!c_) return;
    if constexpr (Shared) h_->busy.fetch_sub(1, std::memory_order_acq_rel);
    else h_->busy.store(0, std::memory_order_release);
  }
  claim(const claim&) = delete;
  claim& operator=(const claim&) = delete;
  typename T::core* core() const { return c_; }

 private:
  handle_t<T>* h_;
  typename T::core* c_;
};

template <class T>
void release_core(PyObject* self);

// Stores a freshly created core pointer; a null one raises MemoryError("<create> returned
// NULL"). Re-running __init__ on a live handle replaces (and frees) its old core object.
template <class T>
int set_core(PyObject* self, typename T::core* c, const char* create_name) {
  if (!c) {
    PyErr_Format(PyExc_MemoryError, "%s returned NULL", create_name);
    return -1;
  }
  auto* h = reinterpret_cast<handle_t<T>*>(self);
  if (h->busy.load(std::memory_order_acquire) != 0) {
    T::destroy(c);
    PyErr_SetString(PyExc_RuntimeError, kBusyMessage);
    return -1;
  }
  release_core<T>(self);
  h->core = c;
  return 0;
}

// The same for create functions that validate their parameters: ValueError with the
// type's own "<Type>: invalid parameter (need ...)" text.
template <class T>
int set_core_or_value_error(PyObject* self, typename T::core* c, const char* message) {
  if (!c) {
    PyErr_SetString(PyExc_ValueError, message);
    return -1;
  }
  return set_core<T>(self, c, "");
}

// ---------------------------------------------------------------------------------------
// Errors and small conversions

// ValueError "%s (rc=%lld)" for a failed configuration or control call.
inline PyObject* raise_rc(const char* what, long long rc) {
  PyErr_Format(PyExc_ValueError, "%s (rc=%lld)", what, rc);
  return nullptr;
}

// Index of `given` in `allowed`, or -1 with ValueError
// '<param> must be one of "a", "b", got '<given>''.
inline int parse_choice(const char* param, const char* given, std::initializer_list<const char*> allowed) {
  int i = 0;
  for (const char* a : allowed) {
    if (std::strcmp(a, given) == 0) return i;
    ++i;
  }
  PyObject* msg = PyUnicode_FromFormat("%s must be one of ", param);
  if (!msg) return -1;
  bool first = true;
  for (const char* a : allowed) {
    PyObject* part = PyUnicode_FromFormat(first ? "\"%s\"" : ", \"%s\"", a);
    first = false;
    if (!part) { Py_DECREF(msg); return -1; }
    PyUnicode_AppendAndDel(&msg, part);
    if (!msg) return -1;
  }
  PyObject* tail = PyUnicode_FromFormat(", got '%s'", given);
  if (!tail) { Py_DECREF(msg); return -1; }
  PyUnicode_AppendAndDel(&msg, tail);
  if (!msg) return -1;
  PyErr_SetObject(PyExc_ValueError, msg);
  Py_DECREF(msg);
  return -1;
}

inline PyObject* to_py(bool v) { return PyBool_FromLong(v); }
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(float v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(cf32 v) { return PyComplex_FromDoubles(v.re, v.im); }
template <class I>
  requires std::is_integral_v<I>
PyObject* to_py(I v) {
  if constexpr (std::is_signed_v<I>) return PyLong_FromLongLong(v);
  else return PyLong_FromUnsignedLongLong(v);
}

// Releases the interpreter lock for its lifetime; wraps exactly one core call.
class nogil {
 public:
  nogil() : s_(PyEval_SaveThread()) {}
  ~nogil() { PyEval_RestoreThread(s_); }
  nogil(const nogil&) = delete;
  nogil& operator=(const nogil&) = delete;

 private:
  PyThreadState* s_;
};

// Runs fn() with the lock released when `release` is true.
template <class Fn>
auto call_core(bool release, Fn&& fn) {
  if (!release) return fn();
  nogil g;
  return fn();
}

// ---------------------------------------------------------------------------------------
// Arrays

template <class E> constexpr int npy_of();
template <> constexpr int npy_of<cf32>() { return NPY_COMPLEX64; }
template <> constexpr int npy_of<float>() { return NPY_FLOAT32; }
template <> constexpr int npy_of<double>() { return NPY_FLOAT64; }
template <> constexpr int npy_of<uint8_t>() { return NPY_UINT8; }
template <> constexpr int npy_of<int8_t>() { return NPY_INT8; }
template <> constexpr int npy_of<int16_t>() { return NPY_INT16; }
template <> constexpr int npy_of<int32_t>() { return NPY_INT32; }
template <> constexpr int npy_of<uint32_t>() { return NPY_UINT32; }
template <> constexpr int npy_of<int64_t>() { return NPY_INT64; }
template <> constexpr int npy_of<uint64_t>() { return NPY_UINT64; }

// An input converted to a C-contiguous array of E under NumPy's safe-casting rule (no
// copy when it already is one). Any shape; consumed flat in C order.
template <class E>
class array_in {
 public:
  array_in() = default;
  array_in(const array_in&) = delete;
  array_in& operator=(const array_in&) = delete;
  ~array_in() { Py_XDECREF(a_); }

  // False with NumPy's own exception set when the conversion fails. `force` allows unsafe
  // casts (construction parameters such as filter taps, where float64 values are expected).
  bool convert(PyObject* obj, bool force = false) {
    Py_CLEAR(a_);
    a_ = reinterpret_cast<PyArrayObject*>(PyArray_FromAny(obj, PyArray_DescrFromType(npy_of<E>()), 0, 0,
                                                          NPY_ARRAY_IN_ARRAY | (force ? NPY_ARRAY_FORCECAST : 0),
                                                          nullptr));
    return a_ != nullptr;
  }
  const E* data() const { return static_cast<const E*>(PyArray_DATA(a_)); }
  E* mutable_data() const { return static_cast<E*>(PyArray_DATA(a_)); }
  size_t size() const { return size_t(PyArray_SIZE(a_)); }
  PyArrayObject* array() const { return a_; }
  void drop() { Py_CLEAR(a_); }

 private:
  PyArrayObject* a_ = nullptr;
};

// The "count=1, out=None" arguments of generator methods; a negative count is refused
// rather than turned into a huge request.
inline bool parse_count_out(PyObject* args, PyObject* kw, Py_ssize_t* count, PyObject** out) {
  static const char* kwlist[] = {"count", "out", nullptr};
  *count = 1;
  *out = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "|nO", const_cast<char**>(kwlist), count, out)) return false;
  if (*count < 0) {
    PyErr_SetString(PyExc_ValueError, "count must be >= 0");
    return false;
  }
  return true;
}

inline bool out_given(PyObject* out) { return out && out != Py_None; }

// The out= type check shared by both families.
template <class E>
bool check_out(PyObject* out) {
  if (!PyArray_Check(out)) goto bad;
  {
    auto* a = reinterpret_cast<PyArrayObject*>(out);
    PyArray_Descr* want = PyArray_DescrFromType(npy_of<E>());
    const bool same = PyArray_EquivTypes(PyArray_DESCR(a), want);
    Py_DECREF(want);
    if (same && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISWRITEABLE(a)) return true;
  }
bad:
  PyErr_SetString(PyExc_TypeError, "out must be a writable, C-contiguous ndarray of the output dtype");
  return false;
}

// Structured-output variant: element types compared for equivalence, mismatch named.
inline bool check_out_descr(PyObject* out, PyArray_Descr* want) {
  if (PyArray_Check(out)) {
    auto* a = reinterpret_cast<PyArrayObject*>(out);
    if (PyArray_EquivTypes(PyArray_DESCR(a), want) && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISWRITEABLE(a))
      return true;
    PyErr_Format(PyExc_TypeError, "out must be a writable, C-contiguous ndarray of dtype %R, not %R",
                 reinterpret_cast<PyObject*>(want), reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
    return false;
  }
  PyErr_Format(PyExc_TypeError, "out must be a writable, C-contiguous ndarray of dtype %R, not %R",
               reinterpret_cast<PyObject*>(want), reinterpret_cast<PyObject*>(Py_TYPE(out)));
  return false;
}

// A one-dimensional array of n elements of `descr` viewing `data`, keeping `base` alive.
// Steals the descr reference.
inline PyObject* view_over(PyObject* base, PyArray_Descr* descr, void* data, size_t n) {
  npy_intp dim = npy_intp(n);
  PyObject* v = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &dim, nullptr, data, NPY_ARRAY_CARRAY, nullptr);
  if (!v) return nullptr;
  Py_INCREF(base);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(v), base) < 0) {
    Py_DECREF(v);
    return nullptr;
  }
  return v;
}

// Shrinks a freshly allocated 1-D result in place to n elements (no reference check).
inline bool shrink(PyObject* arr, size_t n) {
  npy_intp dim = npy_intp(n);
  PyArray_Dims shape = {&dim, 1};
  PyObject* r = PyArray_Resize(reinterpret_cast<PyArrayObject*>(arr), &shape, 0, NPY_CORDER);
  if (!r) return false;
  Py_DECREF(r);
  return true;
}

// Family A, bounded output. capacity = max(n_in, max_out). run(E* dst, size_t capacity)
// returns the count written and runs with the lock released when `release` is true.
// `in` (if any) is dropped after the core call, before the result is built.
template <class E, class In, class Run>
PyObject* out_capacity(PyObject* out, size_t cap, bool release, array_in<In>* in, Run&& run);

template <class E, class In, class Run>
PyObject* out_bounded(PyObject* out, size_t n_in, size_t max_out, bool release, array_in<In>* in, Run&& run) {
  return out_capacity<E>(out, n_in > max_out ? n_in : max_out, release, in, std::forward<Run>(run));
}

// The same for a method whose bound does not depend on the input length: capacity is given.
template <class E, class In, class Run>
PyObject* out_capacity(PyObject* out, size_t cap, bool release, array_in<In>* in, Run&& run) {
  if (out_given(out)) {
    if (!check_out<E>(out)) return nullptr;
    auto* a = reinterpret_cast<PyArrayObject*>(out);
    const size_t have = size_t(PyArray_SIZE(a));
    if (have < cap) {
      PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu", have, cap);
      return nullptr;
    }
    E* dst = static_cast<E*>(PyArray_DATA(a));
    const size_t n = call_core(release, [&] { return size_t(run(dst, cap)); });
    if (in) in->drop();
    return view_over(out, PyArray_DescrFromType(npy_of<E>()), dst, n);
  }
  npy_intp dim = npy_intp(cap);
  PyObject* res = PyArray_SimpleNew(1, &dim, npy_of<E>());
  if (!res) return nullptr;
  E* dst = static_cast<E*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(res)));
  const size_t n = call_core(release, [&] { return size_t(run(dst, cap)); });
  if (in) in->drop();
  if (n < cap && !shrink(res, n)) {
    Py_DECREF(res);
    return nullptr;
  }
  return res;
}

// Family B, one output per input. run(E* dst) fills n_in elements; returns out itself when
// given.
template <class E, class In, class Run>
PyObject* out_each(PyObject* out, size_t n_in, bool release, array_in<In>* in, Run&& run) {
  PyObject* res;
  if (out_given(out)) {
    if (!check_out<E>(out)) return nullptr;
    const size_t have = size_t(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(out)));
    if (have != n_in) {
      PyErr_Format(PyExc_ValueError, "out length %zd != input length %zd", Py_ssize_t(have), Py_ssize_t(n_in));
      return nullptr;
    }
    Py_INCREF(out);
    res = out;
  } else {
    npy_intp dim = npy_intp(n_in);
    res = PyArray_SimpleNew(1, &dim, npy_of<E>());
    if (!res) return nullptr;
  }
  E* dst = static_cast<E*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(res)));
  call_core(release, [&] { run(dst); return 0; });
  if (in) in->drop();
  return res;
}

// ---------------------------------------------------------------------------------------
// Method and attribute wrappers: each checks liveness ("destroyed") before anything else.

template <class T, auto F>
PyObject* meth_kw(PyObject* self, PyObject* args, PyObject* kw) {
  claim<T> g(self);
  return g.core() ? F(g.core(), args, kw) : nullptr;
}
// A method that only reads its core: several threads may run it at once.
template <class T, auto F>
PyObject* meth_kw_shared(PyObject* self, PyObject* args, PyObject* kw) {
  claim<T, true> g(self);
  return g.core() ? F(g.core(), args, kw) : nullptr;
}
template <class T, auto F>
PyObject* meth_noargs(PyObject* self, PyObject*) {
  claim<T> g(self);
  return g.core() ? F(g.core()) : nullptr;
}
template <class T, auto F>
PyObject* meth_o(PyObject* self, PyObject* arg) {
  claim<T> g(self);
  return g.core() ? F(g.core(), arg) : nullptr;
}
// A core function returning void or a value, called with no arguments: None or the value.
template <class T, auto F>
PyObject* meth_call(PyObject* self, PyObject*) {
  claim<T> g(self);
  auto* c = g.core();
  if (!c) return nullptr;
  if constexpr (std::is_void_v<decltype(F(c))>) {
    F(c);
    Py_RETURN_NONE;
  } else {
    return to_py(F(c));
  }
}
template <class T, auto F>
PyObject* get_attr(PyObject* self, void*) {
  auto* c = core_of<T>(self);
  if (!c) return nullptr;
  if constexpr (std::is_same_v<decltype(F(c)), PyObject*>) return F(c);
  else return to_py(F(c));
}
template <class T, auto F>
int set_attr(PyObject* self, PyObject* value, void*) {
  claim<T> g(self);
  auto* c = g.core();
  if (!c) return -1;
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "cannot delete attribute");
    return -1;
  }
  return F(c, value);
}

// A float attribute written through the core's setter `void set(core*, double)`, for the
// setter slot of SN_GETSET: `SN_GETSET(T, "bn", bn, sn::py::set_double<costas_set_bn>, "...")`.
template <class F>
struct setter_core;
template <class C, class R, class A>
struct setter_core<R (*)(C*, A) noexcept> {
  using type = C;
};
template <class C, class R, class A>
struct setter_core<R (*)(C*, A)> {
  using type = C;
};
template <auto Set>
int set_double(typename setter_core<decltype(Set)>::type* c, PyObject* v) {
  const double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) return -1;
  Set(c, d);
  return 0;
}

// A loop's `configure(bn, zeta)`: new gains through `void configure(core*, double, double)`,
// for SN_KW: `SN_KW(T, "configure", sn::py::configure_loop<costas_configure>, "...")`.
template <class F>
struct configure_core;
template <class C, class R>
struct configure_core<R (*)(C*, double, double) noexcept> {
  using type = C;
};
template <class C, class R>
struct configure_core<R (*)(C*, double, double)> {
  using type = C;
};
template <auto Configure>
PyObject* configure_loop(typename configure_core<decltype(Configure)>::type* c, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"bn", "zeta", nullptr};
  double bn, zeta;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", const_cast<char**>(kwlist), &bn, &zeta)) return nullptr;
  Configure(c, bn, zeta);
  Py_RETURN_NONE;
}

// A timing loop's `configure_lock_raw(avgs, up_thresh, down_thresh, n_up, n_down)` through
// `void configure(core*, uint64_t, double, double, uint32_t, uint32_t)`.
template <class F>
struct lock_raw_core;
template <class C, class R>
struct lock_raw_core<R (*)(C*, uint64_t, double, double, uint32_t, uint32_t) noexcept> {
  using type = C;
};
template <auto Configure>
PyObject* configure_lock_blocks(typename lock_raw_core<decltype(Configure)>::type* c, PyObject* args,
                                PyObject* kw) {
  static const char* kwlist[] = {"avgs", "up_thresh", "down_thresh", "n_up", "n_down", nullptr};
  unsigned long long avgs;
  double up, down;
  unsigned long n_up, n_down;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "Kddkk", const_cast<char**>(kwlist), &avgs, &up, &down, &n_up, &n_down))
    return nullptr;
  Configure(c, avgs, up, down, uint32_t(n_up), uint32_t(n_down));
  Py_RETURN_NONE;
}

// Inside a traits struct: the core's destroy and state functions, named by its prefix
// (`SN_CORE_STATE(fir)` uses fir_destroy, fir_state_size, fir_get_state, fir_set_state).
#define SN_CORE_STATE(p)                                                             \
  static void destroy(core* c) { p##_destroy(c); }                                   \
  static size_t state_size(const core* c) { return p##_state_size(c); }              \
  static void get_state(const core* c, void* dst) { p##_get_state(c, dst); }         \
  static int set_state(core* c, const void* src) { return p##_set_state(c, src); }

#define SN_KW(T, name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&sn::py::meth_kw<T, fn>)), METH_VARARGS | METH_KEYWORDS, doc}
#define SN_KW_SHARED(T, name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&sn::py::meth_kw_shared<T, fn>)), METH_VARARGS | METH_KEYWORDS, doc}
#define SN_NOARGS(T, name, fn, doc) {name, &sn::py::meth_noargs<T, fn>, METH_NOARGS, doc}
#define SN_O(T, name, fn, doc) {name, &sn::py::meth_o<T, fn>, METH_O, doc}
#define SN_CALL(T, name, fn, doc) {name, &sn::py::meth_call<T, fn>, METH_NOARGS, doc}
#define SN_GET(T, name, fn, doc) {name, &sn::py::get_attr<T, fn>, nullptr, doc, nullptr}
#define SN_GETSET(T, name, get, set, doc) {name, &sn::py::get_attr<T, get>, &sn::py::set_attr<T, set>, doc, nullptr}

// ---------------------------------------------------------------------------------------
// Shared methods appended to every type

template <class T>
concept has_state = requires(typename T::core* c, const void* p, void* q) {
  T::state_size(c);
  T::get_state(c, q);
  T::set_state(c, p);
};

// Types that publish telemetry name their core attach function in the traits:
//   static int set_telemetry(core*, sn_tlm*, const char* prefix, uint32_t decim);
template <class T>
concept has_telemetry = requires(typename T::core* c, sn_tlm* t, const char* p, uint32_t d) {
  T::set_telemetry(c, t, p, d);
};

// The context's memory belongs to the Python telemetry object. An attached handle keeps that
// object alive (in this table, keyed by the handle's address) until it detaches or is
// destroyed, so dropping the last user reference to a Telemetry while a loop still publishes
// into it cannot leave the loop writing into freed memory.
inline PyObject* tlm_holders() {
  static PyObject* d = PyDict_New();
  return d;
}

// Records (tlm not None) or forgets (None) what `self` is attached to. Never fails the
// caller: a failed bookkeeping step only costs the keep-alive.
inline void tlm_hold(PyObject* self, PyObject* tlm) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* d = tlm_holders();
  PyObject* key = PyLong_FromVoidPtr(self);
  if (d && key) {
    if (tlm && tlm != Py_None) {
      PyDict_SetItem(d, key, tlm);
    } else if (PyDict_Contains(d, key) == 1) {
      PyDict_DelItem(d, key);
    }
  }
  Py_XDECREF(key);
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

// set_telemetry(tlm, prefix, decim=1): None detaches; otherwise tlm is the context capsule
// or an object whose _capsule attribute is one.
template <class T>
PyObject* m_set_telemetry(PyObject* self, PyObject* args, PyObject* kw) {
  claim<T> g(self);
  auto* c = g.core();
  if (!c) return nullptr;
  static const char* kwlist[] = {"tlm", "prefix", "decim", nullptr};
  PyObject* tlm;
  const char* prefix;
  unsigned long decim = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "Os|k", const_cast<char**>(kwlist), &tlm, &prefix, &decim))
    return nullptr;
  sn_tlm* ctx = nullptr;
  if (tlm != Py_None) {
    PyObject* cap = tlm;
    if (PyCapsule_CheckExact(tlm)) {
      Py_INCREF(cap);
    } else {
      cap = PyObject_GetAttrString(tlm, "_capsule");
      if (!cap) return nullptr;
    }
    ctx = static_cast<sn_tlm*>(PyCapsule_GetPointer(cap, "sarnic.telemetry.sn_tlm"));
    Py_DECREF(cap);
    if (!ctx) return nullptr;
  }
  const long long rc = T::set_telemetry(c, ctx, prefix, uint32_t(decim));
  if (rc != 0) {
    PyErr_Format(PyExc_ValueError, "set_telemetry failed (rc=%lld)", rc);
    return nullptr;
  }
  tlm_hold(self, tlm);
  Py_RETURN_NONE;
}

// Frees the core object (if any) and lets go of the telemetry it published into. The caller
// has made sure no call is running on the handle.
template <class T>
void release_core(PyObject* self) {
  auto* h = reinterpret_cast<handle_t<T>*>(self);
  if (!h->core) return;
  T::destroy(h->core);
  h->core = nullptr;
  if constexpr (has_telemetry<T>) tlm_hold(self, nullptr);
}

template <class T>
PyObject* m_destroy(PyObject* self, PyObject*) {
  auto* h = reinterpret_cast<handle_t<T>*>(self);
  if (h->busy.load(std::memory_order_acquire) != 0) {
    PyErr_SetString(PyExc_RuntimeError, kBusyMessage);
    return nullptr;
  }
  release_core<T>(self);
  Py_RETURN_NONE;
}
template <class T>
PyObject* m_exit(PyObject* self, PyObject*) { return m_destroy<T>(self, nullptr); }
inline PyObject* m_enter(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

template <class T>
PyObject* m_state_bytes(PyObject* self, PyObject*) {
  auto* c = core_of<T>(self);
  return c ? PyLong_FromSize_t(T::state_size(c)) : nullptr;
}
// Taking a snapshot only reads the core, like a shared method.
template <class T>
PyObject* m_get_state(PyObject* self, PyObject*) {
  claim<T, true> g(self);
  auto* c = g.core();
  if (!c) return nullptr;
  const size_t n = T::state_size(c);
  PyObject* b = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
  if (!b) return nullptr;
  T::get_state(c, PyBytes_AS_STRING(b));
  return b;
}
template <class T>
PyObject* m_set_state(PyObject* self, PyObject* blob) {
  claim<T> g(self);
  auto* c = g.core();
  if (!c) return nullptr;
  if (!PyBytes_Check(blob)) {
    PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
    return nullptr;
  }
  if (size_t(PyBytes_GET_SIZE(blob)) != T::state_size(c)) {
    PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
    return nullptr;
  }
  if (T::set_state(c, PyBytes_AS_STRING(blob)) != 0) {
    PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <class T>
PyMethodDef* type_methods() {
  static PyMethodDef* table = [] {
    size_t own = 0;
    if constexpr (requires { T::methods; })
      while (T::methods[own].ml_name) ++own;
    static PyMethodDef shared[] = {
        {"destroy", &m_destroy<T>, METH_NOARGS,
         "destroy($self, /)\n--\n\nFree the core object now and return None; every later call except destroy() "
         "raises RuntimeError(\"destroyed\"). Calling it again does nothing."},
        {"__enter__", &m_enter, METH_NOARGS, "__enter__($self, /)\n--\n\nReturn the object itself."},
        {"__exit__", &m_exit<T>, METH_VARARGS,
         "__exit__($self, /, *args)\n--\n\nThe same as destroy(); returns None, so an exception is never "
         "suppressed."},
    };
    constexpr size_t nshared = sizeof(shared) / sizeof(shared[0]);
    size_t nstate = 0;
    static PyMethodDef state[3];
    if constexpr (has_state<T>) {
      state[0] = {"state_bytes", &m_state_bytes<T>, METH_NOARGS,
                  "state_bytes($self, /)\n--\n\nLength of the state blob, in bytes (int)."};
      state[1] = {"get_state", &m_get_state<T>, METH_NOARGS,
                  "get_state($self, /)\n--\n\nSnapshot of the running state: a bytes object of state_bytes() "
                  "bytes."};
      state[2] = {"set_state", &m_set_state<T>, METH_O,
                  "set_state($self, blob, /)\n--\n\nRestore a snapshot (bytes) taken from an object built the same "
                  "way; returns None. A rejected blob raises ValueError and changes nothing."};
      nstate = 3;
    }
    size_t ntlm = 0;
    static PyMethodDef tlm[1];
    if constexpr (has_telemetry<T>) {
      tlm[0] = {"set_telemetry",
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&m_set_telemetry<T>)),
                METH_VARARGS | METH_KEYWORDS,
                "set_telemetry($self, tlm, prefix, decim=1)\n--\n\nPublish this object's probes as "
                "\"<prefix>.<leaf>\" into a telemetry context (a Telemetry or its capsule), one record every "
                "decim-th update; tlm=None detaches. Returns None."};
      ntlm = 1;
    }
    auto* t = new PyMethodDef[own + nshared + nstate + ntlm + 1]();
    size_t k = 0;
    for (size_t i = 0; i < own; ++i) t[k++] = T::methods[i];
    for (size_t i = 0; i < nshared; ++i) t[k++] = shared[i];
    for (size_t i = 0; i < nstate; ++i) t[k++] = state[i];
    for (size_t i = 0; i < ntlm; ++i) t[k++] = tlm[i];
    t[k] = PyMethodDef{nullptr, nullptr, 0, nullptr};
    return t;
  }();
  return table;
}

template <class T>
PyObject* tp_new_handle(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self) {
    auto* h = reinterpret_cast<handle_t<T>*>(self);
    h->core = nullptr;
    new (&h->busy) std::atomic<uint32_t>(0);
  }
  return self;
}

template <class T>
void tp_dealloc_handle(PyObject* self) {
  // No call can be running: every running call holds a reference to the handle.
  release_core<T>(self);
  Py_TYPE(self)->tp_free(self);
}

// The type object of T; default flags only, so it cannot be subclassed.
template <class T>
PyTypeObject* type_of() {
  static PyTypeObject tp = [] {
    PyTypeObject t{};
    t.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    t.tp_name = T::name;
    t.tp_basicsize = sizeof(handle_t<T>);
    t.tp_itemsize = 0;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = T::doc;
    t.tp_new = &tp_new_handle<T>;
    t.tp_init = &T::init;
    t.tp_dealloc = &tp_dealloc_handle<T>;
    t.tp_methods = type_methods<T>();
    if constexpr (requires { T::getset; }) t.tp_getset = T::getset;
    return t;
  }();
  return &tp;
}

// ---------------------------------------------------------------------------------------
// Module start-up

// NumPy's own import routine (ABI, feature-version and byte-order checks); on failure it
// prints the pending error and raises ImportError("numpy._core.multiarray failed to import").
#define SN_IMPORT_NUMPY() import_array()

// Registers a readied type on the module under its bare name (the part after the last dot).
inline bool add_type(PyObject* m, PyTypeObject* tp) {
  const char* dot = std::strrchr(tp->tp_name, '.');
  Py_INCREF(tp);
  if (PyModule_AddObject(m, dot ? dot + 1 : tp->tp_name, reinterpret_cast<PyObject*>(tp)) < 0) {
    Py_DECREF(tp);
    return false;
  }
  return true;
}

// Readies the types in table order, creates the module and registers them in the same order.
inline PyObject* module_init(PyModuleDef* def, std::initializer_list<PyTypeObject*> types) {
  for (PyTypeObject* tp : types)
    if (PyType_Ready(tp) < 0) return nullptr;
  PyObject* m = PyModule_Create2(def, 1013);
  if (!m) return nullptr;
  for (PyTypeObject* tp : types)
    if (!add_type(m, tp)) {
      Py_DECREF(m);
      return nullptr;
    }
  return m;
}

}  // namespace sn::py
