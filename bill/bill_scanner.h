// The bill scanner: finds every subscriber section of a bill and hands it to a
// sink, which decides what becomes of it.
//
// A section runs from its period marker to the next one (the last section to
// the bill's end), and everything it is given comes from inside it: its
// number, its calls heading and its call table. A section without a number, or
// whose calls heading has no closed table inside it, is handed on as such.
//
// The bill is read in chunks; a section is decided once its end (the next
// section's start) is read, so sections that straddle a chunk boundary are
// handled once. Until then its searches go on chunk by chunk where they
// stopped, and its table's complete rows are converted and handed on as they
// arrive, so memory stays near one chunk whatever the bill's or a section's
// size, and the work stays linear in the bill's size.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "bill/section_sink.h"
#include "core/file_system.h"
#include "core/front_end.h"

namespace larvesta {

// Bytes of the bill read at a time: five bytes less than 5 MiB.
inline constexpr std::int64_t kBillChunkSize = 5'242'875;

struct ScanOptions {
    std::int64_t chunkSize = kBillChunkSize;
    // Chunks of at least this many bytes are read ahead on a thread of their
    // own; below it, handing a read over costs more than the read, and chunks
    // are read in place. Tests lower it to run the thread at small chunk sizes.
    std::int64_t readAheadFrom = 64 << 10;
    // While a section is still being read, its table's converted rows go to
    // the writer once they reach this many bytes. Tests lower it to write
    // files in parts at small sizes.
    std::int64_t filePart = 1 << 20;
    // Bytes of a number kept while its end marker is not read yet; a longer
    // number is read from the bill again once its end is found. Tests lower it.
    std::int64_t numberHeld = 64 << 10;
};

// Scans the open `bill` (`billLength` bytes) section by section and hands
// each section to `sink`, in the bill's order, with the front end told the
// progress. Returns when the bill is exhausted or once `stop` is asked for:
// before the next section, and after the chunk being read, with no read
// started after the stop. Never fails towards the caller: what could not be
// read goes to the sink.
//
// `unchanged`, when given, tells after each chunk is read whether the bill is
// still as it was opened. Once it is not, the chunk and everything after it
// are left: sections decided before stay the sink's, the one being read is
// dropped, and the sink is told.
void ScanBill(InputFile& bill, std::int64_t billLength, SectionSink& sink, FrontEnd& frontEnd,
              const std::stop_token& stop, const ScanOptions& options = {},
              const std::function<bool()>& unchanged = {});

}  // namespace larvesta
