// Type objects and module functions of the sig module, in registration order.
#pragma once
#include "handle.hpp"

PyTypeObject* pn_type();
PyTypeObject* synth_type();  // synth.cpp: _SynthEngine
PyTypeObject* gold_type();
// frame.cpp: Frame, FrameDesc and their record types (made once by frame_records_ready).
bool frame_records_ready();
PyTypeObject* frame_type();
PyTypeObject* frame_layout_type();
PyTypeObject* frame_check_type();
PyTypeObject* frame_desc_type();

// Module functions (functions.cpp).
PyObject* py_bpsk_map(PyObject* self, PyObject* args, PyObject* kw);
PyObject* py_qpsk_map(PyObject* self, PyObject* args, PyObject* kw);
PyObject* py_sig_awgn_amplitude(PyObject* self, PyObject* args, PyObject* kw);
PyObject* py_sig_ebno_to_snr_db(PyObject* self, PyObject* args, PyObject* kw);
PyObject* py_mls_poly(PyObject* self, PyObject* args, PyObject* kw);
PyObject* py_crc16(PyObject* self, PyObject* args, PyObject* kw);
PyObject* py_rrc_h(PyObject* self, PyObject* args, PyObject* kw);
PyObject* py_rc_h(PyObject* self, PyObject* args, PyObject* kw);
PyObject* py_rrc_taps(PyObject* self, PyObject* args, PyObject* kw);
PyObject* py_dsss_spread(PyObject* self, PyObject* args, PyObject* kw);
