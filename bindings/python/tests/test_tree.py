"""Recursive batch_pairs(), update=True and name templates: for each tree of
the table, the outputs written, skipped and failed, and the files left in
the output folder."""

import os
import unittest

import vorlix

from helpers import Case, photo, write_png


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.add(os.path.relpath(path, root))
    return found


def image(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write_png(path, 30, 20, 3, photo)


def at_time(path, nanoseconds):
    os.utime(path, ns=(nanoseconds, nanoseconds))


T = 1_700_000_000 * 10**9


def nested(src, base):
    for name in ("c.png", "2024/b.png", "2024/trip/a.png", "2025/a.png"):
        image(os.path.join(src, name))
    return os.path.join(base, "out")


def loop(src, base):
    image(os.path.join(src, "a.png"))
    image(os.path.join(src, "sub/b.png"))
    image(os.path.join(base, "elsewhere/e.png"))
    os.symlink("..", os.path.join(src, "sub/loop"))
    os.symlink("../elsewhere", os.path.join(src, "link"))
    return os.path.join(base, "out")


def output_inside(src, base):
    image(os.path.join(src, "a.png"))
    image(os.path.join(src, "sub/b.png"))
    return os.path.join(src, "sub/thumbs")


def hidden(src, base):
    for name in ("a.png", ".b.png", ".cache/c.png"):
        image(os.path.join(src, name))
    return os.path.join(base, "out")


def two_folders(src, base):
    for name in ("x/a.png", "y/a.png", "x/b.png"):
        image(os.path.join(src, name))
    return os.path.join(base, "out")


def one_folder(src, base):
    for name in ("x/p.png", "x/p.bmp", "x/q.tga"):
        image(os.path.join(src, name))
    return os.path.join(base, "out")


def equal_times(src, base):
    out = os.path.join(base, "out")
    for name in ("a.png", "sub/b.png"):
        image(os.path.join(src, name))
        image(os.path.join(out, name))
        at_time(os.path.join(src, name), T + 5)
    at_time(os.path.join(out, "a.png"), T + 5)
    at_time(os.path.join(out, "sub/b.png"), T + 6)
    return out


def leftover(src, base):
    out = os.path.join(base, "out")
    image(os.path.join(src, "a.png"))
    at_time(os.path.join(src, "a.png"), T)
    os.makedirs(out)
    with open(os.path.join(out, ".a.png.0a1b2c.tmp"), "wb") as f:
        f.write(b"partial")
    return out


def too_long(src, base):
    deep = src
    for i in range(5):
        deep = os.path.join(deep, chr(ord("k") + i) * 200)
    image(os.path.join(deep, "far.png"))
    image(os.path.join(src, "near.png"))
    return os.path.join(base, "out")


def flat(src, base):
    out = os.path.join(base, "out")
    for name in ("a.png", "b.png", "sub/c.png"):
        image(os.path.join(src, name))
    image(os.path.join(out, "b-small.png"))
    at_time(os.path.join(src, "b.png"), T)
    return out


# tree, builder, batch_pairs options, fit_all options, (written, skipped, failed),
# outputs, a text each failure holds, run twice first
ROWS = [
    ("nested", nested, dict(recursive=True), {}, (4, 0, 0),
     {"c.png", "2024/b.png", "2024/trip/a.png", "2025/a.png"}, [], False),
    ("a loop and a link to a folder", loop, dict(recursive=True), {}, (2, 0, 0), {"a.png", "sub/b.png"}, [], False),
    ("links followed", loop, dict(recursive=True, follow_links=True), {}, (3, 0, 0),
     {"a.png", "sub/b.png", "link/e.png"}, [], False),
    ("the output inside the input, twice", output_inside, dict(recursive=True), {}, (2, 0, 0),
     {"a.png", "sub/b.png"}, [], True),
    ("a hidden folder and file", hidden, dict(recursive=True), {}, (1, 0, 0), {"a.png"}, [], False),
    ("two folders, one name", two_folders, dict(recursive=True, name="flat/%s.jpg"), {}, (1, 0, 2),
     {"flat/b.jpg"}, ["would both be written as"] * 2, False),
    ("one folder, one name", one_folder, dict(recursive=True, name="%s_thumb.jpg"), {}, (1, 0, 2),
     {"x/q_thumb.jpg"}, ["would both be written as"] * 2, False),
    ("equal times are stale", equal_times, dict(recursive=True), dict(update=True), (1, 1, 0),
     {"a.png", "sub/b.png"}, [], False),
    ("a leftover temporary", leftover, dict(recursive=True), dict(update=True), (1, 0, 0),
     {"a.png", ".a.png.0a1b2c.tmp"}, [], False),
    ("a path over the limit", too_long, dict(recursive=True), {}, (1, 0, 1), {"near.png"},
     ["exceeds 1023 bytes"], False),
    ("not recursive, with update and a name", flat, dict(name="%s-small.png"), dict(update=True), (1, 1, 0),
     {"a-small.png", "b-small.png"}, [], False),
]


class TreeTest(Case):
    def test_each_tree_gives_the_outputs_written_skipped_and_failed(self):
        for tree, build, pair_options, fit_options, counts, outputs, reasons, twice in ROWS:
            for executor in (None, "serial"):
                with self.subTest(tree=tree, executor=executor):
                    base = self.path(f"{build.__name__}-{executor}-{len(pair_options)}")
                    src = os.path.join(base, "src")
                    os.makedirs(src)
                    out = build(src, base)
                    options = dict(fit_options)
                    if executor:
                        options["executor"] = _Serial()
                    if twice:
                        vorlix.fit_all(vorlix.batch_pairs(src, out, **pair_options), 10, 10, **options)
                    outcomes = vorlix.fit_all(vorlix.batch_pairs(src, out, **pair_options), 10, 10, **options)
                    written = sum(o.size is not None for o in outcomes)
                    skipped = sum(o.skipped for o in outcomes)
                    failures = [o.error for o in outcomes if o.error]
                    self.assertEqual((written, skipped, len(failures)), counts, outcomes)
                    self.assertEqual(files_under(out), outputs)
                    for failure, reason in zip(failures, reasons):
                        self.assertIn(reason, failure)

    def test_pairs_come_before_the_walk_ends(self):
        src = self.path("src")
        for i in range(3):
            image(os.path.join(src, f"d{i}", "a.png"))
        pairs = vorlix.batch_pairs(src, self.path("out"), recursive=True)
        first, _ = next(pairs)
        # The other folders are read only now: what they held is gone.
        for i in range(3):
            other = os.path.join(src, f"d{i}", "a.png")
            if other != first:
                os.remove(other)
        self.assertEqual(list(pairs), [])

    def test_bad_templates_and_a_missing_folder_raise_at_the_call(self):
        for bad in ("%x.png", "%s", "/abs/%s.png", "a//%s.png", "../%s.png", "%s.gif", ""):
            with self.subTest(bad=bad):
                self.assertRaises(ValueError, vorlix.batch_pairs, self.dir, self.path("o"), name=bad)
        self.assertRaises(ValueError, vorlix.batch_pairs, self.dir, self.path("o"), "png", name="%s.jpg")
        with self.assertRaises(vorlix.VorlixError):
            vorlix.batch_pairs(self.path("missing"), self.path("o"), recursive=True)


class EarlyFailureTest(Case):
    def test_a_pair_that_fails_before_any_work_is_an_outcome_in_the_default_pool(self):
        # A path of the wrong type failed the whole call with "too many
        # values to unpack" instead of giving the pair its outcome.
        outcomes = vorlix.fit_all([(1, self.path("o.png")), (self.src, self.path("p.png"))], 10, 10)
        self.assertEqual([o.error is None for o in outcomes], [False, True])
        self.assertIn("not int", outcomes[0].error)
        self.assertEqual(outcomes[1].size, (10, 5))


class _Serial:
    """An executor that runs each call at once, in this process."""

    def submit(self, fn, *args):
        import concurrent.futures
        future = concurrent.futures.Future()
        future.set_result(fn(*args))
        return future


if __name__ == "__main__":
    unittest.main()
