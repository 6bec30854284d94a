#include "bill/read_ahead.h"

#include <algorithm>
#include <utility>

namespace larvesta {

ReadAhead::ReadAhead(InputFile& bill, std::int64_t billLength, std::int64_t chunkSize, std::int64_t readAheadFrom,
                     std::stop_token stop)
    : bill_(bill), billLength_(billLength), chunkSize_(std::max<std::int64_t>(chunkSize, 1)), stop_(std::move(stop)) {
    // A bill of one chunk has nothing to read ahead. With no thread to be had,
    // each chunk is read when it is asked for.
    if (chunkSize_ >= readAheadFrom && billLength_ > chunkSize_) (void)worker_.Start();
    StartRead(0);
}

void ReadAhead::StartRead(std::int64_t start) {
    // After a stop nothing is read: Next then finds the bill exhausted.
    nextStart_ = stop_.stop_requested() ? billLength_ : start;
    if (nextStart_ >= billLength_) return;
    const auto length = static_cast<std::size_t>(ChunkLength(start));
    Buffer& buffer = buffers_[current_];
    if (length > buffer.capacity) {
        buffer.capacity = length;
        buffer.bytes = std::make_unique_for_overwrite<char[]>(buffer.capacity);
    }
    read_ = worker_.Post([this, start, into = buffer.bytes.get(), length] {
        return bill_.ReadAt(start, into, static_cast<std::int64_t>(length));
    });
}

bool ReadAhead::Next(Chunk& chunk) {
    if (nextStart_ >= billLength_) return false;
    chunk.start = nextStart_;
    chunk.length = ChunkLength(nextStart_);
    chunk.got = read_.get();
    chunk.bytes = buffers_[current_].bytes.get();
    current_ = 1 - current_;
    StartRead(chunk.start + chunk.length);
    return true;
}

Result<std::int64_t> ReadAhead::ReadAgain(std::int64_t offset, char* into, std::int64_t count) {
    // The bill is read by one thread at a time; the read under way is taken by Next.
    if (read_.valid()) read_.wait();
    return bill_.ReadAt(offset, into, count);
}

}  // namespace larvesta
