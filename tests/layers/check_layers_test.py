#!/usr/bin/env python3
"""The layer check finds what it is there to find: a small tree with one fault of each kind."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
        return r.returncode, r.stdout


GOOD = {
    "src/services/base/err.h": "",
    "src/services/memcfg/cfg.h": '#include "err.h"\n',
    "src/services/memcfg/cfg_internal.h": '#include "cfg.h"\n',
    "src/services/memcfg/cfg.cpp": '#include "cfg_internal.h"\n',
    "src/psd/kuro_vam.h": "",
    "tools/cfgtool/cfgtool.cpp": '#include "cfg.h"\n#include "kuro_vam.h"\n',
}


class CheckLayers(unittest.TestCase):
    def test_a_sound_tree_passes(self):
        status, out = run(GOOD)
        self.assertEqual(status, 0, out)

    def test_each_fault_is_found(self):
        cases = [
            ("src/services/base/ver.cpp", '#include "cfg.h"\n', "upward, from layer base to memcfg"),
            ("src/services/memcfg/mem.cpp", '#include "cfg_internal.h"\n',
             "the internal header of another module (memcfg/cfg)"),
            ("src/psd/vamcpsd.cpp", '#include "err.h"\n', "src/psd may not include services"),
            ("src/vamtx/vamtdi.cpp", '#include "cfgtool.cpp"\n', "src/vamtx may not include tools"),
            ("tools/ipcdump/ipcdump.cpp", '#include "cfgtool.cpp"\n', "one tool's code in another"),
            ("src/services/base/err.cpp", '#include "err.h"\n#include "bytes.h"\n', None),
        ]
        for path, text, want in cases:
            with self.subTest(path=path):
                files = dict(GOOD)
                files[path] = text
                if want is None:  # an include of a file that is not there is left to the compiler
                    files["src/services/base/bytes.h"] = ""
                status, out = run(files)
                if want is None:
                    self.assertEqual(status, 0, out)
                else:
                    self.assertEqual(status, 1, out)
                    self.assertIn(want, out)

    def test_a_cycle_between_modules_is_found(self):
        files = dict(GOOD)
        files["src/services/memcfg/mem.h"] = '#include "tmr.h"\n'
        files["src/services/memcfg/tmr.h"] = '#include "mem.h"\n'
        status, out = run(files)
        self.assertEqual(status, 1, out)
        self.assertIn("include cycle between modules: memcfg/mem <-> memcfg/tmr", out)


if __name__ == "__main__":
    unittest.main()
