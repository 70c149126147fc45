// dec/model: the decoded value model and the reading state that the decoder and the
// tracer share.
#pragma once

#include <sys/mman.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "options/options.hpp"
#include "utils/alloc.hpp"
#include "utils/py.hpp"

namespace zorbel::dec {

/// A tree of decoded values, strictly owned and holding no Python object.
///
/// Values are nodes in preorder: a container node is followed by its children (a dict's as
/// key, value, key, value, ...), each child followed by its own subtree; a DateTimeIana node
/// is followed by its zone key as one String node. Texts and byte strings are read in place
/// from the input, which must outlive the tree; only decompressed texts are copied, into one
/// owned arena. Nothing is allocated per node, and release is flat however deep the nesting.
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

    /// A string cache index. An enum rather than a plain byte: stores of a byte type may
    /// alias anything, which would make every node written reload the reader's state.
    enum Slot : uint8_t {
        kNoSlot = 255,  // no cache entry (indexes stop at 254)
    };

    /// Sixteen bytes, so that the tree of a large stream stays compact in the cache.
    struct Node {
        union {
            int64_t integer;  // Int
            double number;    // Float; the timestamp of the three datetimes
            uint64_t count;   // List, Tuple, Set: children; Dict: pairs
            uint64_t at;      // String, Bytes: position of the payload in the input, or its address in the arena
        };
        union {
            uint32_t length;  // String, Bytes: byte length, or kLongText (the length precedes the payload)
            int32_t seconds;  // DateTimeOffset: UTC offset, narrowed to 32 bits as its conversion takes it
        };
        Kind kind;
        bool ascii;       // String: no byte above 0x7F (converts without decoding)
        bool in_input;    // String, Bytes: `at` is a position in the input, not an address in the arena
        Slot cache_slot;  // Int, Float, String: its entry in its kind's cache, or kNoSlot
    };
    static_assert(sizeof(Node) == 16);

    /// A payload at least this long keeps its 64-bit length in the 8 arena bytes before it.
    static constexpr uint32_t kLongText = UINT32_MAX;

    /// A point to rewind to: everything pushed after it can be dropped.
    struct Mark {
        size_t nodes;
        size_t arena;
    };

    /// `input` is the data being read: payloads that need no decoding are read in place
    /// from it, so it must outlive the tree.
    explicit ParsedData(const uint8_t* input) noexcept : input_(reinterpret_cast<const char*>(input)) {}
    ~ParsedData() {
        if (nodes_ != inline_) mem::release(nodes_);
    }
    ParsedData(const ParsedData&) = delete;
    ParsedData& operator=(const ParsedData&) = delete;

    const Node& operator[](size_t i) const noexcept { return nodes_[i]; }
    Node& operator[](size_t i) noexcept { return nodes_[i]; }
    Kind kind(size_t i) const noexcept { return nodes_[i].kind; }

    /// The bytes of a String or Bytes node.
    std::string_view text(size_t i) const noexcept {
        const Node& node = nodes_[i];
        const char* payload = node.in_input ? input_ + node.at : reinterpret_cast<const char*>(node.at);
        if (node.length != kLongText) [[likely]]
            return std::string_view(payload, node.length);
        uint64_t n;
        std::memcpy(&n, payload - sizeof n, sizeof n);
        return std::string_view(payload, n);
    }

    /// The byte length of a String or Bytes node, without finding its bytes.
    size_t text_size(size_t i) const noexcept {
        const uint32_t length = nodes_[i].length;
        return length != kLongText ? length : text(i).size();
    }

    /// Appends a node of `kind` with an empty payload; returns its index.
    [[gnu::always_inline]] size_t push(Kind kind) { return append(blank(kind)); }
    /// An Int or Float node; `slot` is its cache entry (read from it, or filled by it), so
    /// that all its occurrences can share one Python object. The entries are those of the
    /// reader's caches: every slot named is below their sizes.
    [[gnu::always_inline]] size_t push_int(int64_t value, int slot = kNoSlot) {
        Node node = blank(Int);
        node.integer = value;
        node.cache_slot = static_cast<Slot>(slot);
        return append(node);
    }
    [[gnu::always_inline]] size_t push_float(double value, int slot = kNoSlot) {
        Node node = blank(Float);
        node.number = value;
        node.cache_slot = static_cast<Slot>(slot);
        return append(node);
    }
    /// Appends a String or Bytes node for the `n` input bytes at `at`, read in place.
    size_t push_input(Kind kind, uint64_t at, size_t n, bool ascii) {
        if (n >= kLongText) [[unlikely]]  // the length would not fit the node
            return push_bytes(kind, input_ + at, n, ascii);
        Node node = blank(kind);
        node.at = at;
        node.length = static_cast<uint32_t>(n);
        node.ascii = ascii;
        node.in_input = true;
        return append(node);
    }
    /// Appends a String or Bytes node holding a copy of `n` bytes.
    size_t push_bytes(Kind kind, const void* bytes, size_t n, bool ascii) {
        const bool wide = n >= kLongText;
        char* room = arena_.take(n + (wide ? sizeof(uint64_t) : 0));
        if (wide) [[unlikely]] {
            const uint64_t length = n;
            std::memcpy(room, &length, sizeof length);
            room += sizeof length;
        }
        if (n) std::memcpy(room, bytes, n);
        const size_t i = push(kind);
        nodes_[i].length = wide ? kLongText : static_cast<uint32_t>(n);
        nodes_[i].at = reinterpret_cast<uintptr_t>(room);
        nodes_[i].ascii = ascii;
        return i;
    }

