// Type objects of the track module, in registration order.
#pragma once
#include "handle.hpp"

PyTypeObject* loop_filter_type();
PyTypeObject* costas_type();
PyTypeObject* dll_type();
PyTypeObject* symbol_sync_type();
PyTypeObject* carrier_mpsk_type();
PyTypeObject* carrier_nda_type();
PyTypeObject* rate_sync_type();
PyTypeObject* mpsk_receiver_type();
PyTypeObject* bpsk_receiver_type();
PyTypeObject* mpsk_receiver_r_type();
