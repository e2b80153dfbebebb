// Type objects and module functions of the acquire module, in registration order.
#pragma once
#include "handle.hpp"

PyTypeObject* carrier_acquisition_type();
PyTypeObject* acquisition_type();

PyObject* bin_to_signed(PyObject* self, PyObject* args, PyObject* kw);
PyTypeObject* burst_acquisition_type();
PyTypeObject* burst_capture_type();
PyTypeObject* persistent_burst_capture_type();
