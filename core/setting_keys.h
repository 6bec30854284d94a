// The names under which the window keeps its settings: the keys of the
// settings file (group "Options") and the keychain entry of the SMTP password.
// Copies installed earlier wrote them, so they stay exactly as they are.
//
// Plain constants without any library, so that the command line's own code
// can name the settings it asks its environment for without linking the store.
#pragma once

namespace larvesta::setting_key {

inline constexpr char kBillPath[] = "HTMLSouc";
inline constexpr char kListPath[] = "Mail";
inline constexpr char kSender[] = "From";
inline constexpr char kServer[] = "Server";
inline constexpr char kLogin[] = "Login";
inline constexpr char kSubject[] = "Subject";
// The options of "Параметры рассылки".
inline constexpr char kMailsPerMinute[] = "MailsPerMinute";
inline constexpr char kTestTo[] = "TestTo";
inline constexpr char kFileFormat[] = "FileFormat";
// The text of every mail, before the attachment; may span several lines.
inline constexpr char kMailText[] = "MailText";
// The one server trusted by its key, as "host:port sha256//<base64>".
inline constexpr char kTrustedServerKey[] = "TrustedServerKey";

// The SMTP password's entry in the keychain: service and key.
inline constexpr char kKeychainService[] = "Kervalon";
inline constexpr char kKeychainPassword[] = "Options/PW";

}  // namespace larvesta::setting_key
