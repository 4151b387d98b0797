"""A container for rvz's end-to-end tests: a main bundle (Pushmend's), the app group's user
defaults as a property list and the RezadiVuzizu directory, and rvz run over it."""

import os
import plistlib
import subprocess

GROUP = "group.com.dravik.lumora"


class Container:
    def __init__(self, root, rvz):
        self.root = root
        self.rvz_path = rvz
        bundle = os.path.join(root, "Lumora.app", "PlugIns", "Pushmend.appex")
        os.makedirs(bundle)
        with open(os.path.join(bundle, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.dravik.lumora.Pushmend",
                           "NSExtension": {"NSExtensionPointIdentifier": "com.apple.usernotifications.service"}}, f)
        self.env = dict(os.environ, KV_MAIN_BUNDLE=bundle)
        self.group = os.path.join(root, "c", "Shared", "AppGroup", GROUP)
        self.prefs = os.path.join(self.group, "Library", "Preferences", GROUP + ".plist")

    def write_defaults(self, values=None, overrides=None):
        os.makedirs(os.path.dirname(self.prefs), exist_ok=True)
        d = {}
        if values is not None:
            d["KVRezadiVuzizuStartupConfigs"] = values
        if overrides is not None:
            d["KVRezadiVuzizuStartupConfigsOverride"] = overrides
        with open(self.prefs, "wb") as f:
            plistlib.dump(d, f)

    def read_defaults(self):
        with open(self.prefs, "rb") as f:
            return plistlib.load(f)

    def write_sessions(self, text):
        d = os.path.join(self.group, "rezadivuzizu")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "past-sessions.json"), "w") as f:
            f.write(text)

    def rvz(self, *args, stdin=None):
        return subprocess.run([self.rvz_path, "--container-root", os.path.join(self.root, "c"), *args], input=stdin,
                              capture_output=True, text=True, env=self.env, timeout=60)

    def lines(self, commands):
        p = self.rvz(stdin="\n".join(commands) + "\n")
        return p.returncode, p.stdout.splitlines(), p.stderr
