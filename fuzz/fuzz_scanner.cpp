// The whole run over arbitrary bill bytes, with a small chunk size chosen by
// the fuzzer so every marker gets cut by a chunk boundary somewhere, chunks
// read in place or ahead on the reader's thread, and optionally a read of the
// bill that breaks part way.
//
// Input: byte 0 picks the chunk size and whether chunks are read ahead; bytes
// 1-2 may switch on a broken read and say where, or else may have every
// converted row written in its own part and every number read again; the
// rest is the bill. A bill read whole leaves the same files and log as in
// small chunks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"
#include "fuzz_check.h"
#include "memory_file_system.h"
#include "run/run.h"

namespace {

using larvesta::test_support::MemoryFileSystem;

constexpr const char* kFolder = "/bill/";
const std::string kBillPath = std::string(kFolder) + "b.html";
const std::string kListPath = std::string(kFolder) + "list.csv";
const std::string kLogPath = std::string(kFolder) + "log.txt";

class QuietFrontEnd : public larvesta::FrontEnd {
  public:
    struct Status {
        std::int64_t position;  // of the section it was shown for
        std::string text;
    };
    std::vector<std::int64_t> progress;
    std::vector<Status> statuses;
    void ShowProgress(std::int64_t, std::int64_t position) override { progress.push_back(position); }
    void SetStatus(const std::string& text) override {
        statuses.push_back({progress.empty() ? 0 : progress.back(), text});
    }
    std::future<bool> TrustServerKey(const std::string&, const std::string&) override {
        std::promise<bool> no;
        no.set_value(false);
        return no.get_future();
    }
    void EnterRunningState() override {}
    void EndRun(const larvesta::RunEnd&) override {}
};

// Runs the section `section` alone as a whole bill, with the bill's end after
// it, from the bill's folder and gives the files it leaves.
std::map<std::string, std::string> RunAlone(const std::string& section, const larvesta::ScanOptions& scan) {
    MemoryFileSystem files;
    files.files[kBillPath] = section + "</html>";
    files.files[kListPath] = "";
    QuietFrontEnd frontEnd;
    larvesta::RunOptions options;
    options.files = &files;
    options.scan = scan;
    options.clock = [] { return std::time_t{0}; };
    (void)larvesta::ExecuteRun({kBillPath, kListPath, {}}, frontEnd, {}, options);
    return files.files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // 1..64 bytes, or 16..1024 in steps of 16; read ahead on the reader's thread or in place.
    std::int64_t chunk = (data[0] & 0x3F) + 1;
    if (data[0] & 0x40) chunk *= 16;
    larvesta::ScanOptions scan;
    scan.chunkSize = chunk;
    if (data[0] & 0x80) scan.readAheadFrom = 1;
    const unsigned fault = (unsigned{data[1]} << 8) | data[2];
    std::string bill(reinterpret_cast<const char*>(data + 3), size - 3);
    const auto length = static_cast<std::int64_t>(bill.size());

    MemoryFileSystem files;
    files.files[kBillPath] = bill;
    files.files[kListPath] = "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n";
    // What the scanner sees: a broken read leaves zeros from the break to the end of that chunk.
    std::string seen = bill;
    const bool broken = (fault & 0x8000) != 0 && length > 0;
    if (!broken && (fault & 0x4000) != 0) {
        scan.filePart = 1;
        scan.numberHeld = 1 + (fault & 0xF);
    }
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
    options.scan = scan;
    options.clock = [] { return std::time_t{0}; };
    const larvesta::RunOutcome outcome = larvesta::ExecuteRun({kBillPath, kListPath, {}}, frontEnd, {}, options);

    FUZZ_CHECK(outcome.ending == larvesta::RunOutcome::Ending::Finished);
    FUZZ_CHECK(outcome.counts.created >= 0);
    FUZZ_CHECK(outcome.counts.mailed == 0);
    FUZZ_CHECK(!outcome.stopped);

    // Every section is taken once, in the bill's order, at a real period marker.
    static const std::string period = larvesta::UnicodToUTF8(U"Расходы расчетного периода");
    static const std::string skipped = larvesta::Utf8ToCp1251("Раздел счёта без номера абонента пропущен (байт ");
    const std::string& log = files.files[kLogPath];
    // The log holds the header first, and every record is one line ended by
    // CR LF: CR and LF stand nowhere else.
    FUZZ_CHECK(log.starts_with("b.html  "));
    FUZZ_CHECK(log.ends_with("\r\n"));
    std::vector<std::string> records;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find("\r\n", at);
        FUZZ_CHECK(log.find_first_of("\r\n", at) == end);
        records.push_back(log.substr(at, end - at));
        at = end + 2;
    }
    // A section without a number shows progress and a record, but no status.
    std::size_t skippedCount = 0;
    for (const std::string& record : records) {
        if (record.starts_with(skipped) && record.ends_with(").") &&
            record.find_first_not_of("0123456789", skipped.size()) == record.size() - 2) {
            ++skippedCount;
        }
    }
    FUZZ_CHECK(frontEnd.statuses.size() + skippedCount == frontEnd.progress.size());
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
        FUZZ_CHECK(!larvesta::HasControlCharacter(name));  // TAB alone may stand in a name
        if (path == kBillPath || path == kListPath || path == kLogPath) continue;
        FUZZ_CHECK(name.ends_with(".xls"));  // no temporary file is left behind
        ++present;
    }
    FUZZ_CHECK(present <= static_cast<std::size_t>(outcome.counts.created));
    for (const auto& path : files.renamedTo) FUZZ_CHECK(path.starts_with(kFolder) && path.ends_with(".xls"));

    // Every file holds its own section's bytes only: the section, from its
    // period marker to the next, run through alone leaves the same file. A
    // file belongs to the last section shown with its number. In a bill cut
    // short, the section that runs to its end gets none.
    for (const auto& [path, bytes] : files.files) {
        if (!path.ends_with(".xls")) continue;
        const std::string number =
            path.substr(std::string(kFolder).size(), path.size() - 4 - std::string(kFolder).size());
        const std::string status = number + " - создание xls";
        std::int64_t position = 0;
        for (const auto& shown : frontEnd.statuses) {
            if (shown.text == status) position = shown.position;
        }
        FUZZ_CHECK(position != 0);
        const auto from = static_cast<std::size_t>(position - 1);
        const std::size_t next = seen.find(period, from + period.size());
        FUZZ_CHECK(!outcome.counts.billCutShort || next != std::string::npos);
        const std::string section = seen.substr(from, next == std::string::npos ? std::string::npos : next - from);
        const auto alone = RunAlone(section, scan);
        const auto found = alone.find(path);
        FUZZ_CHECK(found != alone.end() && found->second == bytes);
    }

    // Read whole, the bill leaves the same files and log: how it was cut into
    // chunks and parts shows nowhere.
    if (!broken) {
        MemoryFileSystem whole;
        whole.files[kBillPath] = bill;
        whole.files[kListPath] = files.files[kListPath];
        QuietFrontEnd wholeFrontEnd;
        larvesta::RunOptions wholeOptions;
        wholeOptions.files = &whole;
        wholeOptions.scan.chunkSize = std::max<std::int64_t>(length, 1);
        wholeOptions.clock = [] { return std::time_t{0}; };
        (void)larvesta::ExecuteRun({kBillPath, kListPath, {}}, wholeFrontEnd, {}, wholeOptions);
        FUZZ_CHECK(whole.files == files.files);
        FUZZ_CHECK(wholeFrontEnd.progress == frontEnd.progress);
    }

    // A bill read whole is cut short unless it ends in </html>, in any case, with spaces and line ends after it.
    if (!broken && length > 0) {
        std::string end = bill.substr(0, bill.find_last_not_of(" \t\r\n") + 1);
        end = larvesta::LowerCaseUtf8(end.substr(end.size() - std::min<std::size_t>(end.size(), 7)));
        FUZZ_CHECK(outcome.counts.billCutShort == (end != "</html>"));
    }

    if (broken) {
        static const std::string readFailure = larvesta::Utf8ToCp1251("Ошибка чтения файла b.html");
        FUZZ_CHECK(log.find(readFailure) != std::string::npos);
    }
    return 0;
}
