"""SMTP servers on 127.0.0.1 for the mail tests.

Started by the tests with /usr/bin/python3 (Debian's aiosmtpd). Listens on
free ports and prints one JSON line with them:

  smtp    a real server (aiosmtpd) that asks for AUTH, allows it without TLS,
          refuses the recipients given with --refuse and keeps every mail.
          Options make it behave like a busy provider: --hold-data holds the
          reply to the end of each message (with --hold-mail N, only of the
          Nth message, writing FOLDER/holding meanwhile); --close-after N answers the next
          MAIL of a session that has taken N mails with 421 and closes it
          (--close-silently: closes it without a word right after the Nth);
          --defer ADDRESS answers the first RCPT for ADDRESS with 451;
          --busy-greetings N greets the first N connections with 421 and
          closes them; --tls-cert/--tls-key offer STARTTLS and require it,
          or with --implicit-tls speak TLS from the first byte instead.
          Scripted misbehaviour: --answer PHASE:N:REPLY answers the Nth
          (0: every) MAIL, RCPT or end of message (PHASE mail, rcpt, data)
          with REPLY, where "{pad}" stands for 20,000 x's; --hangup-after-data N
          keeps the Nth (0: every) message and closes without a reply;
          --long-ehlo N adds an EHLO line of N characters; --echo-auth refuses
          every login with a 535 that repeats the AUTH lines and the login
          and password received; --auth-mechanism offers only that one
  silent  accepts connections and never says a word
  drop    speaks SMTP until DATA, then cuts the connection instead of answering
          (a cut in the message itself would leave the client unsure whether
          the server has it, see --hangup-after-data)
  closed  a port on which nothing listens

Each mail the real server accepts is parsed with Python's email package and
stored as FOLDER/NNN.json (the facts the tests look at) beside FOLDER/NNN.eml.
Every connection to the real server adds a line to FOLDER/connections.txt;
FOLDER/most-open.txt holds the most connections that were open at once.
The process ends on SIGTERM or when its standard input closes.
"""

