#!/usr/bin/env python3
"""Reads mails as a mail reader would (Python's email package, policy.default)
and prints what a test checks, as JSON.

    read_mail.py MAIL.eml...

One object per mail, in the order given:
  subject        the decoded Subject
  from_name      the display name of From, decoded ("" when none); encoded
                 words are decoded by email.header.decode_header, which drops
                 the space between two words as RFC 2047 says (the address
                 parser of policy.default keeps it)
  from_address   the address of From
  content_type   of the whole mail
  longest_line   the length of the longest line, CRLF not counted
  bare_lf        whether a line ends in LF without CR
  defects        what the parser found wrong, in the mail and in its parts,
                 except the complaints an RFC 2047 file name in quotes beside
                 its RFC 2231 form always draws (see old_readers_name)
  parts          for each part: content_type, charset, filename, the filename
                 an older reader finds when the RFC 2231 parameters (name*,
                 filename*, with or without continuations) are left out
                 (old_readers_name), the name parameter of Content-Type
                 (type_name), the transfer encoding, and the decoded
                 payload: "text" for a text part, "data_base64" for others
"""
import base64
import email
import email.header
import email.policy
import json
import re
import sys

# Drawn by name="=?...?=" beside name*=: Python reads both as one parameter.
EXPECTED = ("duplicate parameter name", "encoded word inside quoted string",
            "missing trailing whitespace after encoded-word")
RFC2231 = re.compile(rb";\s*(?:file)?name\*[0-9*]*=[^;\r\n]*(?:\r\n[ \t][^;\r\n]*)*", re.IGNORECASE)


def defects_of(part):
    found = [repr(d) for d in part.defects]
    for value in part.values():
        found += [repr(d) for d in getattr(value, "defects", ())]
    return [d for d in found if not any(e in d for e in EXPECTED)]


def old_readers_name(raw_part):
    head, _, body = raw_part.partition(b"\r\n\r\n")
    stripped = email.message_from_bytes(RFC2231.sub(b"", head) + b"\r\n\r\n" + body,
                                        policy=email.policy.default)
    return stripped.get_filename()


def describe(path):
    with open(path, "rb") as source:
        raw = source.read()
    message = email.message_from_bytes(raw, policy=email.policy.default)
    boundary = message.get_boundary()
    raw_parts = raw.split(b"--" + boundary.encode() + b"\r\n")[1:] if boundary else []
    parts = []
    defects = defects_of(message)
    for part, raw_part in zip(message.iter_parts() if message.is_multipart() else [], raw_parts):
        defects += defects_of(part)
        facts = {
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "filename": part.get_filename(),
            "old_readers_name": old_readers_name(raw_part),
            "type_name": part["Content-Type"].params.get("name"),
            "transfer_encoding": part.get("Content-Transfer-Encoding"),
        }
        if part.get_content_maintype() == "text":
            facts["text"] = part.get_content()
        else:
            facts["data_base64"] = base64.b64encode(part.get_payload(decode=True)).decode("ascii")
        parts.append(facts)
    sender = message["From"].addresses[0] if message["From"] and message["From"].addresses else None
    raw_from = email.message_from_bytes(raw, policy=email.policy.compat32)["From"] or ""
    phrase = raw_from.rsplit("<", 1)[0].strip() if "<" in raw_from else ""
    name = sender.display_name if sender else None
    if "=?" in phrase:
        name = str(email.header.make_header(email.header.decode_header(phrase)))
    lines = raw.split(b"\r\n")
    return {
        "subject": str(message["Subject"]),
        "from_name": name,
        "from_address": sender.addr_spec if sender else None,
        "content_type": message.get_content_type(),
        "longest_line": max(len(line) for line in lines),
        "bare_lf": any(b"\n" in line for line in lines),
        "defects": defects,
        "parts": parts,
    }


print(json.dumps([describe(path) for path in sys.argv[1:]], ensure_ascii=False))
