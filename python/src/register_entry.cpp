// `register(source, target, *, ...)`: binding and conversion of the
// arguments, in parameter order, then the body and the result object.
#include <array>
#include <cstddef>

#include "arguments.hpp"
#include "entries.hpp"
#include "guard.hpp"
#include "notes.hpp"
#include "owned_ref.hpp"
#include "register_body.hpp"
#include "register_parameters.hpp"
#include "registration_type.hpp"

namespace tarnu::py {

namespace {

// Converts the argument of one parameter into its field, with the note
// naming the parameter on failure. An absent argument leaves the field as it
// is, and so does None where None is the same as leaving it out.
template <class Row>
void convert_argument(const Row& row, const Ref& argument, RegisterArguments& a) {
    if (!argument) return;
    if (row.omit == Omit::OrNone && argument.get() == Py_None) return;
    a.*row.field = with_note(row.name, [&] { return row.convert(argument.get()); });
}

PyObject* parse_register_arguments(PyObject* args, PyObject* kwargs) {
    std::array<Ref, REGISTER_PARAMETER_COUNT> bound;
    const Signature signature{REGISTER_FUNCTION_NAME, REGISTER_PARAMETER_NAMES,
                              REGISTER_POSITIONAL_COUNT, REGISTER_POSITIONAL_COUNT};
    bind_arguments(signature, args, kwargs, bound);

    // In parameter order; a failure gives back what was converted so far.
    RegisterArguments a;
    std::size_t index = 0;
    for_each_register_parameter([&](const auto& row) { convert_argument(row, bound[index++], a); });

    const tarnu::Registration record = register_body(std::move(a));
    return wrap_registration(record);
}

}  // namespace

PyObject* register_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&] { return parse_register_arguments(args, kwargs); });
}

}  // namespace tarnu::py
