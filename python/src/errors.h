// skiff::error as a Python exception: the package's skiff._errors builds the exception of the
// right class (skiff.Error or one of its subclasses) from the failure's kind, detail and text.
#ifndef SKIFF_PYTHON_ERRORS_H
#define SKIFF_PYTHON_ERRORS_H

#include <pybind11/pybind11.h>

namespace skiffpy {

// Registers the translation of skiff::error for every call of the module.
void registerErrorTranslation();

} // namespace skiffpy

#endif
