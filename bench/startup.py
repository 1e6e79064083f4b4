#!/usr/bin/env python3
"""Wall times of zelimg commands as processes, start-up included, beside libjpeg-turbo.

    bench/startup.py [BUILD_DIR] [RUNS]     (default: build, 40 runs)

Prints the median of RUNS runs in ms of: zelimg --help and info (almost all
start-up) beside `djpeg -version`; one 4096 x 3072 photograph-like image
converted JPEG -> Targa, PNG -> Targa and Targa -> JPEG (quality 90) (a
quarter of RUNS, an eighth for PNG, at least 5) beside bench/direct_convert
(the direct libjpeg-turbo and libpng loops: decode into one buffer and write
it at once, read the file at once and encode its rows), `djpeg -targa` (24-bit Targa, streamed row by row) and `cjpeg -quality
90 -targa`, with the ratio to zelimg's time (above 1: slower than zelimg).
The commands of a group run in turn, round by round, so that load from other
processes falls on all of them alike. ZEL_PIN=CPU runs every command on that
one CPU (taskset), which keeps the worker threads' placement out of the
figures. The registry, settings and images live
in a temporary folder (TMPDIR=/dev/shm keeps disk write-back out of the
conversions) and the module is registered before timing starts.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"  # Debian's, which has Pillow


def make_images(work, w=4096, h=3072):
    """Smooth gradients, shapes and mild noise, as src.jpg (quality 90), src.tga and src.png."""
    code = r"""
import random, sys
from PIL import Image, ImageDraw, ImageFilter
work, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(7)
base = Image.linear_gradient("L").resize((w, h))
img = Image.merge("RGB", (base, base.rotate(90).resize((w, h)),
                          Image.radial_gradient("L").resize((w, h))))
d = ImageDraw.Draw(img)
for _ in range(300):
    x, y, s = random.randrange(w), random.randrange(h), random.randrange(20, w // 6)
    d.ellipse((x, y, x + s, y + s), fill=tuple(random.randrange(256) for _ in range(3)))
img = img.filter(ImageFilter.GaussianBlur(2))
noise = Image.effect_noise((w, h), 12).convert("L")
img = Image.merge("RGB", [Image.blend(c, noise, 0.08) for c in img.split()])
img.save(f"{work}/src.jpg", quality=90)
img.save(f"{work}/src.tga")
img.save(f"{work}/src.png")
"""
    subprocess.run([PYTHON, "-c", code, work, str(w), str(h)], check=True)


def medians(group, runs, env):
    """The median wall time in ms of each (name, argv) of `group`, run in turn."""
    times = [[] for _ in group]
    for _ in range(runs):
        for i, (_, argv) in enumerate(group):
            start = time.perf_counter()
            subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            times[i].append((time.perf_counter() - start) * 1000)
    return [statistics.median(t) for t in times]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    zelimg = os.path.join(build, "zelimg")
    direct = os.path.join(build, "bench", "direct_convert")
    if not os.path.exists(direct):
        sys.exit(f"{direct} is missing: cmake --build {build} --target direct_convert")
    work = tempfile.mkdtemp(prefix="zelimgio-startup.")
    try:
        env = dict(os.environ, ZELIMGIO_REGISTRY=f"{work}/registry.db",
                   XDG_CONFIG_HOME=f"{work}/config", XDG_DATA_HOME=f"{work}/data")
        make_images(work)
        subprocess.run([zelimg, "register"], env=env, check=True, stdout=subprocess.DEVNULL)
        sample = os.path.join(ROOT, "examples", "sample.tga")
        jpg, tga, png = f"{work}/src.jpg", f"{work}/src.tga", f"{work}/src.png"
        # (name, argv, index of the zelimg command it is set beside)
        groups = [
            (runs, [("zelimg --help", [zelimg, "--help"], None),
                    ("zelimg info examples/sample.tga", [zelimg, "info", sample], None),
                    ("djpeg -version", ["djpeg", "-version"], 0)]),
            (max(5, runs // 4), [
                ("zelimg convert src.jpg out.tga", [zelimg, "convert", jpg, f"{work}/z.tga"], None),
                ("direct_convert tga src.jpg out.tga", [direct, "tga", jpg, f"{work}/dc.tga"], 0),
                ("zelimg convert src.jpg out.tga --set type=24",
                 [zelimg, "convert", jpg, f"{work}/z24.tga", "--set", "type=24"], None),
                ("djpeg -targa -outfile out.tga src.jpg",
                 ["djpeg", "-targa", "-outfile", f"{work}/d.tga", jpg], 2)]),
            (max(5, runs // 8), [
                ("zelimg convert src.png out.tga", [zelimg, "convert", png, f"{work}/zp.tga"], None),
                ("direct_convert png src.png out.tga", [direct, "png", png, f"{work}/dp.tga"], 0)]),
            (max(5, runs // 4), [
                ("zelimg convert src.tga out.jpg --set quality=90",
                 [zelimg, "convert", tga, f"{work}/z.jpg", "--set", "quality=90"], None),
                ("direct_convert jpg src.tga out.jpg 90",
                 [direct, "jpg", tga, f"{work}/dc.jpg", "90"], 0),
                ("cjpeg -quality 90 -targa -outfile out.jpg src.tga",
                 ["cjpeg", "-quality", "90", "-targa", "-outfile", f"{work}/c.jpg", tga], 0)]),
        ]
        pin = os.environ.get("ZEL_PIN")
        prefix = ["taskset", "-c", pin] if pin else []
        for n, group in groups:
            times = medians([(name, prefix + argv) for name, argv, _ in group], n, env)
            for (name, _, against), ms in zip(group, times):
                ratio = f"  ({ms / times[against]:.2f})" if against is not None else ""
                print(f"{ms:9.2f} ms  {name}{ratio}  (median of {n})", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
