// dec/unpack: the unpack entry points behind `unpack` and `unpackf`.
#include "dec/unpack.hpp"

#include <string>

#include "dec/core.hpp"
#include "dec/to_python.hpp"
#include "utils/file.hpp"

namespace zorbel::dec {
namespace {

/// Inputs up to this many bytes are read without reserving room for their nodes.
constexpr uint64_t kShortInput = 1024;

/// `unpack`; `owned` when the input is the call's own, which conversion may then release as
/// it passes it. Inlined into both entry points, so that a short input pays for one call only.
[[gnu::always_inline]] inline Result<Unpacked> unpack_input(StateOf state, std::span<const uint8_t> data,
                                                            uint64_t offset, int32_t max_depth, bool owned) {
    DecodeOptions options(max_depth > 0 ? static_cast<uint32_t>(max_depth) : 0);
    ParsedData tree(data.data());
    if (owned) tree.own_input();
    // Every node takes at least one byte of input, so room for one node per byte never moves
    // the tree: no copy while reading, and no freed old block still resident while the objects
    // are made. Only the nodes written take memory; where the room cannot be had, the tree
    // grows as it goes. A short input starts in the tree's own nodes: most short values fit.
    if (offset < data.size() && data.size() - offset > kShortInput)
        tree.reserve(static_cast<size_t>(data.size() - offset));
    Silent policy;
    Reader<Silent> reader{data.data(), data.size(), options, policy, tree};

    // Stage one reads the whole value without creating a Python object.
    ZORBEL_TRY_ASSIGN(top, decode(reader, offset));
    const uint64_t length = data.size();
    if (top.next < length) {
        return fail_value("[UNPARSED] " + unparsed_text(top.next, length) + "\n");
    }
    // Stage two builds the objects.
    ZORBEL_TRY_ASSIGN(value, into_pyobject(tree, top.node, options, state));
    return Unpacked{std::move(value), top.next};
}

}  // namespace

Result<Unpacked> unpack(StateOf state, std::span<const uint8_t> data, uint64_t offset, int32_t max_depth) {
    return unpack_input(state, data, offset, max_depth, false);
}

Result<Unpacked> unpack_from_file(StateOf state, int32_t fd, uint64_t offset, int32_t max_depth) {
    // Positioned reads of the whole file: the descriptor's position never moves, and a file
    // shortened by another process meanwhile cannot fault the process as a mapping could.
    ZORBEL_TRY_ASSIGN(contents, read_whole_file(fd));
    return unpack_input(state, std::span<const uint8_t>(contents.data(), contents.size()), offset, max_depth, true);
}

}  // namespace zorbel::dec
