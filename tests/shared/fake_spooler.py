#!/usr/bin/env python3
"""A fake print spooler on a local UNIX socket, for the spooler tests.

    fake_spooler.py SOCKET DOCUMENT MODE...

It speaks just enough IPP over HTTP for a CUPS client. The first connection (the
destination lookup) is answered as the first MODE says, the next one (the hand-over of
the job) as the next, and so on; the last MODE answers every connection after it:

    ok        a ready destination; a job is taken (its document written to DOCUMENT)
    silent    the request is read and never answered
    trickle   a valid answer, sent one byte a second
    garbage   an answer that never ends: a status line, then header lines of noise
              without pause
    noise     random bytes, as fast as they are taken
    hangup    the request is read and the connection closed
    close     the connection is closed as soon as it is taken
    notfound  the spooler has no such destination (IPP client-error-not-found)
    html      an answer from a web server that is not a spooler
    stall     a valid answer's headers and first body bytes at once, then nothing more
    bigheader an answer whose one header line never ends
    reset     the request is read and the connection reset (RST, not a close)
    upgrade   426 Upgrade Required, and from then on no connection is taken: the queue of
              connections is full (needs tcp:)
    expect    417 Expectation Failed to the Expect header, then no connection is taken
              (needs tcp:)
    notls     the request to upgrade to TLS is granted (101), and the handshake never answered
    refuse    IPP client-error-not-accepting-jobs, the status-message "closed for lunch"
    forbidden HTTP 403 Forbidden
    slowhead  200 OK, then a header line every fifth of a second, without end

SOCKET "tcp:FILE" listens on 127.0.0.1 at a free port instead, written to FILE.

The number of connections taken so far is kept in DOCUMENT.connections. The socket
exists once the server listens; SIGTERM ends it.
"""

import os
import select
import signal
import socket
import struct
import sys
import threading
import time

JOB_OPERATIONS = {0x0002, 0x0005, 0x0006}  # Print-Job, Create-Job, Send-Document


def attribute(tag, name, value):
    name = name.encode()
    return bytes([tag]) + struct.pack(">H", len(name)) + name + struct.pack(">H", len(value)) + value


def ipp_answer(status, request_id, groups, message=None):
    body = struct.pack(">BBHI", 2, 0, status, request_id)
    body += b"\x01" + attribute(0x47, "attributes-charset", b"utf-8")
    body += attribute(0x48, "attributes-natural-language", b"en")
    if message is not None:
        body += attribute(0x41, "status-message", message)
    for tag, attributes in groups:
        body += bytes([tag]) + b"".join(attributes)
    return body + b"\x03"


def printer_group(name):
    uri = ("ipp://localhost/printers/" + name).encode()
    return (0x04, [
        attribute(0x42, "printer-name", name.encode()),
        attribute(0x45, "printer-uri-supported", uri),
        attribute(0x45, "device-uri", b"file:///dev/null"),
        attribute(0x23, "printer-state", struct.pack(">i", 3)),
        attribute(0x44, "printer-state-reasons", b"none"),
        attribute(0x22, "printer-is-accepting-jobs", b"\x01"),
        attribute(0x23, "printer-type", struct.pack(">i", 0x1006)),
    ])


def http_answer(body, content_type=b"application/ipp"):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: " + content_type + b"\r\n"
    head += b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n"
    return head + body


class Request:
    def __init__(self, connection):
        self.connection = connection
        self.buffer = b""

    def _more(self):
        data = self.connection.recv(65536)
        if not data:
            raise EOFError
        self.buffer += data

    def _line(self):
        while b"\r\n" not in self.buffer:
            self._more()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def _exactly(self, count):
        while len(self.buffer) < count:
            self._more()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def read_head(self):
        """The request line and headers, as a dictionary of the headers."""
        self._line()
        headers = {}
        while True:
            line = self._line()
            if not line:
                return headers
            key, _, value = line.partition(b":")
            headers[key.strip().lower()] = value.strip()

    def read(self, on_expect):
        """The request's body, once its headers and body have arrived."""
        headers = self.read_head()
        if headers.get(b"expect", b"").lower() == b"100-continue":
            on_expect()
        if headers.get(b"transfer-encoding", b"").lower() == b"chunked":
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                body += self._exactly(size)
                self._line()
                if size == 0:
                    return body
        return self._exactly(int(headers.get(b"content-length", b"0")))


def ipp_operation(body):
    if len(body) < 8:
        return 0, 0
    _, _, operation, request_id = struct.unpack(">BBHI", body[:8])
    return operation, request_id


def ipp_attributes_end(body):
    """Where the document begins in a request: after the end-of-attributes tag."""
    at = 8
    while at < len(body):
        tag = body[at]
        at += 1
        if tag == 0x03:
            return at
        if tag < 0x10:
            continue
        name_length = struct.unpack(">H", body[at:at + 2])[0]
        at += 2 + name_length
        value_length = struct.unpack(">H", body[at:at + 2])[0]
        at += 2 + value_length
    return len(body)


def requested_name(body):
    marker = b"/printers/"
    at = body.find(marker)
    if at < 0:
        return "fake"
    end = at + len(marker)
    while end < len(body) and body[end] >= 0x21 and body[end] < 0x7F:
        end += 1
    return body[at + len(marker):end].decode(errors="replace")


