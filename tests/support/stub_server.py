#!/usr/bin/env python3
"""A small HTTP/1.1 server with canned answers, for tests of the system's HTTP clients.

It listens on 127.0.0.1 (a free port unless --port is given), prints the port on the first
line of standard output, and answers each request by method and path from a JSON
configuration:

    {"routes": [{"method": "GET", "path": "/api/0/info",       # path without the query
                 "target": "/api/0/x?a=1",                      # or: the exact raw target
                 "answers": [ANSWER, ...]}],                    # in turn; the last repeats
     "default": ANSWER}                                         # when no route matches

An ANSWER is an object with any of: "status" (200), "body" (text) or "json" (any value,
written compactly), "content_type" ("application/json"), "headers" (an object of extra
headers), "delay" (seconds to wait before answering), "hang" (true: never answer, keep the
connection open), "truncate" (send only this many bytes of the body, then close, while
Content-Length announces all of it), "close" (true: close the connection after answering).
Without a matching route or a default the answer is 404 with the body {"message":"no route"}.

Every request is appended to the --record file as one JSON line: "method", "target" (raw),
"path", "query", "headers" (a list of [name, value] pairs as sent), "body" (text, undecodable
bytes replaced), "peer_port" (the client's port: one port for requests on one kept-alive
connection) and "time" (seconds on a monotonic clock).

Routes can also be given on the command line: --answer METHOD PATH STATUS BODY (repeatable).
The server runs until it is killed (SIGTERM or SIGINT).
"""

import argparse
import http.server
import json
import signal
import sys
import threading
import time
import urllib.parse


def load_config(args):
    config = {"routes": [], "default": None}
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            loaded = json.load(f)
        config["routes"].extend(loaded.get("routes", []))
        config["default"] = loaded.get("default")
    for method, path, status, body in args.answer or []:
        config["routes"].append(
            {"method": method, "path": path, "answers": [{"status": int(status), "body": body}]})
    return config


class Routes:
    def __init__(self, config):
        self.routes = config["routes"]
        self.default = config["default"]
        self.turns = [0] * len(self.routes)
        self.lock = threading.Lock()

    def answer(self, method, target, path):
        with self.lock:
            for i, route in enumerate(self.routes):
                if route.get("method", method) != method:
                    continue
                if "target" in route and route["target"] != target:
                    continue
                if "path" in route and route["path"] != path:
                    continue
                answers = route.get("answers") or [{}]
                turn = min(self.turns[i], len(answers) - 1)
                self.turns[i] += 1
                return answers[turn]
        if self.default is not None:
            return self.default
        return {"status": 404, "json": {"message": "no route"}}


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8") if path else None
        self.lock = threading.Lock()

    def write(self, record):
        if self.file is None:
            return
        with self.lock:
            self.file.write(json.dumps(record) + "\n")
            self.file.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stub"
    sys_version = ""

    def log_message(self, format, *args):  # quiet: tests read the record file
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        split = urllib.parse.urlsplit(self.path)
        self.server.recorder.write({
            "method": self.command,
            "target": self.path,
            "path": split.path,
            "query": split.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "peer_port": self.client_address[1],
            "time": time.monotonic(),
        })
        answer = self.server.routes.answer(self.command, self.path, split.path)
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("hang"):
            while True:
                time.sleep(3600)
        if "json" in answer:
            payload = json.dumps(answer["json"], separators=(",", ":")).encode()
        else:
            payload = str(answer.get("body", "")).encode()
        status = int(answer.get("status", 200))
        self.send_response(status)
        if status != 304:
            self.send_header("Content-Type", answer.get("content_type", "application/json"))
            self.send_header("Content-Length", str(len(payload)))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        if answer.get("close") or "truncate" in answer:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if status != 304 and self.command != "HEAD":
            if "truncate" in answer:
                payload = payload[: int(answer["truncate"])]
            self.wfile.write(payload)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = handle_any


def main():
    parser = argparse.ArgumentParser(description="Stub HTTP server for tests.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--config")
    parser.add_argument("--record")
    parser.add_argument("--answer", nargs=4, action="append",
                        metavar=("METHOD", "PATH", "STATUS", "BODY"))
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.routes = Routes(load_config(args))
    server.recorder = Recorder(args.record)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass


if __name__ == "__main__":
    main()
