#include "notes.hpp"

#include "owned_ref.hpp"

namespace tarnu::py {

void add_parameter_note(const char* parameter) noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    // Make the exception object, if it was only described so far.
    python_call([&] { PyErr_NormalizeException(&type, &value, &traceback); });
    if (value != nullptr) {
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", parameter));
        bool noted = false;
        if (note) {
            Ref add_note =
                Ref::steal(python_call([value] { return PyObject_GetAttrString(value, "add_note"); }));
            if (add_note) {
                Ref result = Ref::steal(python_call([&] {
                    return PyObject_CallFunctionObjArgs(add_note.get(), note.get(), nullptr);
                }));
                noted = static_cast<bool>(result);
            }
        }
        // No exception notes on this interpreter (or no memory for one): the
        // exception goes on as it was.
        if (!noted) clear_python_error();
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace tarnu::py
