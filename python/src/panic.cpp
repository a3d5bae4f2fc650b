#include "panic.hpp"

#include "owned_ref.hpp"

namespace tarnu::py {

namespace {
PyObject* g_panic_type = nullptr;  // owned for the life of the process
}

PyObject* panic_exception_type() noexcept {
    if (g_panic_type != nullptr) return g_panic_type;
    PyObject* type = python_call([] {
        return PyErr_NewExceptionWithDoc(
            "tarnu._tarnu.PanicException",
            "An internal fault of the extension. The call that raised it did not complete.",
            PyExc_BaseException, nullptr);
    });
    if (type == nullptr) return nullptr;
    // Creating a class may run Python code; keep whichever one came first.
    if (g_panic_type == nullptr) {
        g_panic_type = type;
    } else {
        Py_DECREF(type);
    }
    return g_panic_type;
}

void raise_panic(std::string_view message) noexcept {
    // A previous error (if any) is replaced by the panic.
    PyObject *pending_type = nullptr, *pending_value = nullptr, *pending_tb = nullptr;
    PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
    Ref::steal(pending_type).reset();
    Ref::steal(pending_value).reset();
    Ref::steal(pending_tb).reset();

    PyObject* type = panic_exception_type();
    if (type == nullptr) return;
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    if (text == nullptr) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace tarnu::py
