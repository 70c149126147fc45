// shadow/explain: placeholder entry points until the tracer is in place.
#include "shadow/explain.hpp"

namespace zorbel::shadow {

Result<PyRef> explains(std::span<const uint8_t>, uint64_t, int32_t) {
    return fail(PyExc_NotImplementedError, "explains is not available yet");
}

Status explain(int32_t, PyObject*, uint64_t, int32_t) {
    return fail(PyExc_NotImplementedError, "explain is not available yet");
}

}  // namespace zorbel::shadow
