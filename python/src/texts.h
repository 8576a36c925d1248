// Texts between Python and the library: names travel as bytes, shown to Python as UTF-8 with
// undecodable bytes kept as surrogates, so a name a listing gave names the same file when it
// is sent back.
#ifndef SKIFF_PYTHON_TEXTS_H
#define SKIFF_PYTHON_TEXTS_H

#include <string_view>

#include <pybind11/pybind11.h>

namespace skiffpy {

// `bytes` as str, decoded "surrogateescape"; the GIL must be held.
pybind11::str nameText(std::string_view bytes);

} // namespace skiffpy

#endif
