#include "run/run.h"

#include <vector>

#include "bill/bill_markers.h"
#include "core/paths.h"
#include "core/text.h"
#include "mail/address_book.h"
#include "mail/delivery_journal.h"
#include "mail/mail_message.h"
#include "run/run_log.h"
#include "run/section_pipeline.h"

namespace larvesta {

namespace {

// Whether `bill` holds the number marker written in windows-1251, as a bill
// saved in that encoding in place of UTF-8 does. Read in pieces that overlap
// by less than a marker, so none is missed at a seam.
bool HoldsCp1251NumberMarker(InputFile& bill) {
    const std::string marker = Utf8ToCp1251(kNumberMarker);
    const auto overlap = static_cast<std::int64_t>(marker.size()) - 1;
    constexpr std::int64_t kPiece = std::int64_t{1} << 20;
    std::string piece;
    for (std::int64_t offset = 0; offset < bill.Size();) {
        piece.resize(static_cast<std::size_t>(kPiece));
        const Result<std::int64_t> got = bill.ReadAt(offset, piece.data(), kPiece);
        if (!got || got.Value() <= overlap) return false;
        const std::int64_t read = got.Value();
        piece.resize(static_cast<std::size_t>(read));
        if (piece.find(marker) != std::string::npos) return true;
        offset += read - overlap;
        if (offset + overlap >= bill.Size()) return false;
    }
    return false;
}

}  // namespace

InputProblem CheckRunInputs(FileSystem& files, const RunRequest& request, bool mailFieldsRequired) {
    if (!files.IsFile(request.billPath)) return InputProblem::BillMissing;
    if (!files.IsFile(request.listPath)) return InputProblem::ListMissing;
    if (!mailFieldsRequired) return InputProblem::None;
    const MailSettings& mail = request.mail;
    if (IsBlank(mail.sender)) return InputProblem::SenderBlank;
    if (IsBlank(mail.server)) return InputProblem::ServerBlank;
    if (IsBlank(mail.login)) return InputProblem::LoginBlank;
    if (IsBlank(mail.password)) return InputProblem::PasswordBlank;
    if (IsBlank(mail.subject)) return InputProblem::SubjectBlank;
    if (!ParseSender(mail.sender)) return InputProblem::SenderInvalid;
    if (!request.server) return InputProblem::ServerInvalid;
    const std::string& testTo = request.mailPolicy.testTo;
    if (!testTo.empty() && !IsValidMail(TrimSpaces(testTo))) return InputProblem::TestToInvalid;
    return InputProblem::None;
}

namespace {

// The summary's last line: the log that holds the details, or why it could not be written.
std::string WhereDetailsAre(const std::string& logFailure) {
    if (logFailure.empty()) return "Для подробностей смотрите log.txt.";
    return "Файл лога log.txt не записан: " + logFailure + ".";
}

// The remarks about mail, in the order they are shown.
void AddMailRemarks(const RunOutcome& outcome, std::vector<std::string>& remarks) {
    const ScanCounts& counts = outcome.counts;
    if (!outcome.listRemark.empty()) remarks.push_back(outcome.listRemark);
    if (counts.notFound > 0) remarks.push_back("Не найдены в списке адресов: " + std::to_string(counts.notFound));
    if (counts.notMailed > 0) remarks.push_back("Не отправлены из-за ошибок: " + std::to_string(counts.notMailed));
    // A later run would send these again.
    if (outcome.unjournaledMails > 0) {
        remarks.push_back("Отправлены, но не записаны в журнал " + std::string(kJournalFileName) + ": " +
                          std::to_string(outcome.unjournaledMails));
    }
    if (!outcome.journalFailure.empty()) {
        remarks.push_back("Рассылка остановлена: не удалось записать журнал " + std::string(kJournalFileName) + ": " +
                          outcome.journalFailure);
    }
    if (counts.leftUnmailed > 0) {
        remarks.push_back("Рассылка выключена во время обработки, не отправлены: " +
                          std::to_string(counts.leftUnmailed));
    }
    if (!outcome.mailingStoppedReason.empty()) {
        remarks.push_back("Рассылка остановлена после ошибки сервера: " + outcome.mailingStoppedReason);
    }
}

// The remarks about the bill and the run's end, in the order they are shown.
void AddBillRemarks(const std::string& billName, const RunOutcome& outcome, std::vector<std::string>& remarks) {
    const ScanCounts& counts = outcome.counts;
    if (counts.withoutFile > 0) remarks.push_back("Разделы без файла: " + std::to_string(counts.withoutFile));
    if (counts.lostBytes > 0) {
        remarks.push_back("В файле \"" + billName + "\" не прочитано байт: " + std::to_string(counts.lostBytes));
    }
    if (counts.billChanged) {
        remarks.push_back("Счёт \"" + billName + "\" изменился во время обработки; обработка остановлена.");
    }
    if (counts.billCutShort) {
        remarks.push_back("Счёт \"" + billName +
                          "\" обрывается: в конце нет </html>, возможно, он скачан не полностью.");
    }
    // A stopped scan may simply not have reached the first section, nor one
    // that stopped at a change of the bill.
    if (counts.sections == 0 && !outcome.stopped && !counts.billChanged) {
        remarks.push_back("В файле не найдено ни одного раздела абонента. Это счёт оператора?");
        if (outcome.billInCp1251) remarks.push_back("Счёт, похоже, сохранён в кодировке windows-1251; нужен UTF-8.");
    }
    if (outcome.stopped) remarks.push_back("Обработка остановлена пользователем.");
}

// Lines that tell how the run went without being a problem.
std::vector<std::string> RunNotes(const RunOutcome& outcome) {
    std::vector<std::string> notes;
    if (outcome.counts.skipped > 0) {
        notes.push_back("Пропущены, так как уже отправлены ранее: " + std::to_string(outcome.counts.skipped));
    }
    if (outcome.journalUnreadLines > 0) {
        notes.push_back("В журнале " + std::string(kJournalFileName) +
                        " не прочитано строк: " + std::to_string(outcome.journalUnreadLines));
    }
    if (!outcome.testTo.empty()) {
        notes.push_back("Проверочный запуск: все письма отправлены на адрес " + outcome.testTo + ", а не абонентам.");
    }
    // An internal relay without encryption is a choice of the firm's, so this
    // warns without making the run one with remarks.
    if (!outcome.unencryptedWarning.empty()) notes.push_back(outcome.unencryptedWarning);
    return notes;
}

}  // namespace

RunSummary SummarizeRun(const std::string& billName, const RunOutcome& outcome) {
    const ScanCounts& counts = outcome.counts;
    std::vector<std::string> remarks;
    AddMailRemarks(outcome, remarks);
    AddBillRemarks(billName, outcome, remarks);
    const std::vector<std::string> notes = RunNotes(outcome);

    RunSummary summary;
    summary.kind = remarks.empty() ? SummaryKind::Clean : SummaryKind::WithRemarks;
    const std::string heading =
        "Файл \"" + billName + "\" " + (remarks.empty() ? "успешно обработан." : "обработан с замечаниями.");
    // "Cоздано" starts with a Latin C, as the summary always has.
    std::vector<std::string> lines = {heading, "", "Cоздано файлов: " + std::to_string(counts.created),
                                      "Из них отправлены по почте: " + std::to_string(counts.mailed)};
    lines.insert(lines.end(), notes.begin(), notes.end());
    lines.insert(lines.end(), remarks.begin(), remarks.end());
    lines.push_back("");
    lines.push_back(WhereDetailsAre(outcome.logFailure));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) summary.text.push_back('\r');
        summary.text += lines[i];
    }
    return summary;
}

