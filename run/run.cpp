#include "run/run.h"

#include "common/paths.h"
#include "common/text.h"
#include "delivery/address_book.h"
#include "delivery/deliver_file.h"
#include "delivery/run_log.h"

namespace larvesta {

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
    if (!IsValidMail(TrimSpaces(mail.sender))) return InputProblem::SenderInvalid;
    return InputProblem::None;
}

std::string SummaryText(const std::string& billPath, std::int32_t createdCount, std::int32_t mailedCount,
                        const std::string& mailingStoppedReason) {
    std::string text = "Файл \"" + GetFileName(billPath) + "\" успешно обработан.\r\rCоздано файлов: " +
                       std::to_string(createdCount) + "\rИз них отправлены по почте: " + std::to_string(mailedCount);
    if (!mailingStoppedReason.empty()) text += "\rРассылка остановлена после ошибки сервера: " + mailingStoppedReason;
    return text + "\r\rДля подробностей смотрите log.txt.";
}

RunOutcome ExecuteRun(const RunRequest& request, FrontEnd& frontEnd, const RunOptions& options) {
    FileSystem& files = options.files ? *options.files : RealFileSystem();
    RunOutcome outcome;

    AddressBook book;
    const LoadListResult loaded = LoadMailList(files, request.listPath, book);
    if (!loaded.ok) {
        outcome.message = loaded.message;
        frontEnd.ShowFailure(loaded.message);
        return outcome;
    }

    const std::time_t startTime = options.clock ? options.clock() : std::time(nullptr);
    RunLog log = OpenRunLog(files, request.billPath, startTime);
    frontEnd.EnterRunningState();

    std::string openError;
    std::unique_ptr<InputFile> bill = files.OpenRead(request.billPath, openError);
    if (!bill) {
        outcome.ending = RunOutcome::Ending::BillNotOpened;
        outcome.message = "Ошибка открытия HTML файла.\r" + openError;
        frontEnd.ShowFailure(outcome.message);
        log.Close();
        outcome.stopped = frontEnd.StopRequested();
        frontEnd.LeaveRunningState();
        return outcome;
    }

    MailSender sender(request.mail, request.mailPolicy, options.mail, files, options.clock, log, frontEnd);
    DeliveryContext delivery{log,       book, sender, GetFileName(request.listPath), GetFilePath(request.billPath, true),
                             frontEnd};
    outcome.counts = ScanBill(*bill, bill->Size(), request.billPath, delivery, files, options.scan);
    sender.EndSession();
    outcome.mailingStoppedReason = sender.StoppedReason();

    log.Close();
    bill.reset();
    outcome.ending = RunOutcome::Ending::Finished;
    outcome.stopped = frontEnd.StopRequested();
    outcome.message = SummaryText(request.billPath, outcome.counts.created, outcome.counts.mailed,
                                  outcome.mailingStoppedReason);
    frontEnd.ShowSummary(outcome.message);
    frontEnd.LeaveRunningState();
    return outcome;
}

}  // namespace larvesta
