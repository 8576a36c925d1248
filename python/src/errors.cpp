/*
 * Turns a skiff::error that leaves a bound call into the exception object built by
 * skiff._errors.from_failure and sets it under that object's own type; other C++ exceptions pass
 * on to the remaining translators.
 */
#include "errors.h"

#include <skiff/skiff.hpp>

#include "texts.h"

namespace py = pybind11;

namespace skiffpy {

void registerErrorTranslation() {
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (const skiff::error &failed) {
            // Imported at the failure, not at start: skiff._errors imports this module.
            py::object make = py::module_::import("skiff._errors").attr("from_failure");
            py::object error =
                make(static_cast<int>(failed.kind()), failed.detail(), nameText(failed.text()));
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        }
    });
}

} // namespace skiffpy