    /// Marks String node `i` as the text of string cache entry `slot`. Every entry of the
    /// reader's string cache is bound as it is filled.
    void bind_slot(size_t i, uint8_t slot) noexcept {
        nodes_[i].cache_slot = static_cast<Slot>(slot);
        slots_[slot] = i;
    }
    /// The text of string cache entry `slot`.
    std::string_view cached_text(uint8_t slot) const noexcept { return text(slots_[slot]); }
    /// Appends a String node for cache entry `slot`. It shares the arena bytes of the node
    /// that filled the entry (a later reference costs no copy, however often it recurs);
    /// the entry's first node must still be in the tree.
    size_t push_cached_string(uint8_t slot) {
        return append(Node(nodes_[slots_[slot]]));  // a copy: growing may move the original
    }

    /// Room for `nodes` nodes without growing, if that much memory can be had; growing
    /// stays the fallback. Pages of the room that no node is written to cost no memory.
    void reserve(size_t nodes) noexcept {
        if (nodes > capacity_) (void)try_resize_nodes(nodes);
    }

    /// Hands the memory of the nodes before `node` back to the system, in steps of whole pages
    /// of at least 256 KiB. Conversion reads the nodes strictly in order and never one behind
    /// its cursor, so as it moves on the tree of a large value shrinks while the objects it
    /// describes grow, and the two never stand in memory in full at once. The released nodes
    /// read as zeros afterwards; the room itself stays the tree's until it is destroyed.
    void release_before(size_t node) noexcept {
        if (nodes_ != inline_) release_pages(reinterpret_cast<uintptr_t>(nodes_), nodes_ + node, released_);
    }

    /// The node count.
    size_t size() const noexcept { return size_; }

    /// Lets conversion hand back the pages of the input it has passed (`release_input_before`):
    /// for an input the call owns, never for a caller's buffer.
    void own_input() noexcept { input_owned_ = true; }
    /// Hands the input before `offset` back to the system, in steps of whole pages of at least
    /// 256 KiB, when the input is the call's own; for conversion, which reads no payload behind
    /// its cursor again.
    void release_input_before(uint64_t offset) noexcept {
        if (input_owned_) release_pages(reinterpret_cast<uintptr_t>(input_), input_ + offset, released_input_);
    }
    /// Hands back the copied payloads held in blocks wholly before `address`, the payload of a
    /// String or Bytes node not read in place; for conversion, which reads none behind it.
    void release_copies_before(uintptr_t address) noexcept {
        arena_.release_before(reinterpret_cast<const char*>(address));
    }

    Mark mark() const noexcept { return Mark{size_, arena_.size()}; }
    /// Drops every node and byte pushed since `mark`. Reads rewind only over a datetime's
    /// timestamp or offset (no text) or on the way to a failure, so a string cache entry's
    /// node is never dropped while reading goes on.
    void rewind(Mark mark) noexcept {
        size_ = mark.nodes;
        arena_.shrink_to(mark.arena);
    }

  private:
    /// Copied payloads, in blocks that never move: a growing arena copies nothing and leaves
    /// no outgrown block behind, and a node can hold its payload's address.
    class Arena {
      public:
        Arena() noexcept = default;
        ~Arena() {
            for (const Block& block : blocks_) mem::release(block.data);
        }
        Arena(const Arena&) = delete;
        Arena& operator=(const Arena&) = delete;