namespace {

// Why a run may not start. A refused list names its line, which the front
// end shows its own way.
struct StartRefusal {
    std::string reason;   // the message
    std::string oneLine;  // a refused list's one-line form; empty for any other refusal
};

// What a run holds once nothing refuses it: the folder's lock and the address list.
struct ClearedRun {
    std::unique_ptr<FileLock> lock;
    LoadedList list;
};

// The checks that may refuse a run before it writes anything: the bill's
// folder takes files, no other run works in it, the address list gives a
// book, and the journal is a file the run can append to.
Result<ClearedRun, StartRefusal> CheckBeforeRun(FileSystem& files, const RunRequest& request, const RunPaths& paths,
                                                const RunControls& controls) {
    const std::string folder = GetFilePath(request.billPath, false);
    const auto noAccess = [&](const std::string& reason) {
        return StartRefusal{"Нет доступа на запись в папку \"" + (folder.empty() ? "." : folder) + "\": " + reason, {}};
    };
    const Status writable = files.CanWriteIn(folder);
    if (!writable) return noAccess(writable.Reason());
    // The log, the journal and the subscriber files are the folder's, so one
    // run at a time works in it.
    const std::string lockPath = paths.billFolder + std::string(kLockFileName);
    // A link would be locked where it points; a folder or a pipe is no lock.
    if (files.IsOtherThanFile(lockPath)) {
        return StartRefusal{"Файл блокировки \"" + std::string(kLockFileName) +
                                "\" - не обычный файл (ссылка, канал или папка). Удалите его.",
                            {}};
    }
    Result<std::unique_ptr<FileLock>> locked = files.Lock(lockPath);
    if (!locked) return noAccess(locked.Reason());
    if (!locked.Value()) {
        return StartRefusal{"Счёт \"" + paths.billName + "\" уже обрабатывается другим запуском программы.", {}};
    }
    // With mail on, a list that gives no entry would leave every file unmailed.
    Result<LoadedList, ListRefusal> list = LoadMailList(files, request.listPath, controls.MailSwitchedOn());
    if (!list) return StartRefusal{list.Error().reason, list.Error().oneLine};
    // The journal is emptied or appended to in place; a link there would
    // carry that to a file elsewhere, a pipe would hold the run.
    const bool journalKept = request.mailPolicy.testTo.empty() && controls.MailSwitchedOn();
    if (journalKept && files.IsOtherThanFile(JournalPath(paths.billFolder))) {
        return StartRefusal{"Журнал отправленных писем \"" + std::string(kJournalFileName) +
                                "\" - не обычный файл (ссылка, канал или папка). Удалите или переименуйте его.",
                            {}};
    }
    // A journal the run cannot write would let every later run mail everybody again.
    if (const Status writable = journalKept ? CheckJournalWritable(files, JournalPath(paths.billFolder)) : Status();
        !writable) {
        return StartRefusal{
            "Нет доступа на запись в журнал \"" + std::string(kJournalFileName) + "\": " + writable.Reason(), {}};
    }
    return ClearedRun{std::move(locked).Value(), std::move(list).Value()};
}

// The end of a run that shows a failure.
RunEnd FailureEnd(std::string message, std::string oneLine, bool wasRunning) {
    RunEnd end;
    end.message = std::move(message);
    end.oneLine = std::move(oneLine);
    end.wasRunning = wasRunning;
    return end;
}

// Scans the open bill, mailing each file as the user's switch says, and
// notes in `outcome` what the scan and the mail came to.
void ScanAndMail(InputFile& bill, const RunRequest& request, const RunPaths& paths, const AddressBook& book,
                 RunLog& log, FrontEnd& frontEnd, const RunControls& controls, const RunOptions& options,
                 RunOutcome& outcome) {
    FileSystem& files = options.Files();
    const std::function<std::time_t()> clock = options.Clock();
    // The journal lives beside the bill; the sender takes it in at its first mail.
    DeliveryJournal journal(files, JournalPath(paths.billFolder), clock);
    MailSender sender(request.mail, request.server, request.mailPolicy, options.mail, files, clock, LogRecords(log),
                      frontEnd, controls.stop, &journal);
    DeliveryContext delivery{log, book, sender, paths, request.fileFormat, frontEnd, controls};
    outcome.counts = CutAndDeliver(bill, bill.Size(), delivery, files, options.scan);
    sender.EndSession();
    outcome.mailingStoppedReason = sender.StoppedReason();
    outcome.unjournaledMails = sender.UnjournaledMails();
    outcome.journalFailure = sender.JournalFailure();
    outcome.testTo = request.mailPolicy.testTo;
    outcome.unencryptedWarning = sender.UnencryptedWarning();
    outcome.journalUnreadLines = journal.UnreadLines();
}

}  // namespace