class Listener:
    """The listening socket, which can be made to take no more connections."""

    def __init__(self, path):
        self.full = threading.Event()
        self.fillers = []
        if path.startswith("tcp:"):
            self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.socket.bind(("127.0.0.1", 0))
            self.socket.listen(16)
            port_file = path[4:]
            with open(port_file + ".new", "w") as out:
                out.write(str(self.socket.getsockname()[1]))
            os.rename(port_file + ".new", port_file)
            return
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        temporary = path + ".new"
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        self.socket.bind(temporary)
        self.socket.listen(16)
        os.rename(temporary, path)

    def fill(self):
        """No connection is taken from now on: the queue is shrunk and filled."""
        self.full.set()
        self.socket.listen(0)
        for _ in range(4):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            try:
                filler.connect(self.socket.getsockname())
            except BlockingIOError:
                pass
            self.fillers.append(filler)
        time.sleep(0.1)


LISTENER = None


def refuse_and_stop(connection, status_line):
    LISTENER.fill()
    connection.sendall(status_line + b"\r\nContent-Length: 0\r\n\r\n")
    while connection.recv(65536):
        pass


def serve(connection, mode, document):
    held = []
    try:
        with connection:
            if mode == "close":
                return
            request = Request(connection)
            while True:
                def on_expect():
                    # A spooler that will take the request says so; the others stay quiet.
                    if mode == "ok":
                        connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                    if mode == "expect":
                        refuse_and_stop(connection, b"HTTP/1.1 417 Expectation Failed")
                        raise EOFError

                if mode == "notls":
                    request.read_head()
                    connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                       b"Upgrade: TLS/1.2,HTTP/1.1\r\n\r\n")
                    held.append(connection)
                    while connection.recv(65536):
                        pass
                    return

                body = request.read(on_expect)
                operation, request_id = ipp_operation(body)
                name = requested_name(body)
                if mode == "ok":
                    if operation in JOB_OPERATIONS:
                        if document:
                            with open(document, "ab") as out:
                                out.write(body[ipp_attributes_end(body):])
                        groups = [(0x02, [attribute(0x21, "job-id", struct.pack(">i", 7)),
                                          attribute(0x23, "job-state", struct.pack(">i", 3))])]
                        answer = ipp_answer(0, request_id, groups)
                    else:
                        answer = ipp_answer(0, request_id, [printer_group(name)])
                    connection.sendall(http_answer(answer))
                    continue
                if mode == "silent":
                    held.append(connection)
                    while connection.recv(65536):
                        pass
                    return
                if mode == "trickle":
                    for byte in http_answer(ipp_answer(0, request_id, [printer_group(name)])):
                        connection.sendall(bytes([byte]))
                        time.sleep(1)
                    return
                if mode == "garbage":
                    connection.sendall(b"HTTP/1.1 200 OK\r\n")
                    line = b"X-Noise: " + os.urandom(30).hex().encode() + b"\r\n"
                    while True:
                        connection.sendall(line * 64)
                if mode == "noise":
                    noise = os.urandom(4096)
                    while True:
                        connection.sendall(noise)
                if mode == "hangup":
                    return
                if mode == "stall":
                    answer = http_answer(ipp_answer(0, request_id, [printer_group(name)]))
                    head = answer.index(b"\r\n\r\n") + 4
                    connection.sendall(answer[:head + 9])
                    held.append(connection)
                    while connection.recv(65536):
                        pass
                    return
                if mode == "bigheader":
                    connection.sendall(b"HTTP/1.1 200 OK\r\nX-Big: ")
                    while True:
                        connection.sendall(b"x" * 65536)
                if mode == "reset":
                    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                if mode in ("upgrade", "expect"):
                    refuse_and_stop(connection, b"HTTP/1.1 426 Upgrade Required\r\nConnection: Upgrade\r\n"
                                    b"Upgrade: TLS/1.2,TLS/1.1,TLS/1.0" if mode == "upgrade" else
                                    b"HTTP/1.1 417 Expectation Failed")
                    return
                if mode == "refuse":
                    connection.sendall(http_answer(ipp_answer(0x0506, request_id, [], b"closed for lunch")))
                    continue
                if mode == "forbidden":
                    connection.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                    continue
                if mode == "slowhead":
                    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n")
                    while True:
                        connection.sendall(b"X-Slow: " + os.urandom(8).hex().encode() + b"\r\n")
                        time.sleep(0.2)
                if mode == "notfound":
                    connection.sendall(http_answer(ipp_answer(0x0406, request_id, [])))
                    continue
                if mode == "html":
                    connection.sendall(http_answer(b"<html><body>It works!</body></html>", b"text/html"))
                    continue
                return
    except (EOFError, OSError):
        return


def main():
    global LISTENER
    path, document = sys.argv[1:3]
    modes = sys.argv[3:]
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    LISTENER = Listener(path)
    count = 0
    while True:
        if LISTENER.full.is_set():
            time.sleep(1)
            continue
        ready, _, _ = select.select([LISTENER.socket], [], [], 0.05)
        if not ready or LISTENER.full.is_set():
            continue
        connection, _ = LISTENER.socket.accept()
        mode = modes[min(count, len(modes) - 1)]
        count += 1
        with open(document + ".connections", "w") as out:
            out.write(str(count))
        threading.Thread(target=serve, args=(connection, mode, document), daemon=True).start()


if __name__ == "__main__":
    main()
