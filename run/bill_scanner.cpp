#include "run/bill_scanner.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "common/paths.h"
#include "common/text.h"
#include "run/background_writer.h"
#include "run/call_export.h"
#include "run/marker_search.h"
#include "run/read_ahead.h"
#include "run/workbook.h"

namespace larvesta {

namespace {

// A processed section's period marker is searched past by this many bytes, and
// the carry-over may start this far into a no-data section's marker or past
// the start of a total marker, so neither is found again.
constexpr std::int64_t kPastMarker = 10;
constexpr std::int64_t kCutOffset = 20;

// A number that names a file outside the bill's folder ("/" or "\"), or no
// file at all (NUL), or that holds any other control character but TAB: no
// real number does, and such a name breaks log lines, terminals and other
// systems' file names.
bool IsUnsafeNumber(std::string_view number) {
    return number.find_first_of("/\\") != std::string_view::npos || HasControlCharacter(number);
}

// Bytes of the bill, by position from 1, that could not be read and stand as zeros.
struct LostBytes {
    std::int64_t from;
    std::int64_t to;
};

bool TouchesLostBytes(const std::vector<LostBytes>& lost, std::int64_t from, std::int64_t to) {
    return std::any_of(lost.begin(), lost.end(),
                       [&](const LostBytes& bytes) { return bytes.from <= to && from <= bytes.to; });
}

// Sections whose files are queued for writing, finished in bill order once
// their files are written: counted, logged when the write failed, delivered.
//
// With mail switched on, a section is finished as soon as its file is written,
// just as if it were written in place: the mail goes out while the status line
// names the subscriber, and the switch and the stop request are read after the
// write. With mail off, sections are finished behind the scan, as the switch
// and the stop request stood when their files were queued; this is where the
// second thread pays off, and mail is never sent for them.
class QueuedSections {
  public:
    QueuedSections(FileSystem& files, DeliveryContext& delivery, ContentConverter convert)
        : writer_(files, std::move(convert)), delivery_(delivery) {}

    [[nodiscard]] const ScanCounts& Counts() const { return counts_; }
    // A section that gets no file and has logged why.
    void CountWithoutFile() {
        ++counts_.sections;
        ++counts_.withoutFile;
    }

    // Queues the replacement of `number`'s file by `content`, or just the
    // deletion of the old file when there is no content. An old file of the
    // other format goes too, so no subscriber is left with two.
    void Replace(const std::string& number, std::optional<std::string> content) {
        const bool writes = content.has_value();
        ++counts_.sections;
        if (!writes) ++counts_.withoutFile;
        const FileFormat other = delivery_.format == FileFormat::Text ? FileFormat::Workbook : FileFormat::Text;
        writer_.Queue(delivery_.paths.billFolder + SubscriberFileName(number, delivery_.format), std::move(content),
                      delivery_.paths.billFolder + SubscriberFileName(number, other));
        FrontEnd& frontEnd = delivery_.frontEnd;
        if (frontEnd.MailSwitchedOn()) {
            sections_.push_back({number, writes, std::nullopt});
            FinishAll();
            return;
        }
        sections_.push_back({number, writes, frontEnd.StopRequested()});
        while (!sections_.empty() && FinishOldest(false)) {
        }
    }

    void WriteNoData(const std::string& number) { Replace(number, std::string(kNoDataText)); }

    // Finishes every queued section; needed before anything else is logged
    // and before the scan returns.
    void FinishAll() {
        while (!sections_.empty()) FinishOldest(true);
    }

  private:
    struct Section {
        std::string number;
        bool writes;
        // For a section queued with mail off: whether a stop had been asked
        // for by then. Unset for one finished as soon as it is written.
        std::optional<bool> stopSeen;
    };

    bool FinishOldest(bool wait) {
        const std::optional<WriteResult> result = writer_.TakeOldest(wait);
        if (!result) return false;
        const Section section = std::move(sections_.front());
        sections_.pop_front();
        if (!section.writes) return true;
        if (!result->ok) {
            WriteLog(delivery_.log,
                     records::FileNotWritten(section.number, SubscriberFileName(section.number, delivery_.format),
                                             result->error));
            ++counts_.withoutFile;
            return true;
        }
        ++counts_.created;
        FrontEnd& frontEnd = delivery_.frontEnd;
        if (section.stopSeen) {
            if (!*section.stopSeen) Count(DeliverFile(delivery_, section.number, false));
        } else if (!frontEnd.StopRequested()) {
            Count(DeliverFile(delivery_, section.number, frontEnd.MailSwitchedOn()));
        }
        return true;
    }

