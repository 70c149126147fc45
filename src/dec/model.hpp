// dec/model: the decoded value model and the reading state that the decoder and the
// tracer share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "options/options.hpp"
#include "utils/py.hpp"

namespace zorbel::dec {

/// A tree of decoded values, strictly owned and holding no Python object.
///
/// Values are nodes in preorder: a container node is followed by its children (a dict's as
/// key, value, key, value, ...), each child followed by its own subtree; a DateTimeIana node
/// is followed by its zone key as one String node. Texts and byte strings are copied into
/// one owned arena, so a tree never refers to the input, nothing is allocated per node, and
/// release is flat however deep the nesting.
class ParsedData {
  public:
    /// The fifteen alternatives, in declaration order.
    enum Kind : uint8_t {
        None,
        True,
        False,
        EmptyBytes,
        Bytes,
        Int,
        Float,
        String,
        DateTimeNaive,
        DateTimeOffset,
        DateTimeIana,
        List,
        Tuple,
        Set,
        Dict,
    };

    struct Node {
        union {
            int64_t integer;  // Int
            double number;    // Float; the timestamp of the three datetimes
            uint64_t count;   // List, Tuple, Set: children; Dict: pairs; String, Bytes: byte length
        };
        union {
            int64_t seconds;  // DateTimeOffset: UTC offset
            uint64_t at;      // String, Bytes: position of the payload in the arena
        };
        Kind kind;
        bool ascii;          // String: no byte above 0x7F (converts without decoding)
        uint8_t cache_slot;  // String: its index in the string cache, or kNoSlot
    };

    /// No string cache entry (indexes stop at 254).
    static constexpr uint8_t kNoSlot = 255;

    /// A point to rewind to: everything pushed after it can be dropped.
    struct Mark {
        size_t nodes;
        size_t arena;
    };

    ParsedData() = default;
    ParsedData(const ParsedData&) = delete;
    ParsedData& operator=(const ParsedData&) = delete;
    ParsedData(ParsedData&&) noexcept = default;
    ParsedData& operator=(ParsedData&&) noexcept = default;

    size_t size() const noexcept { return nodes_.size(); }
    const Node& operator[](size_t i) const noexcept { return nodes_[i]; }
    Node& operator[](size_t i) noexcept { return nodes_[i]; }
    Kind kind(size_t i) const noexcept { return nodes_[i].kind; }

    /// The bytes of a String or Bytes node.
    std::string_view text(size_t i) const noexcept {
        return std::string_view(arena_.data() + nodes_[i].at, nodes_[i].count);
    }

    /// Appends a node of `kind` with an empty payload; returns its index.
    size_t push(Kind kind) {
        Node node;
        node.count = 0;
        node.at = 0;
        node.kind = kind;
        node.ascii = true;
        node.cache_slot = kNoSlot;
        nodes_.push_back(node);
        return nodes_.size() - 1;
    }
    size_t push_int(int64_t value) {
        const size_t i = push(Int);
        nodes_[i].integer = value;
        return i;
    }
    size_t push_float(double value) {
        const size_t i = push(Float);
        nodes_[i].number = value;
        return i;
    }
    /// Appends a String or Bytes node holding a copy of `n` bytes.
    size_t push_bytes(Kind kind, const void* bytes, size_t n, bool ascii) {
        const size_t i = push(kind);
        nodes_[i].count = n;
        nodes_[i].at = arena_.size();
        nodes_[i].ascii = ascii;
        arena_.insert(arena_.end(), static_cast<const char*>(bytes), static_cast<const char*>(bytes) + n);
        return i;
    }

    /// Marks String node `i` as the text of string cache entry `slot`.
    void bind_slot(size_t i, uint8_t slot) noexcept {
        nodes_[i].cache_slot = slot;
        slots_[slot] = i;
    }
    /// Appends a String node for cache entry `slot`. It shares the arena bytes of the node
    /// that filled the entry (a later reference costs no copy, however often it recurs);
    /// the entry's first node must still be in the tree.
    size_t push_cached_string(uint8_t slot) {
        Node node = nodes_[slots_[slot]];
        nodes_.push_back(node);
        return nodes_.size() - 1;
    }

    /// Room for `nodes` nodes without growing.
    void reserve(size_t nodes) { nodes_.reserve(nodes); }

    Mark mark() const noexcept { return Mark{nodes_.size(), arena_.size()}; }
    /// Drops every node and byte pushed since `mark`. Reads rewind only over a datetime's
    /// timestamp or offset (no text) or on the way to a failure, so a string cache entry's
    /// node is never dropped while reading goes on.
    void rewind(Mark mark) noexcept {
        nodes_.resize(mark.nodes);
        arena_.resize(mark.arena);
    }
    /// Drops everything.
    void clear() noexcept {
        nodes_.clear();
        arena_.clear();
    }

  private:
    std::vector<Node> nodes_;
    std::vector<char> arena_;
    size_t slots_[kNoSlot];  // node of each bound string cache entry
};

/// What a reader returns: the index of the value's node and the offset just past the value.
struct Read {
    size_t node;
    uint64_t next;
};

/// Everything a read needs: the input (never modified), the call's caches and depth limit,
/// the reading policy `P` (`Silent` for the decoder, the tracer's own for shadow) and the
/// tree the values are appended to.
template <class P>
struct Reader {
    const uint8_t* data;
    uint64_t length;
    DecodeOptions& options;
    P& policy;
    ParsedData& tree;
};

}  // namespace zorbel::dec
