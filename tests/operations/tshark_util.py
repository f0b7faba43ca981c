"""Running tshark with the psdlink dissector and reading what it decoded.

tshark runs with a HOME of its own, so that neither the personal Wireshark preferences nor a
psdlink.lua already switched on in the personal plugin folder take part. As root, tshark prints a
warning about running as root on standard error; that line is expected and dropped, anything
else there fails the run (a Lua error while loading the script lands there).
"""
import json
import os
import subprocess
import tempfile

ROOT_WARNING = 'Running as user "root" and group "root". This could be dangerous.'


class TsharkError(Exception):
    pass


def _env(home):
    env = dict(os.environ)
    env["HOME"] = home
    env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
    env.pop("WIRESHARK_CONFIG_DIR", None)
    return env


def run(lua, pcap, prefs=(), extra=()):
    """tshark's JSON packets of pcap, decoded with the script lua; prefs are NAME:VALUE."""
    with tempfile.TemporaryDirectory() as home:
        cmd = ["tshark", "-n", "-2", "-r", pcap, "-X", "lua_script:" + lua, "-T", "json",
               "--no-duplicate-keys"]
        for p in prefs:
            cmd += ["-o", p]
        cmd += list(extra)
        proc = subprocess.run(cmd, env=_env(home), capture_output=True, timeout=600)
    err = [line for line in proc.stderr.decode(errors="replace").splitlines()
           if line.strip() and line.strip() != ROOT_WARNING]
    if proc.returncode != 0 or err:
        raise TsharkError("tshark exited %d: %s" % (proc.returncode, "\n".join(err)))
    return [Packet(p) for p in json.loads(proc.stdout.decode() or "[]")]


class Packet:
    """One decoded packet: every field by its filter name (a list of values each) and the
    expert messages."""

    def __init__(self, raw):
        self.raw = raw
        self.fields = {}
        self.experts = []
        self._walk(raw.get("_source", {}).get("layers", {}))

    def _add(self, key, value):
        if isinstance(value, list):
            for v in value:
                self._add(key, v)
            return
        if isinstance(value, dict):
            self._walk(value)
            return
        self.fields.setdefault(key, []).append(value)
        if key == "_ws.expert.message":
            self.experts.append(value)

    def _walk(self, node):
        for key, value in node.items():
            if isinstance(value, dict):
                self._walk(value)
            elif isinstance(value, list) and value and isinstance(value[0], dict):
                for v in value:
                    self._walk(v)
            else:
                self._add(key, value)
        # A field with a subtree appears as "name" and "name_tree".

    def get(self, name):
        values = self.fields.get(name)
        return values[0] if values else None

    def all(self, name):
        return self.fields.get(name, [])

    def text(self):
        return json.dumps(self.raw, ensure_ascii=False)

    def faults(self):
        """Lua errors and the dissector's own fault notes."""
        t = self.text()
        return [m for m in ("Lua Error", "psdlink dissector fault", "Dissector bug") if m in t]


def lua_loaded(lua, folder):
    """True when tshark runs the script (Lua may be off for root in some builds): one PSD
    message decodes with its CRC check."""
    import wire
    path = os.path.join(folder, "probe.pcap")
    wire.write_pcap(path, [wire.udp_packet("127.0.0.1", 40000, "127.0.0.1", 11000,
                                           wire.psd_message(wire.tag([wire.text_frame("TIT2", "x")])))])
    packets = run(lua, path)
    return bool(packets) and packets[0].get("psd.crc_ok") == "1"
