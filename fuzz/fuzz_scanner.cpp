// The whole run over arbitrary bill bytes, with a small chunk size chosen by
// the fuzzer so every marker gets cut by a chunk boundary somewhere, and
// optionally a read of the bill that breaks part way.
//
// Input: byte 0 picks the chunk size; bytes 1-2 may switch on a broken read
// and say where; the rest is the bill.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "fuzz_check.h"
#include "memory_file_system.h"
#include "run/run.h"
#include "run/utf8.h"

namespace {

using larvesta::testing::MemoryFileSystem;

constexpr const char* kFolder = "/bill/";
const std::string kBillPath = std::string(kFolder) + "b.html";
const std::string kListPath = std::string(kFolder) + "list.csv";
const std::string kLogPath = std::string(kFolder) + "log.txt";

class QuietFrontEnd : public larvesta::FrontEnd {
  public:
    std::vector<std::int64_t> progress;
    std::size_t statuses = 0;
    void ShowProgress(std::int64_t, std::int64_t position) override { progress.push_back(position); }
    void SetStatus(const std::string&) override { ++statuses; }
    bool MailSwitchedOn() override { return false; }
    bool StopRequested() override { return false; }
    void Yield() override {}
    void EnterRunningState() override {}
    void ShowFailure(const std::string&) override {}
    void ShowSummary(const std::string&, larvesta::SummaryKind) override {}
    void LeaveRunningState() override {}
    bool TrustServerKey(const std::string&, const std::string&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // 1..64 bytes, or 16..1024 in steps of 16.
    std::int64_t chunk = (data[0] & 0x3F) + 1;
    if (data[0] & 0x40) chunk *= 16;
    const unsigned fault = (unsigned{data[1]} << 8) | data[2];
    std::string bill(reinterpret_cast<const char*>(data + 3), size - 3);
    const auto length = static_cast<std::int64_t>(bill.size());

    MemoryFileSystem files;
    files.files[kBillPath] = bill;
    files.files[kListPath] = "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n";
    // What the scanner sees: a broken read leaves zeros from the break to the end of that chunk.
    std::string seen = bill;
    const bool broken = (fault & 0x8000) != 0 && length > 0;
    if (broken) {
        files.brokenReadOf = "b.html";
        files.brokenReadAt = (fault & 0x3FFF) % length;
        files.brokenReadIsShort = (fault & 0x4000) != 0;
        const std::int64_t chunkStart = files.brokenReadAt / chunk * chunk;
        const std::int64_t zeroFrom = files.brokenReadIsShort ? files.brokenReadAt : chunkStart;
        const std::int64_t zeroTo = std::min(chunkStart + chunk, length);
        for (std::int64_t i = zeroFrom; i < zeroTo; ++i) seen[static_cast<std::size_t>(i)] = '\0';
    }

    QuietFrontEnd frontEnd;
    larvesta::RunOptions options;
    options.files = &files;
    options.scan.chunkSize = chunk;
    options.clock = [] { return std::time_t{0}; };
    const larvesta::RunOutcome outcome = larvesta::ExecuteRun({kBillPath, kListPath, {}}, frontEnd, options);

    FUZZ_CHECK(outcome.ending == larvesta::RunOutcome::Ending::Finished);
    FUZZ_CHECK(outcome.counts.created >= 0);
    FUZZ_CHECK(outcome.counts.mailed == 0);
    FUZZ_CHECK(!outcome.stopped);

    // Every section is taken once, in the bill's order, at a real period marker.
    static const std::string period = larvesta::UnicodToUTF8(U"Расходы расчетного периода");
    FUZZ_CHECK(frontEnd.statuses == frontEnd.progress.size());
    std::int64_t previous = 0;
    for (const std::int64_t position : frontEnd.progress) {
        FUZZ_CHECK(position > previous);
        FUZZ_CHECK(position >= 1 && position + static_cast<std::int64_t>(period.size()) - 1 <= length);
        FUZZ_CHECK(seen.compare(static_cast<std::size_t>(position - 1), period.size(), period) == 0);
        previous = position;
    }

    // Each count is one file completed under its own name, and only in the bill's folder.
    FUZZ_CHECK(files.renamedTo.size() == static_cast<std::size_t>(outcome.counts.created));
    std::size_t present = 0;
    for (const auto& [path, bytes] : files.files) {
        FUZZ_CHECK(path.starts_with(kFolder));
        const std::string name = path.substr(std::string(kFolder).size());
        FUZZ_CHECK(name.find('/') == std::string::npos);
        if (path == kBillPath || path == kListPath || path == kLogPath) continue;
        FUZZ_CHECK(name.ends_with(".xls"));  // no temporary file is left behind
        ++present;
    }
    FUZZ_CHECK(present <= static_cast<std::size_t>(outcome.counts.created));
    for (const auto& path : files.renamedTo) FUZZ_CHECK(path.starts_with(kFolder) && path.ends_with(".xls"));

    // The log holds the header first, and every record ends with CR LF.
    const std::string& log = files.files[kLogPath];
    FUZZ_CHECK(log.starts_with("b.html  "));
    FUZZ_CHECK(log.ends_with("\r\n"));
    if (broken) {
        static const std::string readFailure = larvesta::Utf8ToCp1251("Ошибка чтения файла b.html");
        FUZZ_CHECK(log.find(readFailure) != std::string::npos);
    }
    return 0;
}
