// Type objects of the track module, in registration order.
#pragma once
#include "handle.hpp"

PyTypeObject* loop_filter_type();
PyTypeObject* costas_type();
PyTypeObject* dll_type();
