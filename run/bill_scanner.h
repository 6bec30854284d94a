// The bill scanner: finds every subscriber section of a bill and has its file
// written and delivered.
//
// A section runs from its period marker to the next one (the last section to
// the bill's end), and everything it is given comes from inside it: its
// number, its calls heading and its call table. A section without a number, or
// whose calls heading has no closed table inside it, gets no file and a log
// record.
//
// The bill is read in chunks; a section is decided once its end (the next
// section's start) is read, so sections that straddle a chunk boundary are
// handled once. Until then its searches go on chunk by chunk where they
// stopped, and its table's complete rows are converted and written as they
// arrive, so memory stays near one chunk whatever the bill's or a section's
// size, and the work stays linear in the bill's size.
#pragma once

#include <cstdint>
#include <string>

#include "common/file_system.h"
#include "delivery/deliver_file.h"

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

// What a scan did, for the run's summary.
struct ScanCounts {
    std::int32_t created = 0;       // subscriber files written
    std::int32_t mailed = 0;        // files mailed
    std::int32_t sections = 0;      // subscriber sections found
    std::int32_t withoutFile = 0;   // sections that got no file (each has a log record)
    std::int32_t notFound = 0;      // files whose number the address list lacks
    std::int32_t notMailed = 0;     // files whose mail failed
    std::int32_t skipped = 0;       // files not mailed again: the journal says they have been
    std::int32_t leftUnmailed = 0;  // files of known numbers not mailed because mail was switched off mid-run
};

// Scans the open `bill` (`billLength` bytes) section by section:
// progress and status line, the old "<number>.xls" deleted, the new one
// written, counted and handed to DeliverFile. Returns when the bill is
// exhausted or the front end asks to stop, with what it did; never fails
// towards the caller, every failure goes into the run log.
[[nodiscard]] ScanCounts ScanBill(InputFile& bill, std::int64_t billLength, DeliveryContext& delivery,
                                  FileSystem& files, const ScanOptions& options = {});

}  // namespace larvesta
