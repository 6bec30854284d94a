#include "run/read_ahead.h"

#include <algorithm>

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
    // A bill of one chunk has nothing to read ahead. With no thread to be had,
    // each chunk is read when it is asked for.
    if (chunkSize_ >= readAheadFrom && billLength_ > chunkSize_) (void)worker_.Start();
    StartRead(0);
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
    read_ = worker_.Post([this, start, into = buffer.bytes.get(), length] {
        Read read;
        read.got = ReadBill(bill_, start, into, static_cast<std::int64_t>(length), read.error);
        return read;
    });
}

bool ReadAhead::Next(Chunk& chunk) {
    if (nextStart_ >= billLength_) return false;
    chunk.start = nextStart_;
    chunk.length = ChunkLength(nextStart_);
    Read read = read_.get();
    chunk.got = read.got;
    chunk.error = std::move(read.error);
    chunk.bytes = buffers_[current_].bytes.get();
    current_ = 1 - current_;
    StartRead(chunk.start + chunk.length);
    return true;
}

std::int64_t ReadAhead::ReadAgain(std::int64_t offset, char* into, std::int64_t count, std::string& error) {
    // The bill is read by one thread at a time; the read under way is taken by Next.
    if (read_.valid()) read_.wait();
    return ReadBill(bill_, offset, into, count, error);
}

}  // namespace larvesta
