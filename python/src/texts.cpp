/*
 * Turns bytes into a Python str, or throws the pending Python error.
 */
#include "texts.h"

namespace skiffpy {

pybind11::str nameText(std::string_view bytes) {
    PyObject *decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                             "surrogateescape");
    if (decoded == nullptr) {
        throw pybind11::error_already_set();
    }
    // Takes over the decoder's new reference; borrowing would leak it.
    return pybind11::reinterpret_steal<pybind11::str>(decoded);
}

} // namespace skiffpy
