// NumPy's C array API. Exactly one translation unit (numpy_array.cpp) defines
// TARNU_NUMPY_API_OWNER and so holds the API table; every other one that
// includes this header refers to it.
#pragma once

#include "python.hpp"

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
#define PY_ARRAY_UNIQUE_SYMBOL tarnu_numpy_array_api
#ifndef TARNU_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/npy_2_compat.h>
