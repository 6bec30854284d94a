// The five mail fields that the user fills in, as they were typed.
#pragma once

#include <string>

namespace larvesta {

struct MailSettings {
    std::string sender;  // may carry spaces around the address
    std::string server;  // "host" or "host:port"
    std::string login;
    std::string password;  // never written to a log, a message or a trace
    std::string subject;
};

}  // namespace larvesta
