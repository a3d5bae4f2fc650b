// The module tarnu._tarnu: its definition and exec step. Importing runs
// nothing else: NumPy is fetched at the first array conversion and the
// core's worker pool starts with its first parallel pass.
#include <string>

#include "entries.hpp"
#include "guard.hpp"
#include "owned_ref.hpp"
#include "python_error.hpp"
#include "base/internal_fault.hpp"
#include "records/method.hpp"
#include "records/registration_result.hpp"
#include "register_parameters.hpp"
#include "registration_type.hpp"

namespace tarnu::py {

namespace {

// The text set as the module's __version__.
constexpr const char* VERSION = "0.1.0";

// The cast goes through a plain function pointer because the entry takes args and kwargs, which
// METH_VARARGS | METH_KEYWORDS tells the interpreter. METH_STATIC means the entries ignore their
// first argument.
PyMethodDef g_register_def = {
    REGISTER_FUNCTION_NAME,
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_entry)),
    METH_VARARGS | METH_KEYWORDS | METH_STATIC,
    REGISTER_DOC,
};

PyMethodDef g_estimate_normals_def = {
    "estimate_normals",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(estimate_normals_entry)),
    METH_VARARGS | METH_KEYWORDS | METH_STATIC,
    "estimate_normals(points, k=30)\n--\n\n"
    "Estimates unit normals by fitting a plane to each point's `k` nearest\n"
    "neighbours. The orientation is arbitrary.",
};

// A new str, or an internal fault when the interpreter cannot make one.
Ref new_str(const char* text) {
    // On failure the pending error is written as unraisable and the internal fault is thrown in
    // its place.
    Ref str = Ref::steal(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(std::char_traits<char>::length(text))));
    if (!str) {
        PyErr_WriteUnraisable(nullptr);
        internal_fault("could not create a str for the module");
    }
    return str;
}

// Appends `name` to the module's __all__ (made when missing), then sets the
// attribute. Takes over the value's reference.
void add_to_module(PyObject* module, const char* name, Ref value) {
    // Only an AttributeError means __all__ is missing and creates a new list. Any other lookup
    // error is thrown as it is.
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all) {
            PyErr_WriteUnraisable(nullptr);
            internal_fault("could not create __all__");
        }
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_pending();
    } else if (!PyList_Check(all.get())) {
        raise(PyExc_TypeError, "the module's __all__ is not a list");
    }
    Ref name_str = new_str(name);
    if (PyList_Append(all.get(), name_str.get()) < 0) {
        PyErr_Clear();
        internal_fault("could not append __name__ to __all__");
    }
    if (PyObject_SetAttrString(module, name, value.get()) < 0) throw_pending();
}

void add_function(PyObject* module, PyMethodDef* definition) {
    // The function is bound with the module as its self and the module's name as its __module__.
    // Its name is then read back from the created function.
    Ref module_name = Ref::steal(check(PyModule_GetNameObject(module)));
    Ref function = Ref::steal(check(PyCMethod_New(definition, module, module_name.get(), nullptr)));
    Ref name = Ref::steal(check(PyObject_GetAttrString(function.get(), "__name__")));
    if (!PyUnicode_Check(name.get())) raise(PyExc_TypeError, "a function's __name__ is not a str");
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (text == nullptr) throw_pending();
    // Copied before the function is moved into add_to_module, so the name's text is owned by this
    // scope.
    const std::string function_name(text);
    add_to_module(module, function_name.c_str(), std::move(function));
}

int exec_steps(PyObject* module) {
    if (!PyModule_Check(module)) {
        raise(PyExc_TypeError, "the object to initialise is not a module");
    }
    add_to_module(module, "__version__", new_str(VERSION));

    // A list of the right length whose slots are filled by index below. Each slot must be set
    // before the list is used.
    Ref methods = Ref::steal(PyList_New(static_cast<Py_ssize_t>(METHOD_NAMES.size())));
    if (!methods) {
        PyErr_WriteUnraisable(nullptr);
        internal_fault("could not create the METHODS list");
    }
    for (std::size_t i = 0; i < METHOD_NAMES.size(); ++i) {
        const std::string name(METHOD_NAMES[i]);
        // PyList_SetItem takes over the str's reference.
        if (PyList_SetItem(methods.get(), static_cast<Py_ssize_t>(i), new_str(name.c_str()).release()) < 0) {
            throw_pending();
        }
    }
    add_to_module(module, "METHODS", std::move(methods));

    // A null type object means its creation failed with an error pending.
    PyObject* type = registration_type_object();
    if (type == nullptr) throw_pending();
    add_to_module(module, "Registration", Ref::borrow(type));

    add_function(module, &g_register_def);
    add_function(module, &g_estimate_normals_def);
    return 0;
}

// Follows the Py_mod_exec contract: 0 on success, or -1 with the error set.
int exec_module(PyObject* module) {
    return guarded<int>(-1, [&] { return exec_steps(module); });
}

// The slot array ends at the {0, nullptr} entry.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Multi-phase initialisation with m_size 0, meaning no per-module state, and no method table. The
// functions are added by exec_steps instead.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_tarnu",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tarnu::py

// Returns the definition itself, and the interpreter runs exec_module later on the module it
// creates.
PyMODINIT_FUNC PyInit__tarnu(void) {
    return PyModuleDef_Init(&tarnu::py::g_module_def);
}
