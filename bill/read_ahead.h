// The bill read one chunk ahead.
//
// While the scanner works on one chunk, a thread of its own reads the next
// one into a second buffer, so the copying of the bill out of the kernel
// overlaps the cutting of tables. Chunks below a size the caller gives, and a
// bill of one chunk, are read in place.
//
// A stop ends the reading: the read under way is still awaited, so its
// buffer is never left to a thread, but no further read is started.
#pragma once

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <stop_token>
#include <string>

#include "core/file_system.h"
#include "core/worker.h"

namespace larvesta {

class ReadAhead {
  public:
    // Reads on a thread when `chunkSize` is at least `readAheadFrom`; starts
    // no read once `stop` is asked for.
    ReadAhead(InputFile& bill, std::int64_t billLength, std::int64_t chunkSize, std::int64_t readAheadFrom,
              std::stop_token stop = {});
    // Waits for a read still running, then ends the thread.
    ~ReadAhead() = default;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    struct Chunk {
        char* bytes = nullptr;    // the chunk
        std::int64_t start = 0;   // where the chunk begins in the bill
        std::int64_t length = 0;  // the chunk's length; `bytes` holds this many
        // Bytes of the chunk read, fewer at a short read; or the system's
        // reason why the read failed.
        Result<std::int64_t> got = std::int64_t{0};
    };

    // The next chunk; false once the bill is exhausted, or once a stop was
    // asked for before its read was started. The bytes stay valid until the
    // next call.
    bool Next(Chunk& chunk);

    // Reads `count` bytes of the bill from `offset` again into `into`, on the
    // caller's thread once the read under way is done; gives what
    // InputFile::ReadAt gives.
    [[nodiscard]] Result<std::int64_t> ReadAgain(std::int64_t offset, char* into, std::int64_t count);

  private:
    struct Buffer {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
    };

    // Bytes of the chunk that begins at `start`: the chunk size, less at the bill's end.
    [[nodiscard]] std::int64_t ChunkLength(std::int64_t start) const {
        return std::min(chunkSize_, billLength_ - start);
    }

    void StartRead(std::int64_t start);

    InputFile& bill_;
    const std::int64_t billLength_;
    const std::int64_t chunkSize_;
    const std::stop_token stop_;
    Buffer buffers_[2];
    int current_ = 0;                         // the buffer the read under way fills
    std::int64_t nextStart_ = 0;              // where the read under way begins; the bill's length when none is
    std::future<Result<std::int64_t>> read_;  // the read under way
    Worker worker_;  // last, so it ends before what its reads use; without a thread, reads are in place
};

}  // namespace larvesta
