#!/usr/bin/env python3
"""Serves the files of one folder on 127.0.0.1 with Content-Length, using sendfile so the server is
never the slow side of a download benchmark. Prints the port on its first line of output."""
import os
import socket
import socketserver
import sys
import urllib.parse


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return
            data += chunk
        target = data.split(b" ", 2)[1].decode()
        path = os.path.join(ROOT, urllib.parse.unquote(target.lstrip("/")))
        if not os.path.isfile(path) or os.path.commonpath([ROOT, os.path.realpath(path)]) != ROOT:
            self.request.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        size = os.path.getsize(path)
        self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
        with open(path, "rb") as f:
            self.request.sendfile(f)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    ROOT = os.path.realpath(sys.argv[1])
    with Server(("127.0.0.1", 0), Handler) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()
