// The SMTP dialogue without a server: recorded lines as curl's trace gives
// them and curl's result, judged as the mail policy needs them judged.
#include "mail/smtp_dialogue.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "mail/mail_message.h"

namespace larvesta {
namespace {

// Every SmtpDialogue below is built from these two, and Secrets derives from them each encoded
// form that the masking test searches the transcript and the reply for.
constexpr const char* kLogin = "buh";
constexpr const char* kPassword = "s3cr3t-Pw";

// A recorded dialogue: "C: " before what curl sent, "S: " before what the server answered.
using Lines = std::vector<std::string>;

// Concatenates the parts in the order given, so Join({kGreeting, kHello}) yields the one greeting
// line followed by the five EHLO lines, six in all.
Lines Join(std::initializer_list<Lines> parts) {
    Lines lines;
    for (const Lines& part : parts) lines.insert(lines.end(), part.begin(), part.end());
    return lines;
}

// The SASL PLAIN response is an empty authorization identity, a NUL, the login, a NUL and the
// password, then Base64. The leading NUL is built as std::string(1, '\0') because a "\0" literal
// would end the C string before anything was appended; the later '\0' chars are single chars, so
// they survive the concatenation.
std::string PlainBlob() { return Base64(std::string(1, '\0') + kLogin + '\0' + kPassword); }

const Lines kGreeting = {"S: 220 mx.firm.ru ESMTP"};
// Only the last line has a space after 250 instead of a hyphen; that line ends the multi-line
// reply, and the dialogue treats a reply as complete only there.
const Lines kHello = {"C: EHLO client", "S: 250-mx.firm.ru", "S: 250-STARTTLS", "S: 250-AUTH PLAIN LOGIN",
                      "S: 250 SIZE 10485760"};
const Lines kStartTls = {"C: STARTTLS", "S: 220 2.0.0 Ready to start TLS"};
// AUTH PLAIN goes out without an initial response, so the blob follows on a line of its own after
// the server's 334. The masking test checks this form as well as the one-line form.
const Lines kLoggedIn = {"C: AUTH PLAIN", "S: 334 ", "C: " + PlainBlob(), "S: 235 2.7.0 Authentication successful"};
// Greeting, EHLO, STARTTLS, EHLO again over TLS and the login: a session ready for mail.
const Lines kOpened = Join({kGreeting, kHello, kStartTls, kHello, kLoggedIn});
const Lines kSender = {"C: MAIL FROM:<boss@firm.ru> SIZE=2048", "S: 250 2.1.0 Ok"};
const Lines kRecipient = {"C: RCPT TO:<a@firm.ru>", "S: 250 2.1.5 Ok"};
// The 354 answer to DATA is what moves the dialogue's step to EndOfData and marks the content as
// sent. The rows that use kMessageSent therefore end at EndOfData.
const Lines kData = {"C: DATA", "S: 354 End data with <CR><LF>.<CR><LF>"};
// Everything up to the end of the message, sent and not yet answered.
const Lines kMessageSent = Join({kOpened, kSender, kRecipient, kData});

// Feeds `lines` to `dialogue` as curl's debug callback would, each with its CRLF.
void Feed(SmtpDialogue& dialogue, const Lines& lines) {
    for (const std::string& line : lines) {
        // substr(3) drops the three-character "C: " or "S: " prefix, and CRLF is put back because
        // the dialogue is fed whole lines with their line endings, as curl's debug callback hands
        // them over.
        const std::string text = line.substr(3) + "\r\n";
        // rfind with position 0 is a prefix test. Any line that does not begin with "C: " is fed
        // as received, so every recorded line must carry one of the two prefixes.
        if (line.rfind("C: ", 0) == 0) {
            (void)dialogue.Sent(text);
        } else {
            (void)dialogue.Received(text);
        }
    }
}

// What a dialogue's end is judged to be.
struct Judged {
    // Greeting is also where a dialogue fed no lines stays, which is what the rows with empty line
    // lists expect.
    SmtpStep step = SmtpStep::Greeting;  // where the dialogue was at its end
    SmtpFailure failure = SmtpFailure::None;
    // Stays 0 where the verdict comes from curl or the caller rather than from a refusing server
    // reply.
    int replyCode = 0;  // the server's refusal that the record quotes
    bool temporary = false;
    // Compared with the verdict's sessionUsable.
    bool goesOn = false;                // the session can carry the next mail
    // Compared with the verdict's messageUnanswered.
    bool mayHaveBeenDelivered = false;  // the message went out and no reply came
};

// name goes to SCOPED_TRACE, so a failing expectation reports which row it came from.
struct Row {
    const char* name;
    Lines lines;
    SmtpTransferEnd end;
    Judged expected;
};

// What curl leaves: its result, the connection open or closed, the message's bytes all out or not.
SmtpTransferEnd Ended(CURLcode code, bool connectionOpen, bool messageWentOut = false) {
    // The braces fill SmtpTransferEnd in the order the helpers below rely on: curl's code, a
    // failure set by the caller, whether a certificate failure was noted, whether the message went
    // out, and whether the connection is open.
    return {code, SmtpFailure::None, false, messageWentOut, connectionOpen};
}

// The caller cut the connection (its wait ran out, or the user stopped), so curl's receive failed.
SmtpTransferEnd Interrupted(SmtpFailure why, bool messageWentOut) {
    // The code is always CURLE_RECV_ERROR with the connection closed. The rows expect the verdict
    // to report the caller's reason (Timeout or Stopped) rather than ConnectionLost.
    return {CURLE_RECV_ERROR, why, false, messageWentOut, false};
}

// The same curl code is judged CertificateRejected when noted is true and TlsFailure when it is
// false, as the three certificate rows show.
SmtpTransferEnd CertificateFailed(CURLcode code, bool noted) { return {code, SmtpFailure::None, noted, false, false}; }

using enum SmtpFailure;
using enum SmtpStep;

// The same recorded lines can be judged differently by how curl ended. After kMessageSent,
// CURLE_RECV_ERROR with the message out may have delivered it, but CURLE_SEND_ERROR with the
// message out has not. A sender refusal leaves the session usable only if the connection is still
// open. A 421 after the data ends the session even though the connection is open. The
// CURLE_OUT_OF_MEMORY row ends at Login because kOpened's last step is the login.
const Row kRows[] = {
    {"a mail the server accepts leaves the session open for the next",
     Join({kMessageSent, {"S: 250 2.0.0 Ok: queued as 4F2A1"}}),
     Ended(CURLE_OK, true, true),
     {.step = EndOfData, .goesOn = true}},
    {"a greeting of 421 is the server refusing for now",
     {"S: 421 4.3.2 Service not available, closing channel"},
     Ended(CURLE_WEIRD_SERVER_REPLY, false),
     {.failure = ServerRefused, .replyCode = 421, .temporary = true}},
    {"a greeting of 554 is the server refusing for good",
     {"S: 554 5.7.1 No SMTP service here"},
     Ended(CURLE_WEIRD_SERVER_REPLY, false),
     {.failure = ServerRefused, .replyCode = 554}},
    {"EHLO and HELO refused for good are the server refusing",
     Join({kGreeting, {"C: EHLO client", "S: 550 5.7.1 Go away", "C: HELO client", "S: 550 5.7.1 Go away"}}),
     Ended(CURLE_REMOTE_ACCESS_DENIED, false),
     {.step = Hello, .failure = ServerRefused, .replyCode = 550}},
    {"EHLO refused for now is the server refusing for now",
     Join({kGreeting, {"C: EHLO client", "S: 451 4.3.0 Try again later"}}),
     Ended(CURLE_REMOTE_ACCESS_DENIED, false),
     {.step = Hello, .failure = ServerRefused, .replyCode = 451, .temporary = true}},
    {"STARTTLS refused for now is a TLS failure that may pass",
     Join({kGreeting, kHello, {"C: STARTTLS", "S: 454 4.7.0 TLS not available due to temporary reason"}}),
     Ended(CURLE_USE_SSL_FAILED, false),
     {.step = StartTls, .failure = TlsFailure, .replyCode = 454, .temporary = true}},
    {"a handshake that fails after STARTTLS is a TLS failure for good",
     Join({kGreeting, kHello, kStartTls}),
     Ended(CURLE_SSL_CONNECT_ERROR, false),
     {.step = StartTls, .failure = TlsFailure}},
    {"a certificate that does not verify, once noted, is the certificate rejected",
     Join({kGreeting, kHello, kStartTls}),
     CertificateFailed(CURLE_PEER_FAILED_VERIFICATION, true),
     {.step = StartTls, .failure = CertificateRejected}},
    {"a key other than the trusted one, once noted, is the certificate rejected",
     {},
     CertificateFailed(CURLE_SSL_PINNEDPUBKEYNOTMATCH, true),
     {.failure = CertificateRejected}},
    {"a verification failure with no certificate noted is a TLS failure",
     {},
     CertificateFailed(CURLE_PEER_FAILED_VERIFICATION, false),
     {.failure = TlsFailure}},
    {"a login refused for good is the login refused",
     Join({kGreeting, kHello, {"C: AUTH PLAIN " + PlainBlob(), "S: 535 5.7.8 Authentication credentials invalid"}}),
     Ended(CURLE_LOGIN_DENIED, false),
     {.step = Login, .failure = LoginRefused, .replyCode = 535}},
    {"a login refused for now is the login refused, and may pass",
     Join({kGreeting,
           kHello,
           {"C: AUTH PLAIN", "S: 334 ", "C: " + PlainBlob(), "S: 454 4.7.0 Temporary authentication failure"}}),
     Ended(CURLE_LOGIN_DENIED, false),
     {.step = Login, .failure = LoginRefused, .replyCode = 454, .temporary = true}},
    {"a sender refused for now on a connection curl closes costs the session",
     Join({kOpened, {"C: MAIL FROM:<boss@firm.ru>", "S: 451 4.7.1 Daily sending quota exceeded"}}),
     Ended(CURLE_SEND_ERROR, false),
     {.step = Sender, .failure = SenderRefused, .replyCode = 451, .temporary = true}},
    {"a sender refused for good on a connection still open lets the session go on",
     Join({kOpened, {"C: MAIL FROM:<boss@firm.ru>", "S: 553 5.7.1 Sender address rejected"}}),
     Ended(CURLE_SEND_ERROR, true),
     {.step = Sender, .failure = SenderRefused, .replyCode = 553, .goesOn = true}},
    {"a recipient refused for now is tried again",
     Join({kOpened, kSender, {"C: RCPT TO:<a@firm.ru>", "S: 451 4.2.0 Greylisted, try again later"}}),
     Ended(CURLE_SEND_ERROR, false),
     {.step = Recipient, .failure = RecipientRefused, .replyCode = 451, .temporary = true}},
    {"a recipient refused for good in a multi-line reply is the recipient refused",
     Join({kOpened,
           kSender,
           {"C: RCPT TO:<a@firm.ru>", "S: 550-5.1.1 The mailbox does not exist.", "S: 550 5.1.1 Check the address."}}),
     Ended(CURLE_SEND_ERROR, false),
     {.step = Recipient, .failure = RecipientRefused, .replyCode = 550}},
    {"DATA refused for good is the message refused",
     Join({kOpened, kSender, kRecipient, {"C: DATA", "S: 554 5.5.1 No valid recipients"}}),
     Ended(CURLE_SEND_ERROR, false),
     {.step = Data, .failure = MessageRefused, .replyCode = 554}},
    {"DATA refused for now is the message refused for now",
     Join({kOpened, kSender, kRecipient, {"C: DATA", "S: 451 4.3.0 Insufficient system storage"}}),
     Ended(CURLE_SEND_ERROR, false),
     {.step = Data, .failure = MessageRefused, .replyCode = 451, .temporary = true}},
    {"the end of the message refused for good leaves the session for the next mail",
     Join({kMessageSent, {"S: 550 5.7.1 Message content rejected"}}),
     Ended(CURLE_WEIRD_SERVER_REPLY, true, true),
     {.step = EndOfData, .failure = MessageRefused, .replyCode = 550, .goesOn = true}},
    {"the end of the message refused for now is tried again over the same session",
     Join({kMessageSent, {"S: 451 4.3.0 Try again later"}}),
     Ended(CURLE_WEIRD_SERVER_REPLY, true, true),
     {.step = EndOfData, .failure = MessageRefused, .replyCode = 451, .temporary = true, .goesOn = true}},
    {"the end of the message answered 421 ends the session",
     Join({kMessageSent, {"S: 421 4.4.2 Connection dropped"}}),
     Ended(CURLE_WEIRD_SERVER_REPLY, true, true),
     {.step = EndOfData, .failure = MessageRefused, .replyCode = 421, .temporary = true}},
    {"a connection lost after the whole message went out may have delivered it",
     kMessageSent,
     Ended(CURLE_RECV_ERROR, false, true),
     {.step = EndOfData, .failure = ConnectionLost, .temporary = true, .mayHaveBeenDelivered = true}},
    {"a connection lost while the message was still going out has not delivered it",
     kMessageSent,
     Ended(CURLE_SEND_ERROR, false, false),
     {.step = EndOfData, .failure = ConnectionLost, .temporary = true}},
    {"a send error, even with every byte handed to the connection, kept the end of the message back",
     kMessageSent,
     Ended(CURLE_SEND_ERROR, false, true),
     {.step = EndOfData, .failure = ConnectionLost, .temporary = true}},
    {"a connection lost before the greeting is the connection lost",
     {},
     Ended(CURLE_GOT_NOTHING, false),
     {.failure = ConnectionLost, .temporary = true}},
    {"no reply to the end of the message in time may have delivered it",
     kMessageSent,
     Interrupted(Timeout, true),
     {.step = EndOfData, .failure = Timeout, .temporary = true, .mayHaveBeenDelivered = true}},
    {"the user stopping the wait for the end of the message may have delivered it",
     kMessageSent,
     Interrupted(Stopped, true),
     {.step = EndOfData, .failure = Stopped, .mayHaveBeenDelivered = true}},
    {"the user stopping the exchange leaves a refusal that came before out of the record",
     Join({kOpened, kSender, {"C: RCPT TO:<a@firm.ru>", "S: 450 4.2.1 Mailbox busy"}}),
     Interrupted(Stopped, false),
     {.step = Recipient, .failure = Stopped}},
    {"no server on the port is no connection, which may pass",
     {},
     Ended(CURLE_COULDNT_CONNECT, false),
     {.failure = NoConnection, .temporary = true}},
    {"no greeting within curl's limit is a timeout",
     {},
     Ended(CURLE_OPERATION_TIMEDOUT, false),
     {.failure = Timeout, .temporary = true}},
    {"anything else curl reports is another failure, for good",
     kOpened,
     Ended(CURLE_OUT_OF_MEMORY, false),
     {.step = Login, .failure = Other}},
};

// Each row gets a fresh dialogue, so nothing carries over from one recorded exchange to the next.
TEST(SmtpDialogueTest, EachEndOfADialogueIsJudged) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        SmtpDialogue dialogue(kLogin, kPassword);
        Feed(dialogue, row.lines);
        // Verdict is asked only after every line has been fed. The step is read from the dialogue
        // itself, not from the verdict.
        const SmtpVerdict verdict = dialogue.Verdict(row.end);

