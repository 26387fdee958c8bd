"""The layering check against small checkouts of its own: every kind of break is named by its file
and line and fails the check; a tree that keeps the rules passes."""

import atexit
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1)

DOC = """# Architecture

## Folders and the direction of dependencies

Bottom to top:

    common, platform, host, host/qt, cli

## Next
"""


def checkout(files):
    root = pathlib.Path(tempfile.mkdtemp())
    atexit.register(shutil.rmtree, root, True)
    (root / "docs").mkdir()
    (root / "docs" / "ARCHITECTURE.md").write_text(DOC)
    for name, text in files.items():
        path = root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def run(root):
    done = subprocess.run([sys.executable, CHECK, str(root)], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.splitlines()


SOUND = {
    "common/a.h": "#include <unistd.h>\n",
    "platform/p.cpp": '#include "common/a.h"\n#include <sys/stat.h>\n',
    "platform/linux/l.cpp": '#include "platform/p.h"\n',
    "host/h.cpp": '#include "platform/p.h"\n#include "host/h.h"\n#include <vector>\n',
    "host/h_test.cpp": '#include "host/rig.h"\n#include "tests/support/temp_dir.h"\n#include <signal.h>\n',
    "host/rig.h": "#include <fcntl.h>\n",
    "host/qt/w.cpp": '#include "host/h.h"\n',
    "cli/main.cpp": '#include "host/qt/w.h"\n',
}


class CheckLayering(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes(self):
        self.assertEqual(run(checkout(SOUND)), (0, []))

    def test_each_break_is_named_by_file_and_line(self):
        files = dict(SOUND)
        files.update({
            "platform/p.cpp": '#include "common/a.h"\n#include "host/h.h"\n',
            "host/h.cpp": '#include "platform/p.h"\n\n#include <pthread.h>\n',
            "host/w.cpp": '#include "host/qt/w.h"\n',
            "host/lib.cpp": '#include "tests/support/temp_dir.h"\n',
            # A header that library code includes is library code, whoever else includes it.
            "host/shared.h": "#include <unistd.h>\n",
            "host/user.cpp": '#include "host/shared.h"\n',
            "extra/e.cpp": "\n",
        })
        status, lines = run(checkout(files))
        self.assertEqual(status, 1)
        self.assertEqual(sorted(lines), sorted([
            'src/extra: folder is not in the order of docs/ARCHITECTURE.md',
            'src/platform/p.cpp:2: "host/h.h" is in host/, which is above platform/ in the order',
            'src/host/h.cpp:3: <pthread.h> is a system header; only src/platform/ and src/common/ '
            '(and test files) include it',
            'src/host/w.cpp:1: "host/qt/w.h" is in host/qt/, which is above host/ in the order',
            'src/host/lib.cpp:1: "tests/support/temp_dir.h" is test support; only test files include it',
            'src/host/shared.h:1: <unistd.h> is a system header; only src/platform/ and src/common/ '
            '(and test files) include it',
        ]))

    def test_a_listed_folder_that_is_gone_is_a_break(self):
        files = {k: v for k, v in SOUND.items() if not k.startswith("cli/")}
        status, lines = run(checkout(files))
        self.assertEqual(status, 1)
        self.assertEqual(lines, ["docs/ARCHITECTURE.md: the order lists cli, which is not a folder under src/"])


if __name__ == "__main__":
    unittest.main()
