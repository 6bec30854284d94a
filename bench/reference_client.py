"""The reference for the mail benchmark: a plain client that sends the same
mails as a run over one SMTP connection.

Reads the mails from --mails, one per line: number, recipient and the path of
the attachment, separated by tabs. Builds every message first (From, To, an
RFC 2047 Subject in windows-1251, Date, Message-ID, the attachment as
application/vnd.ms-excel in base64, no body text), then, with the clock
running, connects to 127.0.0.1:--port, switches to TLS by STARTTLS trusting
the --ca authority, logs in, sends every message and quits. Prints one JSON
line: {"seconds": elapsed, "sent": count}.
"""

import argparse
import email.header
import email.mime.application
import email.mime.multipart
import email.utils
import json
import smtplib
import ssl
import time


def build(sender, subject, recipient, attachment):
    message = email.mime.multipart.MIMEMultipart()
    message["From"] = sender
    message["To"] = recipient
    message["Subject"] = email.header.Header(subject, "windows-1251")
    message["Date"] = email.utils.formatdate(localtime=True)
    message["Message-ID"] = email.utils.make_msgid(domain=sender.split("@")[-1])
    with open(attachment, "rb") as content:
        part = email.mime.application.MIMEApplication(content.read(), "vnd.ms-excel")
    part.set_param("charset", "windows-1251")
    name = attachment.rsplit("/", 1)[-1]
    part.set_param("name", name)
    part.add_header("Content-Disposition", "attachment", filename=name)
    message.attach(part)
    # smtplib sends bytes as they are: the lines must end in CRLF already.
    return message.as_bytes(policy=message.policy.clone(linesep="\r\n"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--login", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--sender", required=True)
    parser.add_argument("--subject", required=True)
    parser.add_argument("--mails", required=True)
    arguments = parser.parse_args()

    mails = []
    with open(arguments.mails, encoding="utf-8") as lines:
        for line in lines:
            number, recipient, attachment = line.rstrip("\n").split("\t")
            mails.append((recipient, build(arguments.sender, arguments.subject, recipient, attachment)))
    tls = ssl.create_default_context(cafile=arguments.ca)

    start = time.monotonic()
    sent = 0
    with smtplib.SMTP("127.0.0.1", arguments.port, timeout=60) as client:
        client.starttls(context=tls)
        client.login(arguments.login, arguments.password)
        for recipient, message in mails:
            refused = client.sendmail(arguments.sender, [recipient], message)
            if not refused:
                sent += 1
    seconds = time.monotonic() - start
    print(json.dumps({"seconds": seconds, "sent": sent}), flush=True)


if __name__ == "__main__":
    main()