        EXPECT_EQ(dialogue.Step(), row.expected.step);
        EXPECT_EQ(verdict.failure, row.expected.failure);
        EXPECT_EQ(verdict.replyCode, row.expected.replyCode);
        EXPECT_EQ(verdict.temporary, row.expected.temporary);
        EXPECT_EQ(verdict.sessionUsable, row.expected.goesOn);
        EXPECT_EQ(verdict.messageUnanswered, row.expected.mayHaveBeenDelivered);
    }
}

// What the server said goes into the mail's record: its lines, joined, as they may be shown.
TEST(SmtpDialogueTest, TheRefusalKeepsTheServersWords) {
    struct Case {
        const char* name;
        Lines lines;
        int code;
        std::string reply;
        bool refusedForNow;
    };
    // Worked numbers: the 1000 x's are cut to the first 400 bytes, and "550 5.7.1 " takes 10 of
    // them, leaving 390 x's. ESC and tab are shown as \x1B and \x09, in uppercase hex. The lines
    // of a multi-line reply are joined with one space. A 250 line in between drops the earlier
    // refusal lines.
    const Case cases[] = {
        {"a multi-line refusal is joined line by line",
         Join({kOpened, kSender, {"C: RCPT TO:<a@firm.ru>", "S: 550-5.1.1 No such user", "S: 550 5.1.1 Check it"}}),
         550, "550-5.1.1 No such user 550 5.1.1 Check it", false},
        {"a refusal for now says so", Join({kOpened, {"C: MAIL FROM:<boss@firm.ru>", "S: 452 4.3.1 Full"}}), 452,
         "452 4.3.1 Full", true},
        {"control characters in a refusal are shown as codes",
         Join({kMessageSent, {"S: 550 5.7.1 Bad\x1b[2Jcontent\there"}}), 550, "550 5.7.1 Bad\\x1B[2Jcontent\\x09here",
         false},
        {"an accepted line between refusals starts the refusal afresh",
         Join({kOpened, {"C: MAIL FROM:<boss@firm.ru>", "S: 550-5.7.1 first", "S: 250-oops", "S: 550 5.7.1 last"}}),
         550, "550 5.7.1 last", false},
        {"a refusal is kept to its first 400 bytes",
         Join({kOpened, {"C: MAIL FROM:<boss@firm.ru>", "S: 550 5.7.1 " + std::string(1000, 'x')}}), 550,
         "550 5.7.1 " + std::string(390, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpDialogue dialogue(kLogin, kPassword);
        Feed(dialogue, c.lines);
        // One end serves every case, since only the reply fields are checked. refusedForNow
        // follows the code: 452 gives true, and each 550 gives false.
        const SmtpVerdict verdict = dialogue.Verdict(Ended(CURLE_SEND_ERROR, false));
        EXPECT_EQ(verdict.replyCode, c.code);
        EXPECT_EQ(verdict.reply, c.reply);
        EXPECT_EQ(verdict.refusedForNow, c.refusedForNow);
    }
}

// Every form of the password in which the login sends it, or a server could echo it.
std::vector<std::string> Secrets() {
    // The last form gives the login as the authorization identity as well, so the check covers a
    // PLAIN blob built either way, and not only the form PlainBlob builds.
    const std::string nul(1, '\0');
    return {kPassword, Base64(kPassword), Base64(kLogin), PlainBlob(),
            Base64(std::string(kLogin) + nul + kLogin + nul + kPassword)};
}

// AUTH lines and the lines of their exchange are shown masked; the server's
// echo of the login is masked in what is kept of its reply.
TEST(SmtpDialogueTest, TheSecretsOfTheLoginAreMasked) {
    struct Case {
        const char* name;
        Lines lines;
        // Compared with the tail of the transcript only, so lines before the AUTH exchange are not
        // checked here.
        Lines shownFromAuth;  // the transcript from the AUTH line on
        std::string reply;
    };
    // Client lines of the exchange are masked whole as "********", even after "AUTH LOGIN " on the
    // same line. Echoes inside server replies become "***". The server's 334 challenges are kept
    // as sent.
    const Case cases[] = {
        {"AUTH PLAIN with its initial response",
         {"C: AUTH PLAIN " + PlainBlob(), "S: 235 2.7.0 Authentication successful"},
         {"C: AUTH PLAIN ********", "S: 235 2.7.0 Authentication successful"},
         ""},
        {"AUTH LOGIN, the login and the password each on a line of their own",
         {"C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6", "C: " + Base64(kLogin), "S: 334 UGFzc3dvcmQ6",
          "C: " + Base64(kPassword), "S: 235 2.7.0 Authentication successful", "C: MAIL FROM:<boss@firm.ru>",
          "S: 250 2.1.0 Ok"},
         {"C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6", "C: ********", "S: 334 UGFzc3dvcmQ6", "C: ********",
          "S: 235 2.7.0 Authentication successful", "C: MAIL FROM:<boss@firm.ru>", "S: 250 2.1.0 Ok"},
         ""},
        {"a refusal that echoes the AUTH PLAIN line",
         {"C: AUTH PLAIN", "S: 334 ", "C: " + PlainBlob(), "S: 535 5.7.8 Bad credentials: " + PlainBlob()},
         {"C: AUTH PLAIN", "S: 334 ", "C: ********", "S: 535 5.7.8 Bad credentials: ***"},
         "535 5.7.8 Bad credentials: ***"},
        {"a refusal that echoes the password itself",
         {"C: AUTH LOGIN " + Base64(kLogin), "S: 334 UGFzc3dvcmQ6", "C: " + Base64(kPassword),
          "S: 535-5.7.8 Password " + std::string(kPassword) + " is wrong", "S: 535 5.7.8 for " + Base64(kLogin)},
         {"C: AUTH LOGIN ********", "S: 334 UGFzc3dvcmQ6", "C: ********", "S: 535-5.7.8 Password *** is wrong",
          "S: 535 5.7.8 for ***"},
         "535-5.7.8 Password *** is wrong 535 5.7.8 for ***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpDialogue dialogue(kLogin, kPassword);
        // Every case is preceded by the greeting and a single EHLO, with no STARTTLS, so the AUTH
        // lines are the last ones recorded.
        Feed(dialogue, Join({kGreeting, kHello, c.lines}));
        const std::vector<std::string>& transcript = dialogue.Transcript();
        // If it fails, ASSERT returns from the whole test body, so the remaining cases are
        // skipped. It also stops the iterator subtraction below from running past begin().
        ASSERT_GE(transcript.size(), c.shownFromAuth.size());
        // size() is unsigned, and iterator arithmetic takes a signed difference, hence the cast to
        // ptrdiff_t.
        EXPECT_EQ(Lines(transcript.end() - static_cast<std::ptrdiff_t>(c.shownFromAuth.size()), transcript.end()),
                  c.shownFromAuth);
        // reply stays empty in the cases where the login was accepted, because no refusal line
        // came.
        const SmtpVerdict verdict = dialogue.Verdict(Ended(CURLE_LOGIN_DENIED, false));
        EXPECT_EQ(verdict.reply, c.reply);
        // Masked applies to any text, such as an error detail built outside the dialogue, and the
        // plain password in it becomes ***.
        const std::string detail = dialogue.Masked("Login denied for " + std::string(kPassword));
        EXPECT_EQ(detail, "Login denied for ***");
        // Each secret form is searched for in every transcript line and in the kept reply.
        for (const std::string& secret : Secrets()) {
            for (const std::string& line : transcript) EXPECT_EQ(line.find(secret), std::string::npos) << line;
            EXPECT_EQ(verdict.reply.find(secret), std::string::npos) << secret;
        }
    }
}

// The caller's watch follows the dialogue: a reply is complete at its last
// line only, and the command that starts a mail is told apart.
TEST(SmtpDialogueTest, TheDialogueTellsWhenAReplyIsCompleteAndWhichCommandWentOut) {
    SmtpDialogue dialogue(kLogin, kPassword);
    // The hyphen after 220 marks a continuation line, so the reply is not yet complete.
    EXPECT_FALSE(dialogue.Received("220-mx.firm.ru ESMTP\r\n"));
    EXPECT_TRUE(dialogue.Received("220 ready\r\n"));
    // Verbs are matched regardless of case: lowercase ehlo is still the Hello step.
    EXPECT_EQ(dialogue.Sent("ehlo client\r\n"), Hello);
    // Two lines arriving in one chunk are split, and the reply is complete because the chunk ends
    // with the final line.
    EXPECT_TRUE(dialogue.Received("250-mx.firm.ru\r\n250 SIZE 1000\r\n"));
    // A command that starts no step returns nullopt and leaves the step where it was.
    EXPECT_EQ(dialogue.Sent("NOOP\r\n"), std::nullopt);
    EXPECT_EQ(dialogue.Step(), Hello);
    // MAIL sets MailCommandSent. LoginSent and TlsStarted stay false because no AUTH or STARTTLS
    // went out in this dialogue.
    EXPECT_EQ(dialogue.Sent("MAIL FROM:<boss@firm.ru>\r\n"), Sender);
    EXPECT_TRUE(dialogue.MailCommandSent());
    EXPECT_FALSE(dialogue.LoginSent());
    EXPECT_FALSE(dialogue.TlsStarted());
    // A MAIL verb is a word of its own, not the start of one.
    EXPECT_EQ(dialogue.Sent("MAILBOX\r\n"), std::nullopt);
    (void)dialogue.Received("250 Ok\r\n");
    EXPECT_EQ(dialogue.Sent("RCPT TO:<a@firm.ru>\r\n"), Recipient);
    (void)dialogue.Received("250 Ok\r\n");
    // DATA alone does not count as content sent. Only the server's 354 moves the step to EndOfData
    // and sets ContentSent.
    EXPECT_EQ(dialogue.Sent("DATA\r\n"), Data);
    EXPECT_FALSE(dialogue.ContentSent());
    EXPECT_TRUE(dialogue.Received("354 go ahead\r\n"));
    EXPECT_EQ(dialogue.Step(), EndOfData);
    EXPECT_TRUE(dialogue.ContentSent());
}

// A line of the AUTH exchange is one, whatever it looks like; STARTTLS
// counts as started only once the server agrees.
TEST(SmtpDialogueTest, TheLoginAndTlsAreNotedOnlyWhereTheServerAgreed) {
    SmtpDialogue dialogue(kLogin, kPassword);
    // The 454 refusal means TLS has not started, even though STARTTLS was sent.
    Feed(dialogue, Join({kGreeting, kHello, {"C: STARTTLS", "S: 454 4.7.0 Not now"}}));
    EXPECT_FALSE(dialogue.TlsStarted());
    // The second STARTTLS is answered 220, and only then is TLS noted as started.
    Feed(dialogue, kStartTls);
    EXPECT_TRUE(dialogue.TlsStarted());
    // After AUTH LOGIN and the server's 334, the next client line belongs to the exchange.
    Feed(dialogue, {"C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6"});
    EXPECT_TRUE(dialogue.LoginSent());
    // A continuation that happens to read as a command stays in the AUTH exchange.
    EXPECT_EQ(dialogue.Sent("DATA\r\n"), std::nullopt);
    EXPECT_EQ(dialogue.Step(), Login);
    EXPECT_EQ(dialogue.Transcript().back(), "C: ********");
    EXPECT_FALSE(dialogue.ContentSent());
}

}  // namespace
}  // namespace larvesta