    void Count(Delivery delivery) {
        switch (delivery) {
            case Delivery::NotFound:
                ++counts_.notFound;
                break;
            case Delivery::Sent:
                ++counts_.mailed;
                break;
            case Delivery::Failed:
                ++counts_.notMailed;
                break;
            case Delivery::AlreadySent:
                ++counts_.skipped;
                break;
            case Delivery::NotMailed:
            case Delivery::Interrupted:
                break;
        }
    }

    BackgroundWriter writer_;
    std::deque<Section> sections_;
    DeliveryContext& delivery_;
    ScanCounts counts_;
};

// Makes the workbook from a subscriber's table text, when workbooks are the
// format; none is needed for text files.
ContentConverter WorkbookMaker(const DeliveryContext& delivery) {
    if (delivery.format != FileFormat::Workbook) return {};
    return [created = delivery.billModified](std::string& content) {
        WorkbookResult workbook = MakeWorkbook(content, {created, {}});
        if (workbook.ok()) content = std::move(workbook.bytes);
        return workbook.error;
    };
}

void ScanBuffers(InputFile& bill, std::int64_t billLength, DeliveryContext& delivery, QueuedSections& sections,
                 const ScanOptions& options) {
    FrontEnd& frontEnd = delivery.frontEnd;
    MarkerSearch period{std::string(kPeriodMarker)};
    MarkerSearch numberStart{std::string(kNumberMarker)};
    MarkerSearch numberEnd{std::string(kNumberEndMarker)};
    MarkerSearch calls{std::string(kCallsMarker)};
    TableSearch table;

    std::string carry;
    std::vector<LostBytes> lost;
    ReadAhead reader(bill, billLength, options.chunkSize);
    ReadAhead::Chunk chunk;
    while (reader.Next(carry, chunk)) {
        const std::int64_t chunkStart = chunk.start;
        const std::int64_t n = chunk.length;
        const std::size_t carryLength = carry.size();
        const std::size_t bufferLength = carryLength + static_cast<std::size_t>(n);
        if (chunk.got < n) {
            // A failed or short read: the missing bytes are zeros, which hold no
            // marker, so positions of the rest of the bill stay right.
            const std::int64_t good = std::max<std::int64_t>(chunk.got, 0);
            std::memset(chunk.bytes + carryLength + good, 0, static_cast<std::size_t>(n - good));
            std::string readError = chunk.error.empty() ? "файл стал короче, чем был при открытии" : chunk.error;
            lost.push_back({chunkStart + good + 1, chunkStart + n});
            sections.FinishAll();
            WriteLog(delivery.log,
                     records::ReadFailed(delivery.paths.billName, chunkStart + good + 1, chunkStart + n, readError));
        }
        const bool lastChunk = chunkStart + n >= billLength;
        const std::int64_t billOffset = chunkStart - static_cast<std::int64_t>(carryLength);  // buffer to bill
        const std::string_view view(chunk.bytes, bufferLength);
        period.Reset(view);
        numberStart.Reset(view);
        numberEnd.Reset(view);
        calls.Reset(view);
        table.Reset(view);
        std::int64_t tableHead = 0;
        std::int64_t cutPos = 0;

        std::int64_t periodPos = period.Find(1);
        const bool bufferHasPeriod = periodPos != 0;
        const auto bufferEnd = static_cast<std::int64_t>(view.size());
        if (frontEnd.StopRequested()) return;
        while (periodPos != 0 && !frontEnd.StopRequested()) {
            // A section runs from its period marker to the next one, the bill's
            // last section to the bill's end. Every search for it stops there,
            // so nothing of the next subscriber's is ever taken for its own.
            const std::int64_t nextPeriodPos = period.Find(periodPos + kPastMarker);
            if (nextPeriodPos == 0 && !lastChunk) break;
            const std::int64_t sectionEnd = nextPeriodPos != 0 ? nextPeriodPos : bufferEnd + 1;
            const std::int64_t numberPos = numberStart.FindBefore(periodPos, sectionEnd);
            const std::int64_t numberEndPos = numberPos != 0 ? numberEnd.FindBefore(numberPos, sectionEnd) : 0;
            if (numberEndPos == 0) {
                if (nextPeriodPos == 0) break;  // the bill's closing part
                sections.FinishAll();
                sections.CountWithoutFile();
                WriteLog(delivery.log, records::SectionWithoutNumber(periodPos + billOffset - 1));
                frontEnd.ShowProgress(billLength, periodPos + billOffset);
                frontEnd.Yield();
                cutPos = periodPos;
                periodPos = nextPeriodPos;
                continue;
            }
            const std::int64_t numberFrom = numberPos + numberStart.Length();
            const std::string number(TrimSpaces(
                view.substr(static_cast<std::size_t>(numberFrom - 1),
                            static_cast<std::size_t>(std::max<std::int64_t>(numberEndPos - numberFrom, 0)))));
            const std::int64_t callsPos = calls.FindBefore(periodPos, sectionEnd);
            const bool hasTable = callsPos != 0;
            // Lost bytes inside what decides this section may have held its own
            // calls or the next section's start: the table found after them could
            // be another subscriber's, so such a section gets no file.
            bool damaged = false;
            if (!lost.empty()) {
                std::int64_t end = nextPeriodPos != 0 ? nextPeriodPos + period.Length() - 1 : bufferEnd;
                if (hasTable) {
                    const TableSpan span = table.Find(numberEndPos, sectionEnd);
                    if (span.Closed()) end = std::max(span.End(), callsPos + calls.Length() - 1);
                }
                damaged = TouchesLostBytes(lost, periodPos + billOffset, end + billOffset);
            }

            frontEnd.ShowProgress(billLength, periodPos + billOffset);
            frontEnd.SetStatus(number + " - создание " + std::string(FormatName(delivery.format)));

            if (IsUnsafeNumber(number)) {
                sections.FinishAll();
                sections.CountWithoutFile();
                WriteLog(delivery.log, records::InvalidNumber(number));
                cutPos = periodPos;
                frontEnd.Yield();
                periodPos = nextPeriodPos;
                continue;
            }

            frontEnd.Yield();
            if (damaged) {
                sections.Replace(number, std::nullopt);
                sections.FinishAll();
                WriteLog(delivery.log, records::SectionNotRead(number));
                cutPos = periodPos;
            } else if (hasTable) {
                ExportResult exported = ExportCalls(table, numberEndPos, sectionEnd);
                tableHead = exported.table.head;
                if (tableHead != 0) cutPos = exported.table.total;
                const bool written = exported.fileText.has_value();
                sections.Replace(number, std::move(exported.fileText));
                if (!written) {
                    sections.FinishAll();
                    WriteLog(delivery.log, records::TableNotFound(number));
                }
            } else {
                sections.WriteNoData(number);
                cutPos = periodPos;
            }
            if (frontEnd.StopRequested()) return;
            periodPos = nextPeriodPos;
        }
        if (frontEnd.StopRequested()) return;

        // What the next buffer must see again: the first section not handled yet.
        if (periodPos != 0) {
            const std::int64_t from =
                (tableHead != 0 && cutPos != 0 && cutPos + kCutOffset < periodPos) ? cutPos + kCutOffset : periodPos;
            carry.assign(view.substr(static_cast<std::size_t>(from - 1)));
        } else if (!bufferHasPeriod) {
            // No section starts here; keep enough bytes for a period marker cut in two.
            const std::size_t keep = std::min<std::size_t>(view.size(), period.Length() - 1);
            carry.assign(view.substr(view.size() - keep));
        } else {
            carry.clear();
        }
    }
}

}  // namespace

ScanCounts ScanBill(InputFile& bill, std::int64_t billLength, DeliveryContext& delivery, FileSystem& files,
                    const ScanOptions& options) {
    QueuedSections sections(files, delivery, WorkbookMaker(delivery));
    ScanBuffers(bill, billLength, delivery, sections, options);
    sections.FinishAll();
    return sections.Counts();
}

}  // namespace larvesta
