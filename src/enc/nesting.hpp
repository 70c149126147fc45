// enc/nesting: a container's writer entered as one nesting level.
#pragma once

#include "enc/encode.hpp"

namespace zorbel::enc {

// The levels between two counted ones must use less stack than the margin the interpreter
// keeps below its limit (16 KiB on 64 bits). A level takes a few hundred bytes; in a build
// with the address sanitizer it takes about 3 KiB, and every level is counted there, as it is
// where the interpreter counts calls instead of measuring the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(ZORBEL_RECURSION_CHECK_COUNTS_CALLS)
inline constexpr uint32_t kLevelsPerCount = 1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr uint32_t kLevelsPerCount = 1;
#else
inline constexpr uint32_t kLevelsPerCount = 8;
#endif
#else
inline constexpr uint32_t kLevelsPerCount = 8;
#endif

using ContainerWriter = Status (*)(PyObject* container, uint32_t depth, ByteSink& sink, Options& options,
                                   const PyTypesCmp& types);

/// A container's writer run as a level counted against the interpreter's limit of the native
/// stack, so that a very deep object fails with RecursionError instead of exhausting it.
template <ContainerWriter writer>
[[gnu::noinline]] Status counted(PyObject* container, uint32_t level, ByteSink& sink, Options& options,
                                 const PyTypesCmp& types) {
    const RecursionGuard guard(" while packing");
    if (!guard.entered()) return fail_fetched();
    return writer(container, level, sink, options, types);
}

/// One nesting level of a container, whose elements are at `level`: every `kLevelsPerCount`th
/// is counted. The others go straight to the writer, so a level costs one frame of the
/// writer's and none of its caller's dispatch.
template <ContainerWriter writer>
[[gnu::always_inline]] inline Status nested(PyObject* container, uint32_t level, ByteSink& sink, Options& options,
                                            const PyTypesCmp& types) {
    if (level % kLevelsPerCount != 0) return writer(container, level, sink, options, types);
    return counted<writer>(container, level, sink, options, types);
}

}  // namespace zorbel::enc
