// Type objects of the filter module, in registration order.
#pragma once
#include "handle.hpp"

PyTypeObject* fir_type();
PyTypeObject* moving_average_type();
PyObject* design_lowpass(PyObject* self, PyObject* args, PyObject* kw);
