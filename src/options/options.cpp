// options: the writer's cache operations.
#include "options/options.hpp"

#include "utils/py.hpp"

namespace zorbel {

Options::~Options() {
    for (uint8_t i = 0; i < string_count; ++i) Py_DECREF(held_[i]);
}

}  // namespace zorbel
