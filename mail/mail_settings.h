// The five mail fields that the user fills in, as they were typed, and the
// mail's text.
#pragma once

#include <string>

namespace larvesta {

struct MailSettings {
    std::string sender;  // may carry spaces around the address
    std::string server;  // "host" or "host:port"
    std::string login;
    std::string password;  // never written to a log, a message or a trace
    std::string subject;
    // The text before the attachment (UTF-8); empty: the mail has none.
    // "{номер}" and "{файл}" in it and in the subject stand for the
    // subscriber's number and the attachment's name.
    std::string text{};
};

}  // namespace larvesta