import argparse
import asyncio
import base64
import email
import email.policy
import json
import logging
import os
import signal
import socket
import ssl
import sys
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, TLSSetupException


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--login", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--hold-data", type=float, default=0.0)
    parser.add_argument("--hold-mail", type=int, default=0)
    parser.add_argument("--close-after", type=int, default=0)
    parser.add_argument("--close-silently", action="store_true")
    parser.add_argument("--defer", action="append", default=[])
    parser.add_argument("--busy-greetings", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--answer", action="append", default=[])
    parser.add_argument("--hangup-after-data", type=int, default=-1)
    parser.add_argument("--long-ehlo", type=int, default=0)
    parser.add_argument("--echo-auth", action="store_true")
    parser.add_argument("--auth-mechanism")
    return parser.parse_args()


def write_atomically(path, data):
    with open(path + ".tmp", "wb") as out:
        out.write(data)
    os.replace(path + ".tmp", path)


def part_facts(part):
    payload = part.get_payload(decode=True)
    return {
        "content_type": part.get_content_type(),
        "charset": part.get_content_charset(),
        "disposition": part.get_content_disposition(),
        "filename": part.get_filename(),
        "transfer_encoding": part.get("Content-Transfer-Encoding"),
        "data_base64": base64.b64encode(payload or b"").decode("ascii"),
    }


def mail_facts(raw, envelope, session, mail_at, encrypted):
    message = email.message_from_bytes(raw, policy=email.policy.default)
    plain = email.message_from_bytes(raw, policy=email.policy.compat32)
    defects = [repr(d) for d in message.defects]
    for part in message.walk():
        defects += [repr(d) for d in part.defects]
    for name in message.keys():
        defects += [repr(d) for d in getattr(message[name], "defects", ())]
    parts = list(message.iter_parts()) if message.is_multipart() else []
    date = message["Date"]
    auth = session.auth_data
    return {
        "mail_at": mail_at,
        "encrypted": encrypted,
        "connection": session.connection_number,
        "mail_from": envelope.mail_from,
        "rcpt_tos": envelope.rcpt_tos,
        "login": auth.login.decode("utf-8", "replace") if isinstance(auth, LoginPassword) else None,
        "header_names": list(message.keys()),
        "from": [a.addr_spec for a in message["From"].addresses] if message["From"] else [],
        "to": [a.addr_spec for a in message["To"].addresses] if message["To"] else [],
        "subject": str(message["Subject"]) if message["Subject"] is not None else None,
        "subject_raw": plain["Subject"],
        "date_valid": bool(date is not None and date.datetime is not None),
        "message_id": str(message["Message-ID"]) if message["Message-ID"] else None,
        "mime_version": message["MIME-Version"],
        "content_type": message.get_content_type(),
        "preamble": message.preamble,
        "epilogue": message.epilogue,
        "has_body": message.get_body() is not None,
        "text_parts": sum(1 for p in message.walk() if p.get_content_maintype() == "text"),
        "parts": [part_facts(p) for p in parts],
        "defects": defects,
    }


class Keeper:
    def __init__(self, arguments):
        self.folder = arguments.folder
        self.refused = {address.lower() for address in arguments.refuse}
        self.deferred = {address.lower() for address in arguments.defer}
        self.hold_data = arguments.hold_data
        self.hold_mail = arguments.hold_mail
        self.messages = 0
        self.close_after = arguments.close_after
        self.close_silently = arguments.close_silently
        self.count = 0
        self.hangup_after_data = arguments.hangup_after_data
        # (phase, ordinal or 0 for every one) -> reply
        self.answers = {}
        for answer in arguments.answer:
            phase, ordinal, reply = answer.split(":", 2)
            self.answers[(phase, int(ordinal))] = reply.replace("{pad}", "x" * 20000)
        self.seen = {"mail": 0, "rcpt": 0, "data": 0}
        self.long_ehlo = arguments.long_ehlo

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.long_ehlo:
            responses.insert(1, "250-X-LONG " + "x" * self.long_ehlo)
        return responses

    async def scripted(self, server, phase):
        """The scripted reply to this command of `phase`, or None. A long one
        goes out in pieces, as a slow server sends it: all but its last 100
        characters here, in 4 KB pieces."""
        self.seen[phase] += 1
        reply = self.answers.get((phase, self.seen[phase]), self.answers.get((phase, 0)))
        if reply and len(reply) > 4096:
            head, reply = reply[:-100], reply[-100:]
            for at in range(0, len(head), 4096):
                server._writer.write(head[at:at + 4096].encode("ascii"))
                await server._writer.drain()
                await asyncio.sleep(0.01)
        return reply

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.close_after and session.mails == self.close_after:
            asyncio.get_running_loop().call_soon(server.transport.close)
            return "421 4.7.0 mail.test Too many mails in one session, closing"
        # Like Postfix: a refused message leaves its transaction open until RSET.
        if session.refused_open:
            return "503 5.5.1 Error: nested MAIL command"
        reply = await self.scripted(server, "mail")
        if reply:
            return reply
        session.mail_at = time.time()
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RSET(self, server, session, envelope):
        session.refused_open = False
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = await self.scripted(server, "rcpt")
        if reply:
            return reply
        if address.lower() in self.refused:
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        if address.lower() in self.deferred:
            self.deferred.discard(address.lower())
            return "451 4.7.1 <%s>: Try again later" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.messages += 1
        if self.hold_data and self.hold_mail in (0, self.messages):
            holding = os.path.join(self.folder, "holding")
            if self.hold_mail:
                write_atomically(holding, b"%d\n" % self.messages)
            await asyncio.sleep(self.hold_data)
        reply = await self.scripted(server, "data")
        if reply:
            session.refused_open = True
            return reply
        self.count += 1
        session.mails += 1
        raw = envelope.original_content or envelope.content
        stem = os.path.join(self.folder, "%03d" % self.count)
        write_atomically(stem + ".eml", raw)
        encrypted = server.transport.get_extra_info("ssl_object") is not None
        facts = mail_facts(raw, envelope, session, session.mail_at, encrypted)
        write_atomically(stem + ".json", json.dumps(facts, ensure_ascii=False).encode("utf-8"))
        if self.close_silently and session.mails == self.close_after:
            asyncio.get_running_loop().call_soon(server.transport.close)
        if self.hangup_after_data in (0, self.messages):
            # No reply ever: the session ends with the connection.
            server.transport.close()
            await asyncio.Event().wait()
        return "250 2.0.0 Ok: queued"


def make_authenticator(login, password, echo):
    def authenticate(server, session, envelope, mechanism, auth_data):
        if echo:
            heard = " ".join(server.auth_lines)
            if isinstance(auth_data, LoginPassword):
                heard += " login=%s password=%s" % (
                    auth_data.login.decode("utf-8", "replace"), auth_data.password.decode("utf-8", "replace"))
            return AuthResult(success=False, handled=False, message="535 5.7.8 Bad credentials: " + heard)
        if isinstance(auth_data, LoginPassword) and auth_data.login == login and auth_data.password == password:
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    return authenticate


class CountingSMTP(SMTP):
    connections_file = None
    most_open_file = None
    busy_greetings = 0
    connections = 0
    open_now = 0
    most_open = 0

    def connection_made(self, transport):
        with open(self.connections_file, "a") as out:
            out.write("connection\n")
        CountingSMTP.connections += 1
        CountingSMTP.open_now += 1
        if CountingSMTP.open_now > CountingSMTP.most_open:
            CountingSMTP.most_open = CountingSMTP.open_now
            write_atomically(self.most_open_file, b"%d\n" % CountingSMTP.most_open)
        self.connection_number = CountingSMTP.connections
        self.auth_lines = []
        super().connection_made(transport)

    def connection_lost(self, error):
        CountingSMTP.open_now -= 1
        super().connection_lost(error)

    async def challenge_auth(self, challenge, encode_to_b64=True, log_client_response=False):
        # Kept as the client sent them (base64), for --echo-auth.
        answer = await super().challenge_auth(challenge, encode_to_b64, log_client_response)
        if isinstance(answer, bytes):
            self.auth_lines.append(base64.b64encode(answer).decode("ascii"))
        return answer

    def _create_session(self):
        session = super()._create_session()
        session.connection_number = self.connection_number
        session.mails = 0
        session.mail_at = None
        session.refused_open = False
        return session

    async def _handle_client(self):
        if self.connection_number <= self.busy_greetings:
            await self.push("421 4.7.0 mail.test Too busy, try again later")
            self.transport.close()
            return
        await super()._handle_client()


async def say_nothing(reader, writer):
    await reader.read()
    writer.close()


async def drop_in_data(reader, writer):
    writer.write(b"220 drop.test ESMTP\r\n")
    while True:
        line = await reader.readline()
        if not line:
            break
        command = line[:4].upper()
        if command in (b"EHLO", b"HELO"):
            writer.write(b"250 drop.test\r\n")
        elif command == b"DATA":
            writer.transport.abort()
            return
        else:
            writer.write(b"250 OK\r\n")
        await writer.drain()
    writer.close()


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


async def serve(arguments):
    loop = asyncio.get_running_loop()
    CountingSMTP.connections_file = os.path.join(arguments.folder, "connections.txt")
    CountingSMTP.most_open_file = os.path.join(arguments.folder, "most-open.txt")
    CountingSMTP.busy_greetings = arguments.busy_greetings
    keeper = Keeper(arguments)
    authenticator = make_authenticator(
        arguments.login.encode("utf-8"), arguments.password.encode("utf-8"), arguments.echo_auth)
    excluded = [m for m in ("LOGIN", "PLAIN") if arguments.auth_mechanism and m != arguments.auth_mechanism]
    tls = None
    if arguments.tls_cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(arguments.tls_cert, arguments.tls_key)
    # STARTTLS, or TLS from the first byte on the listening socket.
    starttls = None if arguments.implicit_tls else tls
    smtp = await loop.create_server(
        lambda: CountingSMTP(
            keeper,
            hostname="mail.test",
            authenticator=authenticator,
            auth_required=True,
            auth_require_tls=starttls is not None,
            tls_context=starttls,
            require_starttls=starttls is not None,
            auth_exclude_mechanism=excluded,
        ),
        "127.0.0.1",
        0,
        ssl=tls if arguments.implicit_tls else None,
    )
    silent = await asyncio.start_server(say_nothing, "127.0.0.1", 0)
    drop = await asyncio.start_server(drop_in_data, "127.0.0.1", 0)

    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)

    def on_input():
        if not os.read(sys.stdin.fileno(), 4096):
            loop.remove_reader(sys.stdin.fileno())
            stop.set()

    loop.add_reader(sys.stdin.fileno(), on_input)

    ports = {
        "smtp": smtp.sockets[0].getsockname()[1],
        "silent": silent.sockets[0].getsockname()[1],
        "drop": drop.sockets[0].getsockname()[1],
        "closed": closed_port(),
    }
    print(json.dumps(ports), flush=True)
    await stop.wait()
    for server in (smtp, silent, drop):
        server.close()


def main():
    # AUTH without TLS is the point here: the tests speak plain text on 127.0.0.1.
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    # Handshakes the client refuses are what the TLS tests are about, not news.
    logging.getLogger("mail.log").addFilter(
        lambda record: not (record.exc_info and isinstance(record.exc_info[1], TLSSetupException))
    )
    arguments = parse_arguments()
    asyncio.run(serve(arguments))


if __name__ == "__main__":
    main()
