"""Model download and model naming, against plain-Python ways of doing the same.

Run: python bench/bench_model.py [--size MB] [--runs N]

- Download of an archive (default 200 MB, random and so incompressible) from a
  loopback HTTP server into the model store with unpacking, by download_url,
  next to requests streaming the same URL into a file in 1 MiB chunks plus
  tarfile extracting it (with the 'data' filter where the interpreter has it).
  The archive is built in a temporary directory that is removed at the end.
- _safe_extract of an uncompressed archive of 2000 small members (files in
  nested directories and links between them), next to tarfile's own
  extractall with the 'data' filter (or without a filter where the
  interpreter has none): the cost of the checks per member.
- check_model_type on a directory of 1000 files, next to the same rule
  cascade written in Python.
- detect_model_architecture per call, next to the same cascade in Python.

Prints figures only; asserts nothing.
"""

import argparse
import functools
import http.server
import io
import logging
import os
import shutil
import subprocess
import tarfile
import tempfile
import threading
import time
import timeit

import requests

from tarn_sdk.detection import arch_sniff
from tarn_sdk.model import fetch

MiB = 1048576


def build_archive(directory, size):
    """directory/model.tar.xz holding model/ with a few files of `size` bytes in all."""
    path = os.path.join(directory, "model.tar.xz")
    parts = [("model/weights.bin", size - size // 8), ("model/extra.bin", size // 8 - 4096), ("model/labels.txt", 4096)]
    xz = shutil.which("xz")
    plain = path[: -len(".xz")]
    with tarfile.open(plain if xz else path, "w" if xz else "w:xz", **({} if xz else {"preset": 0})) as tar:
        for name, length in parts:
            info = tarfile.TarInfo(name)
            info.size = length
            info.mode = 0o644
            info.mtime = int(time.time())
            tar.addfile(info, io.BytesIO(os.urandom(length)))
    if xz:  # the xz tool compresses on several threads: a much shorter build
        subprocess.run([xz, "-0", "-T4", plain], check=True)
    return path


def serve(directory):
    handler = functools.partial(_QuietHandler, directory=directory)
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def with_requests_and_tarfile(url, store):
    local = os.path.join(store, "model.tar.xz")
    reply = requests.get(url, stream=True, timeout=300)
    with open(local, "wb") as f:
        for chunk in reply.iter_content(chunk_size=MiB):
            f.write(chunk)
    with tarfile.open(local, "r:xz") as tar:
        if hasattr(tarfile, "data_filter"):
            tar.extractall(store, filter="data")
        else:
            tar.extractall(store)
    os.remove(local)
    return os.path.join(store, "model")


def with_fetch(url, store):
    fetch.BASE_MODEL_DIR = store
    return fetch.download_url(url)


def bench_download(size_mb, runs):
    work = tempfile.mkdtemp(prefix="bench_model_")
    try:
        served = os.path.join(work, "served")
        os.mkdir(served)
        started = time.perf_counter()
        archive = build_archive(served, size_mb * MiB)
        archive_size = os.path.getsize(archive)
        print("archive: %.1f MB, built in %.1f s" % (archive_size / 1e6, time.perf_counter() - started))
        httpd = serve(served)
        url = "http://127.0.0.1:%d/model.tar.xz" % httpd.server_address[1]
        results = {"download_url": [], "requests + tarfile": []}
        for _ in range(runs):
            for name, fn in (("download_url", with_fetch), ("requests + tarfile", with_requests_and_tarfile)):
                store = os.path.join(work, "store")
                os.mkdir(store)
                t0 = time.perf_counter()
                model_dir = fn(url, store)
                elapsed = time.perf_counter() - t0
                assert os.path.getsize(os.path.join(model_dir, "labels.txt")) == 4096
                shutil.rmtree(store)
                results[name].append(elapsed)
        httpd.shutdown()
        httpd.server_close()
        ours, ref = min(results["download_url"]), min(results["requests + tarfile"])
        print("%-22s %10s %12s" % ("download + unpack", "best s", "MB/s"))
        for name, t in (("download_url", ours), ("requests + tarfile", ref)):
            print("%-22s %10.2f %12.1f" % (name, t, archive_size / t / 1e6))
        print("throughput ratio download_url / reference: %.2f (target >= 0.9)" % (ref / ours))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def many_members(count):
    """An uncompressed archive of `count` members: files three directories
    deep, and every tenth a link to a file beside it."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        for i in range(count):
            name = "model/d%d/e%d/f%d/m%d" % (i % 7, i % 5, i % 3, i)
            info = tarfile.TarInfo(name)
            if i % 10 == 9:
                info.type = tarfile.SYMTYPE
                info.linkname = "m%d" % (i - 1)
                tar.addfile(info)
            else:
                data = b"x" * 64
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def bench_extract(runs, count=2000):
    data = many_members(count)
    work = tempfile.mkdtemp(prefix="bench_extract_")

    def reference(tar, path):
        if hasattr(tarfile, "data_filter"):
            tar.extractall(path, filter="data")
        else:
            tar.extractall(path)

    try:
        times = {"_safe_extract": [], "tarfile extractall": []}
        for i in range(runs):
            for name, fn in (("_safe_extract", fetch._safe_extract), ("tarfile extractall", reference)):
                target = os.path.join(work, "%s-%d" % (name.split()[0], i))
                os.mkdir(target)
                with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as tar:
                    t0 = time.perf_counter()
                    fn(tar, target)
                    times[name].append(time.perf_counter() - t0)
                shutil.rmtree(target)
        print("\n%-34s %10s %10s %10s" % ("unpack %d members, us/member" % count, "best", "median", "worst"))
        for name, ts in times.items():
            ts = sorted(t / count * 1e6 for t in ts)
            print("%-34s %10.1f %10.1f %10.1f" % (name, ts[0], ts[len(ts) // 2], ts[-1]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def python_check_model_type(model_dir):
    def get_extensions(dir_path):
        return list({os.path.splitext(f)[1].lower() for f in os.listdir(dir_path)
                     if os.path.isfile(os.path.join(dir_path, f))})

    def get_sub_dirs(dir_path):
        return [d for d in os.listdir(dir_path) if os.path.isdir(os.path.join(dir_path, d))]

    def has(exts, dir_path):
        found = get_extensions(dir_path)
        return all(e in found for e in exts)

    def has_dir(name, dir_path):
        return name in get_sub_dirs(dir_path)

    t = fetch.MODEL_TYPE
    if has([".weights"], model_dir) and ("yolov" in model_dir or "yolo_" in model_dir):
        return t.TF_YOLO
    if has([".xml", ".bin"], model_dir):
        return t.OPENVINO
    if has([".tflite"], model_dir):
        return t.TF_LITE
    if has([".trt"], model_dir):
        return t.TensorRT
    if "yolo" in model_dir.lower() and (has([".pb"], model_dir) or has_dir("saved_model", model_dir)):
        return t.TF_YOLO
    if has_dir("saved_model", model_dir) and has([".pb"], os.path.join(model_dir, "saved_model")):
        return t.TF_V2
    if not has_dir("saved_model", model_dir) and has([".pb"], model_dir):
        return t.TF_V1
    if has([".weights"], model_dir):
        return t.TF_V2
    if has([".cfg", ".pt"], model_dir):
        return t.TORCH
    return None


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def bench_model_type():
    work = tempfile.mkdtemp(prefix="bench_model_type_")
    try:
        cases = {}
        for label, extra in (("first rule (.xml+.bin)", ["m.xml", "m.bin"]), ("no rule fits", [])):
            d = os.path.join(work, label.split()[0])
            os.mkdir(d)
            for i in range(1000 - len(extra)):
                open(os.path.join(d, "frame_%04d.txt" % i), "w").close()
            for name in extra:
                open(os.path.join(d, name), "w").close()
            cases[label] = d
        print("\n%-26s %14s %14s" % ("check_model_type, 1000 files", "kit ms/call", "python ms/call"))
        for label, d in cases.items():
            assert fetch.check_model_type(d) == python_check_model_type(d)
            print("%-26s %14.3f %14.3f" % (label, best(lambda: fetch.check_model_type(d), 20) * 1e3,
                                           best(lambda: python_check_model_type(d), 20) * 1e3))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def python_detect(model_name, base_model=None):
    A = arch_sniff.ModelArchitecture
    name = model_name.lower()
    if base_model and base_model != "other" and base_model in [getattr(A, a) for a in dir(A)
                                                                 if not a.startswith("_")]:
        if base_model not in name:
            arch_sniff.logger.warning(f"Base model '{base_model}' not found in model name '{model_name}'")
        return base_model
    if "yolor" in name:
        return A.YOLOR
    if "yolox" in name:
        return A.YOLOX
    if "yolo" in name:
        for v, arch in (("v3", A.YOLOv3), ("v4", A.YOLOv4)):
            if v in name:
                return (A.YOLOv3_TINY if v == "v3" else A.YOLOv4_TINY) if "tiny" in name else arch
        for v, arch in (("v5", A.YOLOv5), ("v6", A.YOLOv6), ("v7", A.YOLOv7), ("v8", A.YOLOv8), ("v9", A.YOLOv9)):
            if v in name:
                return arch
        return A.OTHER
    if "ssd" in name:
        return A.SSD
    if A.RT_DETR in name:
        return A.RT_DETR
    if A.RF_DETR in name:
        return A.RF_DETR
    if "faster" in name and "rcnn" in name:
        return A.FasterRCNN
    arch_sniff.logger.info(f"Could not detect architecture from model name '{model_name}', defaulting to '{A.OTHER}'")
    return A.OTHER


def bench_architecture():
    quiet = logging.getLogger("bench-quiet")
    quiet.disabled = True
    arch_sniff.logger = quiet
    cases = [("yolov5s.pt", None), ("YOLOv3-Tiny.weights", None), ("my_detector.onnx", None), ("best.pt", "yolov8")]
    print("\n%-34s %14s %14s" % ("detect_model_architecture", "kit us/call", "python us/call"))
    for name, hint in cases:
        assert arch_sniff.detect_model_architecture(name, hint) == python_detect(name, hint)
        print("%-34s %14.2f %14.2f" % ("%s, hint %s" % (name, hint),
                                       best(lambda: arch_sniff.detect_model_architecture(name, hint), 20000) * 1e6,
                                       best(lambda: python_detect(name, hint), 20000) * 1e6))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=200, help="archive size in MB (default 200)")
    parser.add_argument("--runs", type=int, default=2, help="downloads per method; the best counts")
    args = parser.parse_args()
    quiet = logging.getLogger("bench-quiet")
    quiet.disabled = True
    fetch.logger = quiet
    bench_download(args.size, args.runs)
    bench_extract(max(args.runs, 5))
    bench_model_type()
    bench_architecture()


if __name__ == "__main__":
    main()