        /// `n` bytes of room that stay where they are.
        char* take(size_t n) {
            if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < n) add_block(n);
            Block& block = blocks_.back();
            char* room = block.data + block.used;
            block.used += n;
            taken_ += n;
            return room;
        }
        /// Bytes taken so far.
        size_t size() const noexcept { return taken_; }
        /// Hands back the pages of the blocks before the one holding `address`.
        void release_before(const char* address) noexcept {
            for (size_t k = released_blocks_; k < blocks_.size(); ++k) {
                const Block& block = blocks_[k];
                if (address < block.data || address >= block.data + block.capacity) continue;
                for (; released_blocks_ < k; ++released_blocks_) {
                    const Block& done = blocks_[released_blocks_];
                    uintptr_t from = 0;
                    release_pages(reinterpret_cast<uintptr_t>(done.data), done.data + done.capacity, from, 0);
                }
                return;
            }
        }
        /// Gives back every byte taken after the first `size`.
        void shrink_to(size_t size) noexcept {
            while (!blocks_.empty() && taken_ - blocks_.back().used >= size) {
                taken_ -= blocks_.back().used;
                mem::release(blocks_.back().data);
                blocks_.pop_back();
            }
            if (!blocks_.empty()) {
                blocks_.back().used -= taken_ - size;
                taken_ = size;
            }
        }

      private:
        struct Block {
            char* data;
            size_t used;
            size_t capacity;
        };
        // A small first block for the few texts of a small value, then one size for every
        // block but a longer text's own: blocks that grow step by step through the sizes in
        // between leave the allocator holding several times what they carry.
        static constexpr size_t kFirstBlock = 4096;
        static constexpr size_t kBlock = size_t{1} << 20;

        void add_block(size_t n) {
            const size_t capacity = std::max(n, blocks_.empty() ? kFirstBlock : kBlock);
            blocks_.reserve(blocks_.size() + 1);
            void* data = mem::allocate(capacity);
            if (!data) throw std::bad_alloc();
            blocks_.push_back(Block{static_cast<char*>(data), 0, capacity});
        }

        std::vector<Block> blocks_;
        size_t taken_ = 0;
        size_t released_blocks_ = 0;  // blocks whose pages went back to the system
    };

    // Small steps leave little unreleased behind the cursor when the objects reach their peak;
    // each costs one system call, and only trees of a million nodes or more take them.
    static constexpr uintptr_t kReleaseStep = uintptr_t{1} << 18;

    /// Releases the whole pages from `released` (at first the start of the block at `start`)
    /// up to `end`, once there are at least `step` bytes of them.
    static void release_pages(uintptr_t start, const void* end, uintptr_t& released,
                              uintptr_t step = kReleaseStep) noexcept {
        constexpr uintptr_t kPage = 4096;
        if (released < start) released = (start + kPage - 1) & ~(kPage - 1);
        const uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(kPage - 1);
        if (last <= released || last < released + step) return;
        // Advice, not a requirement: where the system refuses it, the memory simply stays.
        (void)madvise(reinterpret_cast<void*>(released), last - released, MADV_DONTNEED);
        released = last;
    }

    /// A node of `kind` with an empty payload, made whole so that it is stored in one go.
    static constexpr Node blank(Kind kind) noexcept {
        Node node{};
        node.count = 0;
        node.length = 0;
        node.kind = kind;
        node.ascii = true;
        node.cache_slot = kNoSlot;
        node.in_input = false;
        return node;
    }
    [[gnu::always_inline]] size_t append(const Node& node) {
        if (size_ == capacity_) [[unlikely]]
            grow();
        nodes_[size_] = node;
        return size_++;
    }
    [[gnu::noinline]] void grow() { resize_nodes(capacity_ < 64 ? 64 : capacity_ * 2); }
    void resize_nodes(size_t capacity) {
        if (!try_resize_nodes(capacity)) throw std::bad_alloc();
    }
    bool try_resize_nodes(size_t capacity) noexcept {
        const bool inline_nodes = nodes_ == inline_;
        void* moved = mem::reallocate_n(inline_nodes ? nullptr : nodes_, capacity, sizeof(Node));
        if (!moved) return false;
        if (inline_nodes) std::memcpy(moved, inline_, size_ * sizeof(Node));
        nodes_ = static_cast<Node*>(moved);
        capacity_ = capacity;
        return true;
    }

    // A small value's nodes fit inside the tree itself, so reading it allocates nothing.
    static constexpr size_t kInlineNodes = 64;
    Node inline_[kInlineNodes];
    const char* input_;
    Node* nodes_ = inline_;  // capacity_ nodes, size_ of them in use
    size_t size_ = 0;
    size_t capacity_ = kInlineNodes;
    uintptr_t released_ = 0;        // the nodes' memory below this address went back to the system
    uintptr_t released_input_ = 0;  // the same for the input, when the call owns it
    bool input_owned_ = false;
    Arena arena_;
    size_t slots_[kNoSlot];  // node of each bound string cache entry
};

static_assert(DecodeOptions::kNotCached == ParsedData::kNoSlot);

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
