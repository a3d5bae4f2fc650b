// The interpreter's headers, restricted to the stable ABI.
#pragma once

#ifndef Py_LIMITED_API
#error "the extension is built for the stable ABI: define Py_LIMITED_API"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>
