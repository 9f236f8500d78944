#!/usr/bin/env python3
"""The provider of the example configuration: a small in-memory CRM.

orvane posts {"action": ..., "params": {...}} to this server for the "api"
and "dynamic_dir" nodes of examples/orvane.json:

  get_user     params {"id"}          -> the user as JSON, or 404
  update_user  params {"id", fields}  -> the updated user as JSON
  list_teams   params {}              -> {"entries": [{"name": ...}, ...]}

Run it with `python3 examples/provider.py [--port 8787]`. It uses the
standard library only and prints "listening on <url>" once it is ready.
"""

import argparse
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USERS = {
    "1": {"id": "1", "name": "Ada Lovelace", "email": "ada@example.com", "team": "research"},
    "2": {"id": "2", "name": "Grace Hopper", "email": "grace@example.com", "team": "support"},
}
TEAMS = ["research", "sales", "support"]
LOCK = threading.Lock()


def get_user(params):
    with LOCK:
        user = USERS.get(str(params.get("id", "")))
        return (200, user) if user else (404, "no such user")


def update_user(params):
    user_id = str(params.get("id", ""))
    if not user_id:
        return 400, "missing id"
    with LOCK:
        user = USERS.setdefault(user_id, {"id": user_id})
        for key, value in params.items():
            if key != "id":
                user[key] = value
        return 200, dict(user)


def list_teams(_params):
    return 200, {"entries": [{"name": name, "kind": "dir", "mode": "0555"} for name in TEAMS]}


ACTIONS = {"get_user": get_user, "update_user": update_user, "list_teams": list_teams}


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length) or b"{}")
            action = ACTIONS.get(request.get("action"))
            params = request.get("params") or {}
        except (ValueError, AttributeError):
            return self.answer(400, "request must be a JSON object")
        if action is None:
            return self.answer(400, "unknown action")
        self.answer(*action(params))

    def do_GET(self):
        self.answer(200, "ok" if self.path == "/healthz" else "post actions here")

    def answer(self, status, body):
        if isinstance(body, str):
            data, kind = body.encode(), "text/plain; charset=utf-8"
        else:
            data, kind = json.dumps(body).encode(), "application/json"
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, fmt, *args):
        sys.stderr.write("provider: " + (fmt % args) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8787, help="0 picks a free port")
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    print(f"listening on http://{args.host}:{server.server_address[1]}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
