// SPDX-License-Identifier: MIT
#include "errors.h"

namespace py = pybind11;

// Reads __name__ of the value's type, so the text carries no module prefix.
std::string type_name(const py::handle& value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

// A repr of up to 40 characters is returned whole. A longer one keeps its first 16 and last 4
// characters plus its length: a 400-digit int gives 16 digits, "...", 4 digits and " (400
// characters)".
std::string value_text(const py::handle& value) {
    std::string text = py::repr(value);
    if (text.size() <= 40) return text;
    return text.substr(0, 16) + "..." + text.substr(text.size() - 4) + " (" + std::to_string(text.size()) +
           " characters)";
}

// bytes of 0 means the failed block's size is unknown, and the message then says only that an
// allocation failed.
step_out_of_memory::step_out_of_memory(const char* step, int32_t n, int32_t d, std::size_t bytes)
    : message_("out of memory " + std::string(step) + " of " + thousands(static_cast<std::size_t>(n)) +
               " points in " + std::to_string(d) + "-D: " +
               (bytes > 0 ? "a block of " + thousands(bytes) + " bytes could not be allocated"
                          : std::string("an allocation failed"))) {}

void register_memory_errors() {
    // pybind11's own translation drops what() for std::bad_alloc.
    py::register_exception_translator([](std::exception_ptr error) {
        // Exceptions other than std::bad_alloc escape this lambda and go on to the translators
        // registered before it.
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::bad_alloc& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        }
    });
}
