#include "run/section_pipeline.h"

#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "export/background_writer.h"
#include "export/call_export.h"
#include "export/workbook.h"

namespace larvesta {

Delivery DeliverFile(DeliveryContext& context, const SubscriberFile& file, bool mailSwitchedOn) {
    const std::string address = context.book.LookupMail(file.number);
    if (address.empty()) {
        WriteLog(context.log, records::NotFound(file.number, context.paths.listName));
        return Delivery::NotFound;
    }
    if (!mailSwitchedOn) return Delivery::NotMailed;
    return context.sender.SendMail(file, address);
}

namespace {

// Sections whose files are queued for writing, finished in bill order once
// their files are written: counted, logged when the write failed, delivered.
//
// With mail switched on, a section is finished as soon as its file is written,
// just as if it were written in place: the mail goes out while the status line
// names the subscriber, and the switch and the stop request are read after the
// write. With mail off, sections are finished behind the scan, as the switch
// and the stop request stood when their files were queued; this is where the
// second thread pays off, and mail is never sent for them.
class QueuedSections final : public SectionSink {
  public:
    QueuedSections(FileSystem& files, DeliveryContext& delivery, ContentConverter convert)
        : writer_(files, std::move(convert)),
          delivery_(delivery),
          // A workbook is made from the cells in UTF-8, which keeps every character.
          cellEncoding_(delivery.format == FileFormat::Workbook ? CellEncoding::Utf8 : CellEncoding::Windows1251),
          mailWasOn_(delivery.controls.MailSwitchedOn()) {}

    [[nodiscard]] const ScanCounts& Counts() const { return counts_; }

    std::string RowsText(std::string_view tableBytes) override { return CallTableFileText(tableBytes, cellEncoding_); }

    void Announce(const std::string& number) override {
        delivery_.frontEnd.SetStatus(number + " - создание " + std::string(FormatName(delivery_.format)));
    }

    // Queues `content` as the subscriber's new file in place of the old one.
    void Write(const std::string& number, std::string content) override { Replace(number, std::move(content)); }
    void WriteNoData(const std::string& number) override { Write(number, std::string(kNoDataText)); }

    // Starts the subscriber's new file while its section is still being read:
    // its content comes in parts, and Keep or Drop ends it.
    void Open(const std::string& number) override { writer_.Open(FileOf(number).path, OtherFileOf(number).path); }
    void Append(std::string part) override { writer_.Append(std::move(part)); }
    // The file started with Open replaces the old one, as Write's would.
    void Keep(const std::string& number) override {
        writer_.Close(true);
        Track(FileOf(number), true);
    }
    // The file started with Open goes, and the old one stays as it was.
    void Drop() override { writer_.Close(false); }

    // The subscriber's old file goes all the same.
    void Refuse(const std::string& number, NoFileReason reason) override {
        Replace(number, std::nullopt);
        switch (reason) {
            case NoFileReason::NotRead:
                Log(records::SectionNotRead(number));
                break;
            case NoFileReason::TableNotFound:
                Log(records::TableNotFound(number));
                break;
            case NoFileReason::CutShort:
                Log(records::SectionCutShort(number));
                break;
        }
    }
    // Sections that get no file and leave every file alone.
    void SkipWithoutNumber(std::int64_t offset) override { Skip(records::SectionWithoutNumber(offset)); }
    void SkipInvalidNumber(const std::string& number) override { Skip(records::InvalidNumber(number)); }

    void BytesLost(std::int64_t from, std::int64_t to, const std::string& reason) override {
        counts_.lostBytes += to - from + 1;
        Log(records::ReadFailed(delivery_.paths.billName, from, to, reason));
    }

    void BillCutShort() override { counts_.billCutShort = true; }
    void BillChanged() override {
        counts_.billChanged = true;
        Log(records::BillChanged(delivery_.paths.billName));
    }

    // Finishes every queued section, as the scan must before it returns.
    void FinishAll() {
        while (!sections_.empty()) FinishOldest(true);
    }

  private:
    // Writes `record` to the run log once every queued section is finished, so
    // the log keeps the bill's order whatever the writer's thread is at.
    void Log(std::string_view record) {
        FinishAll();
        WriteLog(delivery_.log, record);
    }

    void Skip(std::string_view record) {
        ++counts_.sections;
        ++counts_.withoutFile;
        Log(record);
    }

    // Queues the replacement of `number`'s file by `content`, or just the
    // deletion of the old file when there is no content. An old file of the
    // other format goes too, so no subscriber is left with two.
    void Replace(const std::string& number, std::optional<std::string> content) {
        const bool writes = content.has_value();
        SubscriberFile file = FileOf(number);
        writer_.Queue(file.path, std::move(content), OtherFileOf(number).path);
        Track(std::move(file), writes);
    }

