"""The benchmark's colour difference against published answers: CIEDE2000
on the 34 pairs of Sharma, Wu and Dalal's test data (2005), and sRGB to
CIELAB on the primaries, whose values are the standards' own."""
import math
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "peers"))

try:
    from PIL import Image
except ImportError as e:
    raise unittest.SkipTest("Pillow is not installed (%s); Debian: apt-get install python3-pil" % e)

from scoring import delta_e_2000, delta_e_stats, percentile, psnr, srgb_to_lab  # noqa: E402

# L1, a1, b1, L2, a2, b2, CIEDE2000
SHARMA = [
    (50.0000, 2.6772, -79.7751, 50.0000, 0.0000, -82.7485, 2.0425),
    (50.0000, 3.1571, -77.2803, 50.0000, 0.0000, -82.7485, 2.8615),
    (50.0000, 2.8361, -74.0200, 50.0000, 0.0000, -82.7485, 3.4412),
    (50.0000, -1.3802, -84.2814, 50.0000, 0.0000, -82.7485, 1.0000),
    (50.0000, -1.1848, -84.8006, 50.0000, 0.0000, -82.7485, 1.0000),
    (50.0000, -0.9009, -85.5211, 50.0000, 0.0000, -82.7485, 1.0000),
    (50.0000, 0.0000, 0.0000, 50.0000, -1.0000, 2.0000, 2.3669),
    (50.0000, -1.0000, 2.0000, 50.0000, 0.0000, 0.0000, 2.3669),
    (50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0009, 7.1792),
    (50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0010, 7.1792),
    (50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0011, 7.2195),
    (50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0012, 7.2195),
    (50.0000, -0.0010, 2.4900, 50.0000, 0.0009, -2.4900, 4.8045),
    (50.0000, -0.0010, 2.4900, 50.0000, 0.0010, -2.4900, 4.8045),
    (50.0000, -0.0010, 2.4900, 50.0000, 0.0011, -2.4900, 4.7461),
    (50.0000, 2.5000, 0.0000, 50.0000, 0.0000, -2.5000, 4.3065),
    (50.0000, 2.5000, 0.0000, 73.0000, 25.0000, -18.0000, 27.1492),
    (50.0000, 2.5000, 0.0000, 61.0000, -5.0000, 29.0000, 22.8977),
    (50.0000, 2.5000, 0.0000, 56.0000, -27.0000, -3.0000, 31.9030),
    (50.0000, 2.5000, 0.0000, 58.0000, 24.0000, 15.0000, 19.4535),
    (50.0000, 2.5000, 0.0000, 50.0000, 3.1736, 0.5854, 1.0000),
    (50.0000, 2.5000, 0.0000, 50.0000, 3.2972, 0.0000, 1.0000),
    (50.0000, 2.5000, 0.0000, 50.0000, 1.8634, 0.5757, 1.0000),
    (50.0000, 2.5000, 0.0000, 50.0000, 3.2592, 0.3350, 1.0000),
    (60.2574, -34.0099, 36.2677, 60.4626, -34.1751, 39.4387, 1.2644),
    (63.0109, -31.0961, -5.8663, 62.8187, -29.7946, -4.0864, 1.2630),
    (61.2901, 3.7196, -5.3901, 61.4292, 2.2480, -4.9620, 1.8731),
    (35.0831, -44.1164, 3.7933, 35.0232, -40.0716, 1.5901, 1.8645),
    (22.7233, 20.0904, -46.6940, 23.0331, 14.9730, -42.5619, 2.0373),
    (36.4612, 47.8580, 18.3852, 36.2715, 50.5065, 21.2231, 1.4146),
    (90.8027, -2.0831, 1.4410, 91.1528, -1.6435, 0.0447, 1.4441),
    (90.9257, -0.5406, -0.9208, 88.6381, -0.8985, -0.7239, 1.5381),
    (6.7747, -0.2908, -2.4247, 5.8714, -0.0985, -2.2286, 0.6377),
    (2.0776, 0.0795, -1.1350, 0.9033, -0.0636, -0.5514, 0.9082),
]

# 8-bit sRGB, CIELAB (D65)
PRIMARIES = [
    ((0, 0, 0), (0.0, 0.0, 0.0)),
    ((255, 255, 255), (100.0, 0.0, 0.0)),
    ((255, 0, 0), (53.2408, 80.0925, 67.2032)),
    ((0, 255, 0), (87.7347, -86.1827, 83.1793)),
    ((0, 0, 255), (32.2970, 79.1875, -107.8602)),
]


class Scoring(unittest.TestCase):
    def test_ciede2000_matches_the_published_pairs_both_ways(self):
        for *pair, expected in SHARMA:
            lab1, lab2 = tuple(pair[:3]), tuple(pair[3:])
            with self.subTest(lab1=lab1, lab2=lab2):
                self.assertAlmostEqual(delta_e_2000(lab1, lab2), expected, places=4)
                self.assertAlmostEqual(delta_e_2000(lab2, lab1), expected, places=4)

    def test_srgb_primaries_in_cielab(self):
        for rgb, lab in PRIMARIES:
            with self.subTest(rgb=rgb):
                for got, want in zip(srgb_to_lab(*rgb), lab):
                    self.assertAlmostEqual(got, want, delta=0.01)

    def test_picture_statistics(self):
        # Half the pixels differ by one colour pair: the mean is half its
        # difference, the 95th percentile all of it; PSNR falls with the error.
        a = Image.new("RGB", (8, 8), (120, 60, 30))
        b = a.copy()
        b.paste((130, 60, 30), (0, 0, 8, 4))
        one = delta_e_2000(srgb_to_lab(120, 60, 30), srgb_to_lab(130, 60, 30))
        mean, p95 = delta_e_stats(a, b)
        self.assertAlmostEqual(mean, one / 2)
        self.assertAlmostEqual(p95, one)
        self.assertEqual(delta_e_stats(a, a), (0.0, 0.0))
        self.assertAlmostEqual(psnr(a, b), 10 * math.log10(255 * 255 / (100 / 2 / 3)), places=6)
        self.assertEqual(percentile([4, 1, 3, 2], 50), 2.5)
        with self.assertRaises(ValueError):
            delta_e_stats(a, Image.new("RGB", (8, 7)))


if __name__ == "__main__":
    unittest.main()
