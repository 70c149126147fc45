// options: the writer's cache operations.
#include "options/options.hpp"

#include <cstring>

#include "utils/py.hpp"

namespace zorbel {

Options::~Options() {
    for (uint8_t i = 0; i < string_count; ++i) Py_DECREF(held_[i]);
}

int Options::probe_string(PyObject* str, std::string_view bytes, uint64_t hash) {
    const uint8_t before = string_count;
    const int index = strings_.find_or_put(
        hash, HeldText{bytes.data(), bytes.size()},
        [&](const HeldText& held) {
            return held.data == bytes.data() ||
                   (held.length == bytes.size() && std::memcmp(held.data, bytes.data(), bytes.size()) == 0);
        },
        string_count);
    if (string_count != before) held_[before] = Py_NewRef(str);
    return index;
}

}  // namespace zorbel
