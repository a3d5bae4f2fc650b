// The functions that the module adds: entries the interpreter calls with a
// tuple of positional arguments and a dictionary of keyword arguments (or
// null), and no module object.
#pragma once

#include "python.hpp"

namespace tarnu::py {

PyObject* register_entry(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* estimate_normals_entry(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tarnu::py
