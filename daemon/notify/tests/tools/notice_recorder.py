#!/usr/bin/python3
"""A notification service for tests: owns org.freedesktop.Notifications on the session bus
it runs in, answers every Notify call and appends it as one JSON line to <folder>/notices.
Once the name is owned, the bus address goes to <folder>/address. While <folder>/markup
exists the service says it reads markup in notice bodies.

    notice_recorder.py <folder>
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Recorder(dbus.service.Object):
    def __init__(self, bus, folder):
        super().__init__(bus, PATH)
        self.folder = folder
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        markup = os.path.exists(os.path.join(self.folder, "markup"))
        return ["body", "actions"] + (["body-markup"] if markup else [])

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        record = {
            "app": str(app_name),
            "title": str(summary),
            "body": str(body),
            "actions": [str(a) for a in actions],
            "urgency": int(hints.get("urgency", -1)),
            "expire": int(expire_timeout),
        }
        with open(os.path.join(self.folder, "notices"), "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("recorder", "tests", "1", "1.2")


def main():
    folder = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    Recorder(bus, folder)
    address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    tmp = os.path.join(folder, "address.tmp")
    with open(tmp, "w") as f:
        f.write(address)
    os.rename(tmp, os.path.join(folder, "address"))
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
