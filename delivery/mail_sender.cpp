// TEMPORARY placeholder while the SMTP sender is being written; replaced before any commit lands.
#include "delivery/mail_sender.h"

namespace larvesta {

void SendMail(RunLog& log, const std::string&, const std::string& subscriberNumber, const std::string& recipient,
              const MailSettings&, std::int32_t&, FrontEnd&, const MailOptions&) {
    WriteLog(log, records::MissingComponent(subscriberNumber, recipient));
}

}  // namespace larvesta
