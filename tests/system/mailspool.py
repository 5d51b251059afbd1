"""An independent reader of the mail spool's files, for the system tests:
the index records, the envelope lines of the text, and a check that the
two describe each other."""

import os
import struct


def parse_index(data):
    """(msgs, unread, [record dict]) of an index file's bytes; raises
    ValueError on anything malformed."""
    if len(data) < 12:
        raise ValueError("short header")
    version, msgs, unread = struct.unpack_from("<iii", data, 0)
    if version != 1:
        raise ValueError("version %d" % version)
    pos, recs = 12, []
    for _ in range(msgs):
        (length,) = struct.unpack_from("<I", data, pos)
        if length > 8192:
            raise ValueError("record length %d" % length)
        body = data[pos + 4:pos + 4 + length]
        if len(body) != length:
            raise ValueError("short record")
        msgid, typ, status, size = struct.unpack_from("<IBBI", body, 0)
        p = 10
        strings = []
        for _ in range(5):
            z = body.index(b"\0", p)
            strings.append(body[p:z].decode("latin-1"))
            p = z + 1
        mydate, date = struct.unpack_from("<II", body, p)
        p += 8
        lists = []
        for _ in range(2):
            items = []
            while body[p] != 0:
                z = body.index(b"\0", p)
                items.append(body[p:z].decode("latin-1"))
                p = z + 1
            p += 1
            lists.append(items)
        if p != length:
            raise ValueError("record does not parse to its length")
        recs.append(dict(msgid=msgid, type=chr(typ), status=status, size=size, to=strings[0],
                         frm=strings[1], subject=strings[2], mydate=mydate, date=date,
                         cc=lists[0], bbs=lists[1]))
        pos += 4 + length
    if pos != len(data):
        raise ValueError("bytes after the last record")
    return msgs, unread, recs


def text_ids(data):
    """Message ids (the AA number on each message's Received line) in text
    order, one per envelope line at a physical line start."""
    ids = []
    lines = data.split(b"\n")
    for i, line in enumerate(lines):
        if line.startswith(b"From "):
            msgid = 0
            for follow in lines[i + 1:i + 4]:
                at = follow.find(b"id AA")
                if at >= 0:
                    digits = follow[at + 5:].split(b" ")[0]
                    msgid = int(digits) if digits.isdigit() else 0
                    break
            ids.append(msgid)
    return ids


def check_area(spool, area):
    """The ids of one area after checking that index and text agree; []
    when the area does not exist (and then no file of it may be left)."""
    base = os.path.join(spool, area)
    if not os.path.exists(base + ".txt"):
        for ext in (".ind", ".new", ".idn"):
            if os.path.exists(base + ext):
                raise AssertionError("%s%s left without text" % (area, ext))
        return []
    with open(base + ".txt", "rb") as f:
        text = f.read()
    with open(base + ".ind", "rb") as f:
        msgs, unread, recs = parse_index(f.read())
    ids = text_ids(text)
    if [r["msgid"] for r in recs] != ids:
        raise AssertionError("%s: index ids %s != text ids %s" % (area, [r["msgid"] for r in recs][:20], ids[:20]))
    if sum(r["size"] for r in recs) != len(text):
        raise AssertionError("%s: sizes do not add up to the text" % area)
    for ext in (".new", ".idn", ".lck"):
        if os.path.exists(base + ext):
            raise AssertionError("%s%s left behind" % (area, ext))
    return ids


def message(msgid, date, body_lines=2, to="bob"):
    """One stored message dated `date` (a time.struct_time, local)."""
    import time
    env = time.strftime("%a %b %d %H:%M:%S %Y", date)
    hdr = time.strftime("%a, %d %b %Y %H:%M:%S", date)
    body = "".join("Line %d of message %d.\n" % (i, msgid) for i in range(body_lines))
    return ("From n0abc@host %s\nReceived: from host by n0krv (KROV2.0) with SMTP\n"
            "\tid AA%d ; %s UTC\nDate: %s UTC\nFrom: n0abc@host\nTo: %s\n"
            "Subject: message %d\nMessage-Id: <%d@host>\n\n%s>From the body.\n\n"
            % (env, msgid, hdr, hdr, to, msgid, msgid, body))
