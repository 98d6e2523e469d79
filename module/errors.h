// SPDX-License-Identifier: MIT
// What the module says when a call fails: values named in messages, and
// memory errors that say which step ran out, for how many points and how
// many bytes. Every error that reaches Python is a ValueError, TypeError,
// MemoryError or KeyboardInterrupt (or pickle's own when loading).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "base/format.h"
#include "base/raw_array.h"


// The name of value's type.
std::string type_name(const pybind11::handle& value);

// repr(value), its middle left out when long (an int of 400 digits).
std::string value_text(const pybind11::handle& value);

// Memory ran out in one step of a call: what() names the step, the points
// and, when the failed block's size is known, its bytes.
class step_out_of_memory : public described_out_of_memory {
public:
    step_out_of_memory(const char* step, int32_t n, int32_t d, std::size_t bytes);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// step(), its std::bad_alloc said as step_out_of_memory. Errors that say
// more already (the pairs that did not fit) pass unchanged. Needs no lock.
template <typename Step>
auto described(const char* what, int32_t n, int32_t d, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const described_out_of_memory&) {
        throw;
    } catch (const allocation_failure& e) {
        throw step_out_of_memory(what, n, d, e.bytes);
    } catch (const std::bad_alloc&) {
        throw step_out_of_memory(what, n, d, 0);
    }
}

// Makes every std::bad_alloc a MemoryError carrying its what().
void register_memory_errors();
