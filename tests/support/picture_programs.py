"""What the tests of the programs that take pictures share: an interpreter that has Pillow, the
app group's pictures folder, and a loopback file server for Pushmend's downloads.

Test scripts import it after putting this folder on sys.path.
"""
import http.server
import os
import plistlib
import subprocess
import sys
import threading


def pillow_python():
    """An interpreter that has Pillow: this one, or Debian's (python3-pil, scripts/install-deps.sh)."""
    for python in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([python, "-c", "import PIL"], capture_output=True).returncode == 0:
            return python
    raise AssertionError("no python3 with Pillow (scripts/install-deps.sh installs python3-pil)")


def app_group_pictures(root, glancewell):
    """Makes and gives the folder of the app group (Glancewell's, read from the Info.plist beside
    `glancewell`) in the container root `root`: Glancewell reads thumbnails only from there, so the
    pictures all three programs are given lie in it."""
    with open(os.path.join(os.path.dirname(glancewell), "Info.plist"), "rb") as f:
        group = "group." + plistlib.load(f)["CFBundleIdentifier"].rsplit(".", 1)[0]
    pictures = os.path.join(root, "Shared", "AppGroup", group)
    os.makedirs(pictures)
    return pictures


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serving(directory):
    """A loopback server of `directory` on an ephemeral port of 127.0.0.1, stopped by the caller
    (`shutdown()`, then `server_close()`)."""
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=directory, **kwargs)

        def log_message(self, *args):
            pass

    server = _Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
