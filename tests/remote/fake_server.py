#!/usr/bin/env python3
"""A cardlnk serve that misbehaves in one way, for the remote backend's tests.

Usage: fake_server.py MODE [PIDFILE]. It answers hello and count (2 cards)
properly, then every later request as MODE says:
  die       exits without an answer
  quit      exits right after count, before the next request
  garbage   answers a line that is not JSON
  otherid   answers with another request's id
  late      answers after 3 s
  silent    never answers, and ignores SIGTERM
  flood     answers an endless line
  oldhello  refuses hello as a server of another protocol
PIDFILE, when given, receives the process id.
"""
import json
import os
import signal
import sys
import time

mode = sys.argv[1]
if len(sys.argv) > 2:
    with open(sys.argv[2], "w", encoding="ascii") as pidfile:
        pidfile.write(f"{os.getpid()}\n")


def send(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def answer(request, result):
    send(json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}))


def serve():
    for line in sys.stdin:
        request = json.loads(line)
        method = request["method"]
        if method == "hello":
            if mode == "oldhello":
                send(json.dumps({"jsonrpc": "2.0", "id": request["id"],
                                 "error": {"code": -32602, "message": "protocol 2 only"}}))
                continue
            answer(request, {"protocol": 1, "program": "fake", "read_only": False})
        elif method == "count":
            answer(request, 2)
            if mode == "quit":
                sys.exit(0)
        elif mode == "die":
            sys.exit(3)
        elif mode == "garbage":
            send("this is not JSON")
        elif mode == "otherid":
            send(json.dumps({"jsonrpc": "2.0", "id": request["id"] + 7, "result": 1}))
        elif mode == "late":
            time.sleep(3)
            answer(request, 1)
        elif mode == "silent":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            time.sleep(3600)
        elif mode == "flood":
            while True:
                sys.stdout.write("x" * 65536)
                sys.stdout.flush()


# The library drops a connection whose answer it refused; reading or writing
# after that is the end, not a fault worth a traceback on the test's stderr.
try:
    serve()
except (BrokenPipeError, ConnectionResetError):
    os._exit(0)  # no flush of what can no longer be written
