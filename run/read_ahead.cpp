#include "run/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace larvesta {

namespace {

// A read of the bill as a chunk records it: bytes read, or -1 with the reason.
std::int64_t ReadBill(InputFile& bill, std::int64_t offset, char* into, std::int64_t count, std::string& error) {
    const Result<std::int64_t> got = bill.ReadAt(offset, into, count);
    error = got.Reason();
    return got ? got.Value() : -1;
}

}  // namespace

ReadAhead::ReadAhead(InputFile& bill, std::int64_t billLength, std::int64_t chunkSize, std::int64_t readAheadFrom)
    : bill_(bill), billLength_(billLength), chunkSize_(std::max<std::int64_t>(chunkSize, 1)) {
    // A bill of one chunk has nothing to read ahead.
    if (chunkSize_ >= readAheadFrom && billLength_ > chunkSize_) {
        try {
            thread_ = std::thread([this] { Work(); });
        } catch (const std::system_error&) {
            // No thread to be had: each chunk is read when it is asked for.
        }
    }
    StartRead(0);
}

ReadAhead::~ReadAhead() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ReadAhead::StartRead(std::int64_t start) {
    nextStart_ = start;
    if (start >= billLength_) return;
    const auto length = static_cast<std::size_t>(ChunkLength(start));
    Buffer& buffer = buffers_[current_];
    if (length > buffer.capacity) {
        buffer.capacity = length;
        buffer.bytes = std::make_unique_for_overwrite<char[]>(buffer.capacity);
    }
    char* into = buffer.bytes.get();
    if (!thread_.joinable()) {
        error_.clear();
        got_ = ReadBill(bill_, start, into, static_cast<std::int64_t>(length), error_);
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        start_ = start;
        into_ = into;
        count_ = static_cast<std::int64_t>(length);
        requested_ = true;
    }
    changed_.notify_all();
}

bool ReadAhead::Next(Chunk& chunk) {
    if (nextStart_ >= billLength_) return false;
    chunk.start = nextStart_;
    chunk.length = ChunkLength(nextStart_);
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !requested_; });
        chunk.got = got_;
        chunk.error = std::move(error_);
        error_.clear();
    }
    chunk.bytes = buffers_[current_].bytes.get();
    current_ = 1 - current_;
    StartRead(chunk.start + chunk.length);
    return true;
}

std::int64_t ReadAhead::ReadAgain(std::int64_t offset, char* into, std::int64_t count, std::string& error) {
    if (thread_.joinable()) {
        // The bill is read by one thread at a time; the next read starts from Next.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !requested_; });
    }
    return ReadBill(bill_, offset, into, count, error);
}

void ReadAhead::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || requested_; });
        if (!requested_) return;
        char* into = into_;
        const std::int64_t count = count_;
        const std::int64_t start = start_;
        lock.unlock();
        std::string error;
        const std::int64_t got = ReadBill(bill_, start, into, count, error);
        lock.lock();
        got_ = got;
        error_ = std::move(error);
        requested_ = false;
        changed_.notify_all();
    }
}

}  // namespace larvesta