RunOutcome ExecuteRun(const RunRequest& request, FrontEnd& frontEnd, const RunControls& controls,
                      const RunOptions& options) {
    FileSystem& files = options.Files();
    RunOutcome outcome;
    const RunPaths paths(request.billPath, request.listPath);

    Result<ClearedRun, StartRefusal> cleared = CheckBeforeRun(files, request, paths, controls);
    if (!cleared) {
        outcome.message = cleared.Reason();
        frontEnd.EndRun(FailureEnd(cleared.Error().reason, cleared.Error().oneLine, false));
        return outcome;
    }
    auto [lock, list] = std::move(cleared).Value();
    outcome.listRemark = list.remark;

    const std::function<std::time_t()> clock = options.Clock();
    const std::time_t startTime = clock();
    RunLog log = OpenRunLog(files, paths, startTime);
    frontEnd.EnterRunningState();

    Result<std::unique_ptr<InputFile>> opened = files.OpenRead(request.billPath);
    if (!opened) {
        outcome.ending = RunOutcome::Ending::BillNotOpened;
        outcome.message = "Ошибка открытия HTML файла.\r" + opened.Reason();
        log.Close();
        lock.reset();
        outcome.stopped = controls.StopRequested();
        frontEnd.EndRun(FailureEnd(outcome.message, {}, true));
        return outcome;
    }
    std::unique_ptr<InputFile> bill = std::move(opened).Value();

    ScanAndMail(*bill, request, paths, list.book, log, frontEnd, controls, options, outcome);
    outcome.stopped = controls.StopRequested();
    // A bill without a single section may be one saved in the wrong encoding.
    if (outcome.counts.sections == 0 && !outcome.stopped && !outcome.counts.billChanged)
        outcome.billInCp1251 = HoldsCp1251NumberMarker(*bill);

    if (outcome.stopped) WriteLog(log, records::Stopped());
    log.Close();
    outcome.logFailure = log.Failure();
    bill.reset();
    // The summary may stay on the screen a long time; the folder is free by then.
    lock.reset();
    outcome.ending = RunOutcome::Ending::Finished;
    const RunSummary summary = SummarizeRun(paths.billName, outcome);
    outcome.message = summary.text;
    outcome.summaryKind = summary.kind;
    RunEnd end;
    end.summary = true;
    end.kind = summary.kind;
    end.message = summary.text;
    end.wasRunning = true;
    frontEnd.EndRun(end);
    return outcome;
}

}  // namespace larvesta
