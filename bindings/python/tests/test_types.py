"""The type hints: the module passes mypy --strict, and they tell a
caller's code what each function takes and gives."""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

PACKAGE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))


@unittest.skipIf(importlib.util.find_spec("mypy") is None, "mypy is not installed (Debian: python3-mypy)")
class Types(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vorlix-types-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def mypy(self, *args):
        env = dict(os.environ, MYPYPATH=PACKAGE_DIR)
        return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                               "--cache-dir", os.path.join(self.dir, "cache"), *args],
                              env=env, cwd=self.dir, capture_output=True, text=True, timeout=240)

    def test_the_module_passes_strict_checking(self):
        result = self.mypy(os.path.join(PACKAGE_DIR, "vorlix"))
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)

    def test_callers_are_checked_against_the_hints(self):
        # snippet: the error code mypy must give, or None
        cases = {
            "sizes": ('size: tuple[int, int] = vorlix.fit("a.jpg", "b.jpg", 10, 10, quality=90, filter="point")\n'
                      'w, h = vorlix.exact(b"a", pathlib.Path("b"), 3, 4, filter=vorlix.Filter.POINT)', None),
            "count": ('n: int = vorlix.batch("in", "out", 5, 5, filter=2)', None),
            "outcomes": ('for o in vorlix.fit_all(vorlix.batch_pairs("in", "out", "jpg"), 9, 9):\n'
                         '    print(o.input, o.size[0] if o.size else o.error)', None),
            "bytes_pairs": ('b: list[tuple[bytes, bytes]] = vorlix.batch_pairs(b"in", "out")', None),
            "report": ('width: int = vorlix.info("a.png")["width"]', None),
            "block": ('with vorlix.settings(quality=50):\n    vorlix.percent("a", "b", 50)', None),
            "iterate": ('for o in vorlix.fit_iter([("a", "b")], 9, 9, shrink_only=True, memory=1 << 30):\n'
                        '    e: str | None = o.error', None),
            "shrink_only": ('s: tuple[int, int] = vorlix.thumbnail("a", "b", 9, shrink_only=True)', None),
            "os_error": ('try:\n    vorlix.fit("a", "b", 9, 9)\nexcept vorlix.VorlixError as e:\n'
                         '    code: int = e.errno\n    m: str = e.message', None),
            "iter_is_no_list": ('outcomes: list[vorlix.Outcome] = vorlix.fit_iter([], 9, 9)', "assignment"),
            "text_size": ('vorlix.fit("a", "b", "10", 10)', "arg-type"),
            "positional_setting": ('vorlix.fit("a", "b", 10, 10, 90)', "misc"),
            "str_pairs_as_bytes": ('c: list[tuple[bytes, bytes]] = vorlix.batch_pairs("in", "out")', "assignment"),
            "size_as_text": ('s: str = vorlix.thumbnail("a", "b", 9)', "assignment"),
            "unknown_report_key": ('vorlix.info("a")["depth"]', "typeddict-item"),
            "filter_object": ('vorlix.exact("a", "b", 1, 1, filter=1.5)', "arg-type"),
            "tree": ('import typing\n'
                     't: typing.Iterator[tuple[str, str]] = vorlix.batch_pairs("in", "out", recursive=True,\n'
                     '                                                         name="%s_t.jpg")\n'
                     'for o in vorlix.fit_iter(t, 9, 9, update=True):\n    done: bool = o.skipped', None),
            "tree_is_no_list": ('l: list[tuple[str, str]] = vorlix.batch_pairs("in", "out", recursive=True)',
                                "assignment"),
        }
        files = {}
        for name, (code, _) in cases.items():
            files[name] = os.path.join(self.dir, f"{name}.py")
            with open(files[name], "w") as f:
                f.write("import pathlib\nimport vorlix\n" + textwrap.dedent(code) + "\n")
        output = self.mypy(*files.values()).stdout
        for name, (_, code) in cases.items():
            with self.subTest(name):
                errors = [line for line in output.splitlines() if line.startswith(f"{name}.py:")]
                if code is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertTrue(errors and all(line.endswith(f"[{code}]") for line in errors), errors or output)


if __name__ == "__main__":
    unittest.main()


class RuntimeHints(unittest.TestCase):
    def test_every_public_name_has_hints_that_resolve_at_run_time(self):
        # typing.get_type_hints, as documentation tools and checkers of
        # arguments at run time read them: each name a hint uses must be
        # found from the module the function or class names as its own.
        import typing
        import vorlix
        for name in vorlix.__all__:
            with self.subTest(name):
                public = getattr(vorlix, name)
                hints = typing.get_type_hints(public)
                if callable(public) and not isinstance(public, type):
                    self.assertIn("return", hints)
