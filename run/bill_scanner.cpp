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

    // Writes `record` to the run log once every queued section is finished, so
    // the log keeps the bill's order whatever the writer's thread is at.
    void Log(std::string_view record) {
        FinishAll();
        WriteLog(delivery_.log, record);
    }

    // A section that gets no file and leaves every file alone, for the reason
    // `record` gives.
    void Skip(std::string_view record) {
        ++counts_.sections;
        ++counts_.withoutFile;
        Log(record);
    }

    // A subscriber's section that gets no file, for the reason `record` gives:
    // the subscriber's old file goes all the same.
    void Refuse(const std::string& number, std::string_view record) {
        Replace(number, std::nullopt);
        Log(record);
    }

    // Queues `content` as the subscriber's new file in place of the old one.
    void Write(const std::string& number, std::string content) { Replace(number, std::move(content)); }
    void WriteNoData(const std::string& number) { Write(number, std::string(kNoDataText)); }

    // Finishes every queued section, as the scan must before it returns.
    void FinishAll() {
        while (!sections_.empty()) FinishOldest(true);
    }

  private:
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

// Makes the workbook from a subscriber's table text (cells in UTF-8), when
// workbooks are the format; none is needed for text files.
ContentConverter WorkbookMaker(const DeliveryContext& delivery) {
    if (delivery.format != FileFormat::Workbook) return {};
    return [created = delivery.billModified](std::string& content) {
        WorkbookResult workbook = MakeWorkbook(content, {created, {}});
        if (workbook.ok()) content = std::move(workbook.bytes);
        return workbook.error;
    };
}

// One subscriber's section, held whole by the buffer. Positions count from 1
// in the buffer.
struct FoundSection {
    std::int64_t start = 0;      // its period marker
    std::int64_t end = 0;        // the first byte that is not its own: the next period marker, or past the buffer
    std::int64_t nextStart = 0;  // the next section's period marker, 0 at the bill's end
    std::int64_t numberEnd = 0;  // the end marker of its number, 0 when it has no number
    std::string number;
    std::int64_t calls = 0;  // its calls heading, 0 when it has none
};

// The scan of one bill, buffer by buffer: a buffer is the carry-over of the
// buffer before followed by the next chunk of the bill.
class BillScan {
  public:
    BillScan(InputFile& bill, std::int64_t billLength, DeliveryContext& delivery, QueuedSections& sections,
             const ScanOptions& options)
        : billLength_(billLength),
          reader_(bill, billLength, options.chunkSize, options.readAheadFrom),
          delivery_(delivery),
          frontEnd_(delivery.frontEnd),
          sections_(sections) {}

    void Run() {
        FoundSection section;
        while (NextBuffer()) {
            for (;;) {
                // The scan's one stop point: before each section is looked for,
                // so after every section handled and every chunk read. Sections
                // already queued are finished by the caller.
                if (frontEnd_.StopRequested()) return;
                if (!FindSection(section)) break;
                Dispatch(section);
            }
            KeepCarryOver();
        }
    }

  private:
    // Reads the next chunk behind the carry-over and starts the searches over
    // on the buffer; false once the bill is exhausted.
    bool NextBuffer() {
        if (!reader_.Next(carry_, chunk_)) return false;
        if (chunk_.got < chunk_.length) PatchLostBytes();
        view_ = std::string_view(chunk_.bytes, carry_.size() + static_cast<std::size_t>(chunk_.length));
        billOffset_ = chunk_.start - static_cast<std::int64_t>(carry_.size());
        lastChunk_ = chunk_.start + chunk_.length >= billLength_;
        period_.Reset(view_);
        number_.Reset(view_);
        numberEnd_.Reset(view_);
        calls_.Reset(view_);
        tables_.Reset(view_);
        next_ = period_.Find(1);
        return true;
    }

    // A failed or short read: the missing bytes stand as zeros, which hold no
    // marker, so positions in the rest of the bill stay right. The lost bytes
    // are logged and kept in mind for the sections they touch.
    void PatchLostBytes() {
        const std::int64_t good = std::max<std::int64_t>(chunk_.got, 0);
        std::memset(chunk_.bytes + carry_.size() + good, 0, static_cast<std::size_t>(chunk_.length - good));
        const LostBytes bytes{chunk_.start + good + 1, chunk_.start + chunk_.length};
        lost_.push_back(bytes);
        const std::string reason = chunk_.error.empty() ? "файл стал короче, чем был при открытии" : chunk_.error;
        sections_.Log(records::ReadFailed(delivery_.paths.billName, bytes.from, bytes.to, reason));
    }

