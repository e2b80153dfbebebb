// Methods the two acquisition engine types share: the whole-input push returning hit tuples,
// and the peak-list capacity.
#pragma once
#include <vector>

#include "acquire/acq_core.hpp"
#include "types.hpp"

namespace sn::py::acq {

// Record slots offered to one core call; the core stops at them and is called again.
constexpr size_t kPushCapacity = 64;

// One acq_result_t as the (doppler_bin, code_phase, peak_mag, noise_est, test_stat, cn0_dbhz,
// samples_consumed) tuple.
inline PyObject* result_tuple(const acq_result_t& r) {
  return Py_BuildValue("(KKddddK)", (unsigned long long)r.doppler_bin, (unsigned long long)r.code_phase,
                       double(r.peak_mag), double(r.noise_est), double(r.test_stat), double(r.cn0_dbhz),
                       (unsigned long long)r.samples_consumed);
}

// push(x): feeds the whole input without the interpreter lock. The core stops at its record
// capacity, so it is called again on what it did not take until everything is in: nothing is
// skipped, and every record of every dwell is returned (a list may hold more than 64).
inline PyObject* push(acq_state_t* c, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"x", nullptr};
  PyObject* x;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &x)) return nullptr;
  array_in<cf32> in;
  if (!in.convert(x)) return nullptr;
  std::vector<acq_result_t> all;
  bool oom = false;
  call_core(true, [&] {
    acq_result_t buf[kPushCapacity];
    const cf32* d = in.data();
    const size_t n = in.size();
    size_t at = 0;
    for (;;) {
      size_t used = 0;
      const size_t w = acq_push_ex(c, d + at, n - at, buf, kPushCapacity, &used, 1);
      at += used;
      try {
        all.insert(all.end(), buf, buf + w);
      } catch (...) {
        oom = true;
        return;
      }
      if (w == 0 && used == 0) return;
    }
  });
  if (oom) return PyErr_NoMemory();
  PyObject* list = PyList_New(Py_ssize_t(all.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < all.size(); ++i) {
    PyObject* t = result_tuple(all[i]);
    if (!t) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, Py_ssize_t(i), t);
  }
  return list;
}

// set_max_peaks(n): 1 .. ACQ_MAX_PEAKS; held twin candidates are forgotten.
inline PyObject* set_max_peaks(acq_state_t* c, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"n", nullptr};
  unsigned long long n;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "K", const_cast<char**>(kwlist), &n)) return nullptr;
  const int rc = acq_set_max_peaks(c, n);
  if (rc != 0) return raise_rc("set_max_peaks failed", rc);
  Py_RETURN_NONE;
}

}  // namespace sn::py::acq
