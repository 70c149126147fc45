// utils/compress: zlib-format compression and decompression of whole strings, and the
// byte-string Adler-32. The file Adler-32 lives with the other descriptor reads (file.cpp).
#include "utils/compress.hpp"

#include <pthread.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "utils/alloc.hpp"
#include "utils/memory.hpp"

namespace zorbel {
namespace {

// zlib counts in 32-bit units; longer inputs are fed in pieces of at most this size.
constexpr size_t kMaxPiece = UINT_MAX;

voidpf zlib_alloc(voidpf, uInt items, uInt size) { return mem::allocate_n(items, size); }
void zlib_free(voidpf, voidpf address) { mem::release(address); }

void use_module_allocator(z_stream& stream) {
    stream.zalloc = &zlib_alloc;
    stream.zfree = &zlib_free;
    stream.opaque = nullptr;
}

std::string with_detail(const char* prefix, const z_stream& stream) {
    std::string text = prefix;
    if (stream.msg) {
        text += ": ";
        text += stream.msg;
    }
    return text;
}

/// Resizes `out` to `size`, turning a refused allocation into MemoryError. New room is left as
/// it comes: only the bytes written into it are ever read.
Status resize(std::string& out, size_t size) {
    try {
        out.resize_and_overwrite(size, [](char*, size_t n) { return n; });
    } catch (const std::bad_alloc&) {
        return fail_no_memory();
    } catch (const std::length_error&) {
        return fail_no_memory();
    }
    return {};
}

/// Makes room after the `used` bytes of `out` for more output, doubling, but never past the
/// largest string Python can build nor past what the machine could hold: a small payload
/// can inflate without bound, and every byte of room is filled as it grows.
Status grow_output(std::string& out, size_t used) {
    const uint64_t wanted = std::max<uint64_t>(uint64_t{used} * 2, 256);
    // The machine's figures cost a system call: asked only once the room gets large, as no
    // machine that runs Python has less than this much memory and swap.
    constexpr uint64_t kSurelyAvailable = uint64_t{16} << 20;
    uint64_t largest = static_cast<uint64_t>(PY_SSIZE_T_MAX);
    if (wanted > kSurelyAvailable) largest = std::min(largest, memory_capacity());
    if (used >= largest) return fail_no_memory();
    return resize(out, static_cast<size_t>(std::min(wanted, largest)));
}

/// Moves the input window to the next piece of at most kMaxPiece bytes.
void refill(z_stream& stream, const uint8_t*& next, size_t& left) {
    if (stream.avail_in != 0 || left == 0) return;
    const size_t piece = std::min(left, kMaxPiece);
    stream.next_in = const_cast<Bytef*>(next);
    stream.avail_in = static_cast<uInt>(piece);
    next += piece;
    left -= piece;
}

/// Points the output window at the free room of `out` after `used` bytes.
void aim(z_stream& stream, std::string& out, size_t used) {
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream.avail_out = static_cast<uInt>(std::min(out.size() - used, kMaxPiece));
}

struct Inflater {
    z_stream stream{};
    bool open = false;
    ~Inflater() {
        if (open) inflateEnd(&stream);
    }
};

struct Deflater {
    z_stream stream{};
    bool open = false;
    ~Deflater() {
        if (open) deflateEnd(&stream);
    }
};

/// Makes the state behind `state` at its first use; a call that never needs it pays nothing.
template <class State, class Drop>
Status made_once(std::unique_ptr<State, Drop>& state) {
    if (state) return {};
    try {
        state.reset(new State());
    } catch (const std::bad_alloc&) {
        return fail_no_memory();
    }
    return {};
}

/// Makes the stream of `z` (a Deflater or an Inflater) at its first use, with `init`, and resets
/// it for each next one: the same bytes as a fresh stream, without making and clearing a new
/// state every time. Failures are worded after `words`.
template <class Z, class Init, class Reset>
Status ready(Z& z, Init&& init, Reset&& reset, const char* words) {
    if (!z.open) {
        use_module_allocator(z.stream);
        const int made = init(z.stream);
        if (made == Z_MEM_ERROR) return fail_no_memory();
        if (made != Z_OK) return fail(PyExc_OSError, with_detail(words, z.stream));
        z.open = true;
    } else if (reset(&z.stream) != Z_OK) {
        return fail(PyExc_OSError, with_detail(words, z.stream));
    }
    return {};
}

}  // namespace

struct Compressor::State {
    Deflater deflater;
    std::string out;
};

void Compressor::Drop::operator()(State* state) const noexcept { delete state; }

Result<std::string_view> Compressor::compress(std::string_view input) {
    ZORBEL_TRY(made_once(state_));
    z_stream& stream = state_->deflater.stream;
    ZORBEL_TRY(ready(
        state_->deflater, [](z_stream& z) { return deflateInit(&z, 6); }, deflateReset, "deflate compression error"));

    std::string& out = state_->out;
    // The bound covers the whole stream for inputs zlib can describe; bigger ones grow as needed.
    ZORBEL_TRY(resize(
        out, input.size() <= kMaxPiece ? deflateBound(&stream, static_cast<uLong>(input.size())) : input.size() / 2));
    size_t used = 0;
    const auto* next = reinterpret_cast<const uint8_t*>(input.data());
    size_t left = input.size();
    for (;;) {
        refill(stream, next, left);
        if (used == out.size()) ZORBEL_TRY(grow_output(out, used));
        aim(stream, out, used);
        const uInt room = stream.avail_out;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        const int ret = deflate(&stream, flush);
        used += room - stream.avail_out;
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK && ret != Z_BUF_ERROR)
            return fail(PyExc_OSError, with_detail("deflate compression error", stream));
    }
    return std::string_view(out.data(), used);
}

