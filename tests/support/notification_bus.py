#!/ usr / bin / env python3
"""Talks to the mock notification server of a private test bus ($DBUS_SESSION_BUS_ADDRESS).

    notification_bus.py calls        prints the recorded Notify calls as one JSON array of
                                     {"time", "app_name", "replaces_id", "icon", "summary",
                                      "body", "actions", "timeout"}
    notification_bus.py caps A B ... makes GetCapabilities answer A B ...
Exit status 1 while the mock is not (yet) on the bus.
"""

import json
import sys

import dbus


def main():
    try:
        bus = dbus.SessionBus()
        mock = dbus.Interface(
            bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications"),
            "org.freedesktop.DBus.Mock")
        if sys.argv[1] == "caps":
            mock.AddMethod("org.freedesktop.Notifications", "GetCapabilities", "", "as",
                           "ret = %r" % sys.argv[2:])
            return 0
        calls = []
        for time, name, args in mock.GetCalls():
            if name != "Notify":
                continue
            calls.append({"time": float(time), "app_name": str(args[0]),
                          "replaces_id": int(args[1]), "icon": str(args[2]),
                          "summary": str(args[3]), "body": str(args[4]),
                          "actions": [str(a) for a in args[5]], "timeout": int(args[7])})
        print(json.dumps(calls))
        return 0
    except dbus.exceptions.DBusException as e:
        print(e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
