// Mailing one subscriber file over SMTP.
//
// Each call is one SMTP exchange of its own: the file as the single attachment
// of a mail without body text, character set windows-1251. The outcome is one
// record in the run log; a mail sent without failure raises the mailed count.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/front_end.h"
#include "common/mail_settings.h"
#include "delivery/run_log.h"

namespace larvesta {

struct MailOptions {
    // Longest wait for the connection to the server.
    std::chrono::milliseconds connectTimeout{60'000};
    // Longest wait for each reply of the server once connected.
    std::chrono::milliseconds responseTimeout{60'000};
    // How often the front end's yield point is called while a mail is under way.
    std::chrono::milliseconds yieldInterval{50};
};

// Sends the file at `attachmentPath` to `recipient` with the user's mail
// settings, writes the outcome's record into `log`, shows progress in the
// status line and gives true when the mail was sent. Never fails towards the
// caller.
bool SendMail(RunLog& log, const std::string& attachmentPath, const std::string& subscriberNumber,
              const std::string& recipient, const MailSettings& mail, FrontEnd& frontEnd, const MailOptions& options);

}  // namespace larvesta
