"""fit_all() on a Dask cluster: a LocalCluster of worker processes on
loopback, one thread each, sharing this machine's file system."""

import importlib.util
import os
import shutil
import tempfile
import unittest

import vorlix
from helpers import photo, write_png


def worker_state():
    """Runs on each worker: where it found vorlix and its library."""
    import vorlix as module
    return os.getpid(), module._loader.library_file()


def skip_reason():
    if importlib.util.find_spec("distributed") is None:
        return "dask.distributed is not installed (Debian: python3-distributed)"
    checked = os.environ.get("VORLIX_CHECKED_BUILD")
    if checked:
        return (f"{checked} build: the cluster's worker processes run the same library calls as the "
                "process pool tests, which this build runs; starting a cluster adds only time")
    return None


@unittest.skipIf(skip_reason(), skip_reason())
class Cluster(unittest.TestCase):
    def setUp(self):
        import distributed
        vorlix.reset()
        self.dir = tempfile.mkdtemp(prefix="vorlix-dask-")
        self.addCleanup(shutil.rmtree, self.dir)
        # Workers inherit this environment: VORLIX_LIBRARY and PYTHONPATH
        # where the tests run from the build tree, nothing where the package
        # is installed.
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None, silence_logs=40)
        self.addCleanup(cluster.close)
        self.client = distributed.Client(cluster)
        self.addCleanup(self.client.close)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_outcomes_match_a_sequential_run_byte_for_byte(self):
        pairs = []
        for n in range(8):
            source = self.path(f"in-{n}.png")
            write_png(source, 30 + 7 * n, 50 - 3 * n, 3, photo)
            pairs.append((source, self.path(f"out-{n}.{('png', 'jpg', 'bmp', 'tga')[n % 4]}")))
        with open(self.path("broken.jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff not a whole JPEG")
        pairs.insert(3, (self.path("broken.jpg"), self.path("broken-out.png")))
        # A module-wide setting of this process reaches the workers with the tasks.
        vorlix.set_filter("triangle")

        outcomes = vorlix.fit_all(pairs, 20, 20, executor=self.client.get_executor(), quality=55)

        self.assertEqual([(o.input, o.output) for o in outcomes], pairs)
        for (source, destination), outcome in zip(pairs, outcomes):
            with self.subTest(source=os.path.basename(source)):
                reference = self.path("reference" + os.path.splitext(destination)[1])
                try:
                    size = vorlix.fit(source, reference, 20, 20, quality=55)
                except vorlix.VorlixError as e:
                    self.assertEqual((outcome.size, outcome.error), (None, str(e)))
                    self.assertFalse(os.path.exists(destination))
                    continue
                self.assertEqual((outcome.size, outcome.error), (size, None))
                with open(reference, "rb") as a, open(destination, "rb") as b:
                    self.assertEqual(a.read(), b.read())
        self.assertIsNotNone(outcomes[3].error)

        # The work was done by the workers, each with the library loaded once.
        states = self.client.run(worker_state)
        self.assertEqual(len(states), 2)
        loaded = [library for pid, library in states.values() if library is not None]
        self.assertTrue(loaded, states)
        self.assertNotIn(os.getpid(), [pid for pid, _ in states.values()])


if __name__ == "__main__":
    unittest.main()