    // The subscriber's file in the run's format, and in the other one.
    [[nodiscard]] SubscriberFile FileOf(const std::string& number) const {
        return SubscriberFileIn(delivery_.paths.billFolder, number, delivery_.format);
    }
    [[nodiscard]] SubscriberFile OtherFileOf(const std::string& number) const {
        return SubscriberFileIn(delivery_.paths.billFolder, number, OtherFormat());
    }

    [[nodiscard]] FileFormat OtherFormat() const {
        return delivery_.format == FileFormat::Text ? FileFormat::Workbook : FileFormat::Text;
    }

    // Counts the section whose job was just queued, and finishes what can be.
    void Track(SubscriberFile file, bool writes) {
        ++counts_.sections;
        if (!writes) ++counts_.withoutFile;
        const RunControls& controls = delivery_.controls;
        if (controls.MailSwitchedOn()) {
            mailWasOn_ = true;
            sections_.push_back({std::move(file), writes, std::nullopt, true});
            FinishAll();
            return;
        }
        sections_.push_back({std::move(file), writes, controls.StopRequested(), mailWasOn_});
        while (!sections_.empty() && FinishOldest(false)) {
        }
    }

    struct Section {
        SubscriberFile file;
        bool writes;
        // For a section queued with mail off: whether a stop had been asked
        // for by then. Unset for one finished as soon as it is written.
        std::optional<bool> stopSeen;
        // Mail had been on in this run by the time the section was queued:
        // left unmailed, it was left by the switch.
        bool mailWasOn;
    };

    bool FinishOldest(bool wait) {
        const std::optional<Status> result = writer_.TakeOldest(wait);
        if (!result) return false;
        const Section section = std::move(sections_.front());
        sections_.pop_front();
        if (!section.writes) return true;
        if (!result->Ok()) {
            WriteLog(delivery_.log, records::FileNotWritten(section.file.number, section.file.name, result->Reason()));
            ++counts_.withoutFile;
            return true;
        }
        ++counts_.created;
        const RunControls& controls = delivery_.controls;
        if (section.stopSeen) {
            if (!*section.stopSeen) Count(DeliverFile(delivery_, section.file, false), section.mailWasOn);
        } else if (!controls.StopRequested()) {
            Count(DeliverFile(delivery_, section.file, controls.MailSwitchedOn()), true);
        }
        return true;
    }

    // Counts what became of a file; `mailWasOn` tells that a file not mailed
    // was left by mail being switched off.
    void Count(Delivery delivery, bool mailWasOn) {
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
                if (mailWasOn) ++counts_.leftUnmailed;
                break;
            case Delivery::Interrupted:
                break;
        }
    }

    BackgroundWriter writer_;
    std::deque<Section> sections_;
    DeliveryContext& delivery_;
    const CellEncoding cellEncoding_;  // of the cells in the subscriber files' content
    bool mailWasOn_;                   // mail has been on at some point of the run so far
    ScanCounts counts_;
};

// Makes the workbook from a subscriber's table text (cells in UTF-8), when
// workbooks are the format; none is needed for text files.
ContentConverter WorkbookMaker(const DeliveryContext& delivery) {
    if (delivery.format != FileFormat::Workbook) return {};
    return [](std::string& content) {
        Result<std::string> workbook = MakeWorkbook(content, {});
        if (workbook) content = std::move(workbook).Value();
        return workbook.AsStatus();
    };
}

// Whether the bill is still the file opened, as it was then: its path names
// that file, and its length and last change are those it had. A look that
// fails cannot tell, and counts as a change.
std::function<bool()> BillWatch(InputFile& bill, std::int64_t billLength, FileSystem& files, std::string path) {
    const Result<FileIdentity> opened = bill.Identity();
    if (!opened || opened.Value().size != billLength) return [] { return false; };
    return [&bill, &files, path = std::move(path), was = opened.Value()] {
        const Result<FileIdentity> now = bill.Identity();
        if (!now || !(now.Value() == was)) return false;
        const Result<FileIdentity> named = files.Identify(path);
        return named && named.Value().device == was.device && named.Value().inode == was.inode;
    };
}

}  // namespace

ScanCounts CutAndDeliver(InputFile& bill, std::int64_t billLength, DeliveryContext& delivery, FileSystem& files,
                         const ScanOptions& options) {
    QueuedSections sections(files, delivery, WorkbookMaker(delivery));
    const std::function<bool()> unchanged =
        BillWatch(bill, billLength, files, delivery.paths.billFolder + delivery.paths.billName);
    ScanBill(bill, billLength, sections, delivery.frontEnd, delivery.controls.stop, options, unchanged);
    sections.FinishAll();
    return sections.Counts();
}

}  // namespace larvesta