namespace {

// Enough to keep pace with one writer: compression takes about twice the time of the rest.
constexpr size_t kMaxWorkers = 3;

/// The cores this process may run on, less the writer's own.
size_t spare_cores() noexcept {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 0;
    const int count = CPU_COUNT(&cores);
    return count > 1 ? static_cast<size_t>(count - 1) : 0;
}

}  // namespace

/// The workers and the jobs they share with the writer's thread.
struct CompressionJobs::Pool {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> jobs;  // appended under the lock; elements never move
    size_t next = 0;       // the first job no one has taken, under the lock
    bool closing = false;  // under the lock
    std::vector<std::thread> workers;
    Compressor writer;  // the writer's thread's, taken over at the start, for the jobs left at the end

    /// Starts up to `count` workers; false when none could start.
    bool start(size_t count) noexcept {
        // The workers take no signal: the interpreter's handlers belong to its own threads.
        sigset_t all, before;
        sigfillset(&all);
        if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) return false;
        try {
            workers.reserve(count);
            for (size_t i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
        } catch (...) {
            // A thread that cannot start leaves the work to the others, and to the writer's
            // thread at the end.
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return !workers.empty();
    }

    /// The next job no one has taken, or null when there is none (now, for the writer's
    /// thread; for good, for a worker, which waits for one until the pool closes).
    Job* take(bool wait) {
        std::unique_lock<std::mutex> hold(lock);
        if (wait) wake.wait(hold, [this] { return next < jobs.size() || closing; });
        return next < jobs.size() ? &jobs[next++] : nullptr;
    }

    void work() noexcept {
        Compressor compressor;
        while (Job* job = take(true)) compress(compressor, *job);
    }

    static void compress(Compressor& compressor, Job& job) noexcept {
        try {
            Result<std::string_view> packed = compressor.compress(job.text);
            if (packed)
                job.packed.assign(packed->data(), packed->size());
            else
                job.failure.emplace(std::move(packed).error());
        } catch (...) {
            job.failure.emplace(std::move(fail_no_memory()).error());
        }
    }

    /// Lets the workers end once no job is left to take (a closing pool takes none), and
    /// waits for them.
    void stop(bool leave_the_rest) noexcept {
        {
            std::lock_guard<std::mutex> hold(lock);
            closing = true;
            if (leave_the_rest) next = jobs.size();
        }
        wake.notify_all();
        for (std::thread& worker : workers) worker.join();
        workers.clear();
    }
};

void CompressionJobs::Drop::operator()(Pool* pool) const noexcept {
    pool->stop(true);
    delete pool;
}

bool CompressionJobs::running(Compressor& writer) noexcept {
    if (!tried_) {
        tried_ = true;
        const size_t count = std::min(spare_cores(), kMaxWorkers);
        if (count == 0) return false;
        try {
            pool_.reset(new Pool());
        } catch (...) {
            return false;
        }
        if (!pool_->start(count)) {
            pool_.reset();
            return false;
        }
        pool_->writer = std::move(writer);
    }
    return pool_ != nullptr;
}

Status CompressionJobs::add(PyObject* owner, std::string_view text, size_t at) {
    try {
        std::lock_guard<std::mutex> hold(pool_->lock);
        pool_->jobs.push_back(Job{at, PyRef::borrow(owner), text, {}, {}});
    } catch (...) {
        return fail_no_memory();
    }
    pool_->wake.notify_one();
    return {};
}

Status CompressionJobs::finish() {
    // This thread helps with what is left, then the workers end as the queue runs dry.
    while (Job* job = pool_->take(false)) Pool::compress(pool_->writer, *job);
    pool_->stop(false);
    for (Job& job : pool_->jobs)
        if (job.failure) return std::unexpected(std::move(*job.failure));
    return {};
}

size_t CompressionJobs::count() const noexcept { return pool_ ? pool_->jobs.size() : 0; }

const CompressionJobs::Job& CompressionJobs::job(size_t i) const noexcept { return pool_->jobs[i]; }

struct Decompressor::State {
    Inflater inflater;
    std::string out;
};

void Decompressor::Drop::operator()(State* state) const noexcept { delete state; }

void Decompressor::trim() noexcept {
    // Up to this much room is kept from text to text; a longer text's goes back at once.
    constexpr size_t kKeptRoom = size_t{1} << 20;
    if (state_ && state_->out.capacity() > kKeptRoom) std::string().swap(state_->out);
}

Result<std::string_view> Decompressor::decompress(std::string_view payload) {
    ZORBEL_TRY(made_once(state_));
    z_stream& stream = state_->inflater.stream;
    ZORBEL_TRY(ready(
        state_->inflater, [](z_stream& z) { return inflateInit(&z); }, inflateReset, "deflate decompression error"));

    std::string& out = state_->out;
    // Room for a typical text at once (four times the payload, at most 1 MiB), rather than
    // growing from nothing by doubling; the room grows from there as needed.
    constexpr size_t kFirstRoomLimit = size_t{1} << 20;
    const size_t first_room = std::clamp<size_t>(
        payload.size() < kFirstRoomLimit / 4 ? payload.size() * 4 : kFirstRoomLimit, 256, kFirstRoomLimit);
    if (out.size() < first_room) ZORBEL_TRY(resize(out, first_room));
    size_t used = 0;
    const auto* next = reinterpret_cast<const uint8_t*>(payload.data());
    size_t left = payload.size();

    // Feed the whole payload.
    for (;;) {
        refill(stream, next, left);
        if (stream.avail_in == 0) break;
        if (used == out.size()) ZORBEL_TRY(grow_output(out, used));
        aim(stream, out, used);
        const uInt room = stream.avail_out;
        const int ret = inflate(&stream, Z_NO_FLUSH);
        used += room - stream.avail_out;
        if (ret == Z_STREAM_END) {
            // Whatever follows the end marker can never be consumed.
            if (stream.avail_in != 0 || left != 0) return fail(PyExc_OSError, "failed to write whole buffer");
            return std::string_view(out.data(), used);
        }
        if (ret == Z_MEM_ERROR) return fail_no_memory();
        if (ret != Z_OK && ret != Z_BUF_ERROR) return fail(PyExc_OSError, "corrupt deflate stream");
    }

    // Finish: drain what is still held back. A stream whose input runs out before its end
    // marker was cut or damaged: what it inflated to so far would read as a shortened text.
    if (payload.empty()) return std::string_view();
    for (;;) {
        if (used == out.size()) ZORBEL_TRY(grow_output(out, used));
        aim(stream, out, used);
        const uInt room = stream.avail_out;
        const int ret = inflate(&stream, Z_FINISH);
        used += room - stream.avail_out;
        if (ret == Z_STREAM_END) break;
        if (ret == Z_MEM_ERROR) return fail_no_memory();
        if (ret == Z_BUF_ERROR && stream.avail_out != 0)  // out of input, with room to spare
            return fail(PyExc_OSError, "deflate decompression error: stream ended before its end marker");
        if (ret != Z_OK && ret != Z_BUF_ERROR)
            return fail(PyExc_OSError, with_detail("deflate decompression error", stream));
    }
    return std::string_view(out.data(), used);
}

uint32_t adler_bytes(std::span<const uint8_t> bytes) noexcept {
    return static_cast<uint32_t>(adler32_z(adler32_z(0, nullptr, 0), bytes.data(), bytes.size()));
}

}  // namespace zorbel
