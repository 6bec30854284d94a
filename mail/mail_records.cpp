/*
 * Builds the text of one log record for each outcome of a mailing. Each function joins the mail's
 * number and recipient with " - ", adds a fixed Russian phrase and any caller text, and passes the
 * result to LogRecordText. JournalNotCleared carries no number or recipient. Warning skips
 * LogRecordText altogether.
 */
#include "mail/mail_records.h"

#include "core/text.h"

namespace larvesta::records {

std::string MissingComponent(std::string_view number, std::string_view recipient) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) + " - ошибка, не найден объект CDO.");
}

// The reason goes after the colon exactly as given; the other functions that take caller text join
// it the same way, with no quoting or trimming.
std::string BadMailParameters(std::string_view number, std::string_view recipient, std::string_view reason) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) +
                         " - ошибка в параметрах письма: " + std::string(reason));
}

std::string SendFailed(std::string_view number, std::string_view recipient, std::string_view description) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) + " - ошибка. " +
                         std::string(description));
}

std::string Sent(std::string_view number, std::string_view recipient) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) + " - отправлено");
}

std::string SentNotJournaled(std::string_view number, std::string_view recipient, std::string_view journalName,
                             std::string_view reason) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) +
                         " - отправлено, но не записано в журнал " + std::string(journalName) + ": " +
                         std::string(reason));
}

std::string JournalNotRead(std::string_view number, std::string_view recipient, std::string_view journalName,
                           std::string_view reason) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) +
                         " - не отправлено: не удалось прочитать журнал " + std::string(journalName) + ": " +
                         std::string(reason));
}

std::string AlreadySent(std::string_view number, std::string_view recipient) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) +
                         " - уже отправлено ранее, повторно не отправляется.");
}

std::string MailingStopped(std::string_view number, std::string_view recipient) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) +
                         " - не отправлено: рассылка остановлена после ошибки сервера.");
}

std::string MailingStoppedByJournal(std::string_view number, std::string_view recipient, std::string_view journalName) {
    return LogRecordText(std::string(number) + " - " + std::string(recipient) +
                         " - не отправлено: рассылка остановлена, не удалось записать журнал " +
                         std::string(journalName) + ".");
}

// This record concerns the whole journal rather than one mail, so the number and recipient prefix
// is left out.
std::string JournalNotCleared(std::string_view journalName, std::string_view reason) {
    return LogRecordText("Внимание: не удалось очистить журнал " + std::string(journalName) + ": " +
                         std::string(reason));
}

// This is the only function here whose text goes to Utf8ToCp1251 alone, without passing through
// LogRecordText.
std::string Warning(std::string_view text) { return Utf8ToCp1251(text); }

}  // namespace larvesta::records