    // Takes the next section that the buffer holds whole, up to the next
    // section's start or the bill's end; false when there is none, or only the
    // bill's closing part. Every search for a section stops at its end, so
    // nothing of the next subscriber's is ever taken for its own.
    bool FindSection(FoundSection& section) {
        if (next_ == 0) return false;
        // A period marker cannot overlap another (no beginning of it is also
        // its end), so the next one lies past the whole of this one.
        const std::int64_t nextStart = period_.Find(next_ + period_.Length());
        if (nextStart == 0 && !lastChunk_) return false;  // carried over to the next buffer
        section.start = next_;
        section.nextStart = nextStart;
        section.end = nextStart != 0 ? nextStart : static_cast<std::int64_t>(view_.size()) + 1;
        const std::int64_t numberPos = number_.FindBefore(section.start, section.end);
        section.numberEnd = numberPos != 0 ? numberEnd_.FindBefore(numberPos, section.end) : 0;
        next_ = nextStart;
        if (section.numberEnd == 0) {
            section.number.clear();
            section.calls = 0;
            return nextStart != 0;  // without a number, the bill's last section is its closing part
        }
        const std::int64_t numberFrom = numberPos + number_.Length();
        section.number = TrimSpaces(
            view_.substr(static_cast<std::size_t>(numberFrom - 1),
                         static_cast<std::size_t>(std::max<std::int64_t>(section.numberEnd - numberFrom, 0))));
        section.calls = calls_.FindBefore(section.start, section.end);
        return true;
    }

    // Lost bytes inside what decides a section may have held its own calls or
    // the next section's start: the table found after them could be another
    // subscriber's, so such a section is damaged and gets no file. What decides
    // it runs to its closed table's end, or else to the next section's marker.
    [[nodiscard]] bool IsDamaged(const FoundSection& section, const TableSpan& table) const {
        if (lost_.empty()) return false;
        std::int64_t end =
            section.nextStart != 0 ? section.nextStart + period_.Length() - 1 : static_cast<std::int64_t>(view_.size());
        if (table.Closed()) end = std::max(table.End(), section.calls + calls_.Length() - 1);
        return TouchesLostBytes(lost_, section.start + billOffset_, end + billOffset_);
    }

    // Shows the section, yields to the front end, and queues the section's
    // file, or logs why it gets none.
    void Dispatch(const FoundSection& section) {
        const std::int64_t billPosition = section.start + billOffset_;
        if (section.numberEnd == 0) {
            sections_.Skip(records::SectionWithoutNumber(billPosition - 1));
            frontEnd_.ShowProgress(billLength_, billPosition);
            frontEnd_.Yield();
            return;
        }
        const std::string& number = section.number;
        frontEnd_.ShowProgress(billLength_, billPosition);
        frontEnd_.SetStatus(number + " - создание " + std::string(FormatName(delivery_.format)));
        if (IsUnsafeNumber(number)) {
            sections_.Skip(records::InvalidNumber(number));
            frontEnd_.Yield();
            return;
        }
        frontEnd_.Yield();

        const bool hasCalls = section.calls != 0;
        // A workbook is made from the cells in UTF-8, which keeps every character.
        const CellEncoding encoding =
            delivery_.format == FileFormat::Workbook ? CellEncoding::Utf8 : CellEncoding::Windows1251;
        ExportResult exported =
            hasCalls ? ExportCalls(tables_, section.numberEnd, section.end, encoding) : ExportResult{};
        if (IsDamaged(section, exported.table)) {
            sections_.Refuse(number, records::SectionNotRead(number));
        } else if (!hasCalls) {
            sections_.WriteNoData(number);
        } else if (exported.fileText) {
            sections_.Write(number, std::move(*exported.fileText));
        } else {
            sections_.Refuse(number, records::TableNotFound(number));
        }
    }

    // What the next buffer must see again: the first section not handled,
    // from its period marker on; in a buffer where no section starts, the
    // bytes that may be the beginning of a period marker cut in two.
    void KeepCarryOver() {
        if (next_ != 0) {
            carry_.assign(view_.substr(static_cast<std::size_t>(next_ - 1)));
        } else if (!lastChunk_) {
            const std::size_t keep = std::min<std::size_t>(view_.size(), kPeriodMarker.size() - 1);
            carry_.assign(view_.substr(view_.size() - keep));
        } else {
            carry_.clear();
        }
    }

    const std::int64_t billLength_;
    ReadAhead reader_;
    DeliveryContext& delivery_;
    FrontEnd& frontEnd_;
    QueuedSections& sections_;

    MarkerSearch period_{std::string(kPeriodMarker)};
    MarkerSearch number_{std::string(kNumberMarker)};
    MarkerSearch numberEnd_{std::string(kNumberEndMarker)};
    MarkerSearch calls_{std::string(kCallsMarker)};
    TableSearch tables_;

    std::vector<LostBytes> lost_;  // every span of the bill that could not be read
    std::string carry_;
    ReadAhead::Chunk chunk_;
    std::string_view view_;        // the buffer: the carry-over, then the chunk
    std::int64_t billOffset_ = 0;  // a position in the buffer plus this is its position in the bill
    bool lastChunk_ = false;
    std::int64_t next_ = 0;  // the next section's period marker in the buffer, 0 when none is left
};

}  // namespace

ScanCounts ScanBill(InputFile& bill, std::int64_t billLength, DeliveryContext& delivery, FileSystem& files,
                    const ScanOptions& options) {
    QueuedSections sections(files, delivery, WorkbookMaker(delivery));
    BillScan(bill, billLength, delivery, sections, options).Run();
    sections.FinishAll();
    return sections.Counts();
}

}  // namespace larvesta
