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
  hugecount answers count with 2**31 - 1 cards
  mute      never answers, not even hello, and ignores SIGTERM
  stubborn  answers properly, but ignores SIGTERM and the end of its input
  pad65536  answers with lines of exactly 65,536 bytes (the limit)
  pad65537  answers with lines of 65,537 bytes, one past it
  pad69000  answers with lines of 69,000 bytes
  nul       answers with a NUL byte inside the line
  eproto    answers with the far side's own EPROTO
  osc       writes an OSC escape sequence on its standard error first
  slowrange answers each range read properly, 400 ms after it came
  v1        speaks protocol 1 only, as cardlnk 1.1.0: refuses hello in any
            other, reads register OFFSET as OFFSET + 1, takes writes, and
            knows no range methods
  v1slow    as v1, each read or write answered 300 ms after it came
and, speaking protocol 2, answers range requests with values that lie:
  few       one element fewer than asked
  many      one element more
  wide      the first element a digit wider than its width
  pastdone  a failure with done equal to the count
  donevalues  a failure with done 1 and the values of two elements
  writeanswer a write answered with a number instead of null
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


def padded(request, result, size):
    text = json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result})
    send(text[:-1] + " " * (size - len(text)) + "}")


LIARS = ("few", "many", "wide", "pastdone", "donevalues", "writeanswer")


def old_protocol(request):
    params = request.get("params", {})
    if mode == "v1slow":
        time.sleep(0.3)
    if request["method"] == "read":
        answer(request, (params["offset"] + 1) & 0xFF)
    elif request["method"] == "write":
        answer(request, None)
    else:
        send(json.dumps({"jsonrpc": "2.0", "id": request["id"],
                         "error": {"code": -32601, "message": "Method not found"}}))


def lie(request):
    params = request["params"]
    digits = 2 * params["width"]
    count = params.get("count", len(params.get("values", "")) // digits)
    if mode == "few":
        answer(request, "00" * (count - 1) * params["width"])
    elif mode == "many":
        answer(request, "00" * (count + 1) * params["width"])
    elif mode == "wide":
        answer(request, "1" + "0" * (count * digits))
    elif mode == "writeanswer":
        answer(request, 5 if request["method"] == "write_range" else "00" * count * params["width"])
    else:
        done = count if mode == "pastdone" else 1
        given = done if mode == "pastdone" else 2
        send(json.dumps({"jsonrpc": "2.0", "id": request["id"], "error": {
            "code": -32000, "message": "Input/output error",
            "data": {"errno": 5, "name": "EIO", "done": done, "values": "00" * given * params["width"]}}}))


def serve():
    if mode in ("mute", "stubborn"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if mode == "mute":
        time.sleep(3600)
    if mode == "osc":
        sys.stderr.write("\x1b]0;owned\x07 far message\n")
        sys.stderr.flush()
    for line in sys.stdin:
        request = json.loads(line)
        method = request["method"]
        if mode.startswith("v1") and method not in ("hello", "count"):
            old_protocol(request)
            continue
        if method in ("read_range", "write_range") and mode in LIARS:
            lie(request)
            continue
        if method == "read_range" and mode == "slowrange":
            time.sleep(0.4)
            answer(request, "00" * request["params"]["count"] * request["params"]["width"])
            continue
        if method == "hello":
            if mode.startswith("v1") and request["params"].get("protocol") != 1:
                send(json.dumps({"jsonrpc": "2.0", "id": request["id"], "error": {
                    "code": -32602, "message": "Invalid params: this server speaks protocol 1 only"}}))
                continue
            if mode in LIARS or mode == "slowrange":
                answer(request, {"protocol": 2, "program": "fake", "read_only": False})
                continue
            if mode == "oldhello":
                send(json.dumps({"jsonrpc": "2.0", "id": request["id"],
                                 "error": {"code": -32602, "message": "protocol 2 only"}}))
                continue
            answer(request, {"protocol": 1, "program": "fake", "read_only": False})
        elif method == "count":
            answer(request, 2**31 - 1 if mode == "hugecount" else 2)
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
        elif mode.startswith("pad"):
            padded(request, 7, int(mode[3:]))
        elif mode == "nul":
            send(json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": 7}) + "\0 ")
        elif mode == "eproto":
            send(json.dumps({"jsonrpc": "2.0", "id": request["id"], "error": {
                "code": -32000, "message": "Protocol error", "data": {"errno": 71, "name": "EPROTO"}}}))
        elif mode in ("stubborn", "osc"):
            answer(request, 7)
        elif mode == "flood":
            while True:
                sys.stdout.write("x" * 65536)
                sys.stdout.flush()


# The library drops a connection whose answer it refused; reading or writing
# after that is the end, not a fault worth a traceback on the test's stderr.
try:
    serve()
    if mode == "stubborn":
        time.sleep(3600)
except (BrokenPipeError, ConnectionResetError):
    os._exit(0)  # no flush of what can no longer be written
