#!/usr/bin/python3
"""An SMTP server for tests on aiosmtpd, each delivered mail saved whole as <folder>/mail.<n>
and each command a client sent appended to <folder>/commands (AUTH's argument left out).
The port it listens on goes to <folder>/port once it accepts connections.

    smtp_server.py <folder> [--cert C --key K] [--require-starttls] [--auth USER PASSWORD]
                   [--auth-in-clear] [--silent] [--port P]
                   [--implicit-tls]

--auth-in-clear offers AUTH before STARTTLS; --silent accepts connections and never answers;
--implicit-tls speaks TLS from the connection's start (with --cert and --key) and offers no
STARTTLS.
"""
import os
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult


def write_atomically(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


class Saver:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        with open(os.path.join(self.folder, "mail.%d" % self.count), "wb") as f:
            f.write(("X-Envelope-From: %s\r\n" % envelope.mail_from).encode())
            f.write(("X-Envelope-To: %s\r\n" % ",".join(envelope.rcpt_tos)).encode())
            f.write(envelope.original_content)
        return "250 OK"


class RecordingSMTP(SMTP):
    async def smtp_AUTH(self, arg):
        self._record("AUTH")
        return await super().smtp_AUTH(arg)

    async def smtp_STARTTLS(self, arg):
        self._record("STARTTLS")
        return await super().smtp_STARTTLS(arg)

    async def smtp_EHLO(self, arg):
        self._record("EHLO")
        return await super().smtp_EHLO(arg)

    async def smtp_MAIL(self, arg):
        self._record("MAIL")
        return await super().smtp_MAIL(arg)

    def _record(self, command):
        with open(os.path.join(self.folder, "commands"), "a") as f:
            f.write(command + "\n")


def silent_server(folder):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    write_atomically(os.path.join(folder, "port"), str(listener.getsockname()[1]))
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)


def main():
    folder = sys.argv[1]
    args = sys.argv[2:]

    def value(flag, count=1):
        i = args.index(flag)
        return args[i + 1:i + 1 + count]

    if "--silent" in args:
        silent_server(folder)
        return
    tls = None
    if "--cert" in args:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(value("--cert")[0], value("--key")[0])
    credentials = value("--auth", 2) if "--auth" in args else None

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = credentials is not None and auth_data.login.decode() == credentials[0] \
            and auth_data.password.decode() == credentials[1]
        return AuthResult(success=ok)

    handler = Saver(folder)
    implicit = "--implicit-tls" in args

    class Factory(Controller):
        def factory(self):
            smtp = RecordingSMTP(
                self.handler,
                tls_context=None if implicit else tls,
                require_starttls="--require-starttls" in args,
                authenticator=authenticate if credentials else None,
                auth_required=credentials is not None,
                # The library counts only STARTTLS as TLS; a connection that began in TLS is
                # one as well.
                auth_require_tls="--auth-in-clear" not in args and not implicit,
                hostname="localhost",
            )
            smtp.folder = folder
            return smtp

    if "--port" in args:
        port = int(value("--port")[0])
    else:
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
    controller = Factory(handler, hostname="127.0.0.1", port=port, ssl_context=tls if implicit else None)
    controller.start()
    write_atomically(os.path.join(folder, "port"), str(port))
    threading.Event().wait()


if __name__ == "__main__":
    main()
