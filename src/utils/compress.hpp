// utils/compress: zlib-format compression of whole strings, and the byte-string Adler-32.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/py.hpp"

namespace zorbel {

/// A zlib compressor (level 6) for many strings in one call: its state and output buffer
/// are made at the first string and reset for each next one, which gives the same bytes
/// as a fresh compressor without allocating and clearing a new state every time.
class Compressor {
  public:
    Compressor() noexcept = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    Compressor(Compressor&&) noexcept = default;
    Compressor& operator=(Compressor&&) noexcept = default;

    /// The complete zlib stream of `input`, valid until the next call. Fails with OSError.
    Result<std::string_view> compress(std::string_view input);

  private:
    struct State;
    // Out of line, where the state is complete; a call that compresses nothing never calls it.
    struct Drop {
        void operator()(State* state) const noexcept;
    };
    std::unique_ptr<State, Drop> state_;
};

/// The long strings of one call, compressed on the machine's other cores while the writer goes
/// on. The first texts are compressed where they come, until enough bytes have come to pay
/// for starting threads; the later ones become jobs, and their forms go into the stream, at
/// the places they were met, when it is joined. Each text is compressed alone from a reset
/// state, so a job's bytes are exactly what compressing it in place gives. A job holds a
/// reference to the str whose text it is: the text stays where it is, unchanged (a str never
/// changes), while workers read it, whatever Python code the writer runs meanwhile. Workers
/// touch nothing else of Python's, and every reference is taken and dropped on the writer's
/// thread, which holds the interpreter.
class CompressionJobs {
  public:
    /// Texts compressed in place before any job: about a millisecond of compression, worth
    /// a thread's start.
    static constexpr size_t kInPlaceBytes = size_t{64} << 10;

    struct Job {
        size_t at;              // the stream offset where the text's form goes
        PyRef owner;            // the str whose text it is
        std::string_view text;  // the str's UTF-8
        std::string packed;     // its zlib stream, once compressed
        std::optional<Error> failure;
    };

    /// Sets nothing up: a call without enough text to compress pays for nothing.
    CompressionJobs() noexcept = default;
    /// Stops the workers (a job under way is finished) and waits for them.
    ~CompressionJobs() = default;
    CompressionJobs(const CompressionJobs&) = delete;
    CompressionJobs& operator=(const CompressionJobs&) = delete;

    /// True when the next text to compress, of `n` bytes, is to become a job: once enough
    /// bytes have gone before it and workers are running (they start then, where the machine
    /// has cores to spare; where none can, every text stays in place). From then on every
    /// text is a job, so the workers' start takes over `writer`, the compressor the texts
    /// before used in place, for the jobs this thread compresses at the end.
    bool takes(size_t n, Compressor& writer) noexcept {
        const size_t before = seen_;
        seen_ += n;
        return before >= kInPlaceBytes && running(writer);
    }
    /// Queues `text`, the UTF-8 of `owner` (which is kept until the end), for the workers
    /// (only after `takes`); its form goes at stream offset `at`.
    Status add(PyObject* owner, std::string_view text, size_t at);
    /// True once workers have started: the stream is to be joined with the jobs' forms.
    bool any() const noexcept { return pool_ != nullptr; }
    /// Compresses the jobs no worker has taken on this thread, with the writer's compressor
    /// taken over at the start, and waits for the workers.
    /// Fails with the failure of the first job that failed, in stream order.
    Status finish();
    /// The jobs, in stream order: complete once `finish` has succeeded.
    size_t count() const noexcept;
    const Job& job(size_t i) const noexcept;

  private:
    struct Pool;
    struct Drop {
        void operator()(Pool* pool) const noexcept;
    };
    /// True once workers run; the first call tries to start them, and takes over `writer`
    /// when they do.
    bool running(Compressor& writer) noexcept;

    size_t seen_ = 0;  // bytes of the texts offered so far
    bool tried_ = false;
    std::unique_ptr<Pool, Drop> pool_;  // made when the workers start
};

/// A zlib decompressor for the many texts of one call: its state is made at the first text and
/// reset for each next one, which inflates exactly as a fresh one does without allocating and
/// clearing a new state (some 7 KiB) every time; the output's room is kept for the next text.
class Decompressor {
  public:
    Decompressor() noexcept = default;
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    /// Everything the zlib stream `payload` inflates to, valid until the next call or `trim`.
    /// Fails with OSError ("corrupt deflate stream", "failed to write whole buffer", "deflate
    /// decompression error...") or MemoryError (out of memory, or inflated data that would
    /// outgrow the machine's memory).
    Result<std::string_view> decompress(std::string_view payload);
    /// Gives back the output's room when a long text made it large: once the text is copied,
    /// the call does not hold it twice.
    void trim() noexcept;

  private:
    struct State;
    struct Drop {
        void operator()(State* state) const noexcept;
    };
    std::unique_ptr<State, Drop> state_;
};

/// Adler-32 of `bytes`, starting from 1.
uint32_t adler_bytes(std::span<const uint8_t> bytes) noexcept;

}  // namespace zorbel
