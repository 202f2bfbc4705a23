// pybind11 refuses None as the object of a method only when the method's argument list was
// recorded, which it does for methods with named arguments. A method without any (a bare
// `.def("get_time", &Solver::get_time)`) lets None through, and a member function pointer is
// then called on a null object. Rather than relying on every definition to name an argument,
// the module records the missing `self` entry for every method once all are defined.

#include <pybind11/pybind11.h>

#include <cstring>

#include "python/bindings.h"

namespace velmar_bind {

namespace py = pybind11;

namespace {

void refuse_none_self(py::handle callable) {
    const py::handle function = py::detail::get_function(callable);
    if (!function || !PyCFunction_Check(function.ptr())) return;
    PyObject* self = PyCFunction_GET_SELF(function.ptr());
    if (!self) return;
    // Null for built-in functions that are not pybind11's; every overload is a record.
    for (auto* record = py::detail::function_record_ptr_from_PyObject(self); record;
         record = record->next) {
        if (!record->is_method || !record->args.empty()) continue;
        // As pybind11 records it for methods with named arguments; the record owns (and frees)
        // the copied name.
        record->args.emplace_back(strdup("self"), nullptr, py::handle(), /*convert=*/true,
                                  /*none=*/false);
    }
}

void refuse_none_self_in_class(py::handle type) {
    const py::dict members = type.attr("__dict__");
    const py::handle property_type = reinterpret_cast<PyObject*>(&PyProperty_Type);
    for (const auto item : members) {
        const py::handle member = item.second;
        if (py::isinstance(member, property_type)) {
            refuse_none_self(member.attr("fget"));
            refuse_none_self(member.attr("fset"));
        } else {
            refuse_none_self(member);
        }
    }
}

}  // namespace

void refuse_none_as_self(py::module_& m) {
    for (const auto item : m.attr("__dict__").cast<py::dict>()) {
        if (PyType_Check(item.second.ptr())) refuse_none_self_in_class(item.second);
    }
}

}  // namespace velmar_bind
