// The run log's records that mail writes: the outcome of each mail, the
// journal's troubles and the warning about mail sent without encryption.
//
// Each is windows-1251 bytes, put together as UTF-8 and written through
// LogRecordText, so the outside text in it (numbers, addresses, server
// replies) never breaks the record's line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace larvesta {

// Where mail writes its records: the run's log, which adds the line's end.
using RecordWriter = std::function<void(std::string_view record)>;

namespace records {
[[nodiscard]] std::string MissingComponent(std::string_view number, std::string_view recipient);
// The mail could not be put together, for `reason`.
[[nodiscard]] std::string BadMailParameters(std::string_view number, std::string_view recipient,
                                            std::string_view reason);
[[nodiscard]] std::string SendFailed(std::string_view number, std::string_view recipient, std::string_view description);
[[nodiscard]] std::string Sent(std::string_view number, std::string_view recipient);
// Mailed, but the delivery journal could not take the mail in: a later run would send it again.
[[nodiscard]] std::string SentNotJournaled(std::string_view number, std::string_view recipient,
                                           std::string_view journalName, std::string_view reason);
// Not sent: the journal could not be read, so it cannot be told whether
// this mail has gone before.
[[nodiscard]] std::string JournalNotRead(std::string_view number, std::string_view recipient,
                                         std::string_view journalName, std::string_view reason);
// Not sent: the journal says this very file has reached this address before.
[[nodiscard]] std::string AlreadySent(std::string_view number, std::string_view recipient);
// Not tried: mailing stopped earlier in the run after a server failure.
[[nodiscard]] std::string MailingStopped(std::string_view number, std::string_view recipient);
// Not tried: mailing stopped earlier in the run after a journal line could not be written.
[[nodiscard]] std::string MailingStoppedByJournal(std::string_view number, std::string_view recipient,
                                                  std::string_view journalName);
// The journal could not be emptied for a run that mails every file again:
// its old lines stay for the runs after this one.
[[nodiscard]] std::string JournalNotCleared(std::string_view journalName, std::string_view reason);
// A warning about the run as a whole (mail sent in the clear), as given.
[[nodiscard]] std::string Warning(std::string_view text);
}  // namespace records

}  // namespace larvesta
