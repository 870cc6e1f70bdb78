"""Cost of writing one record through RedisWrapper.

Run: python bench/bench_redis_write.py [--quick]

Two records, as a detection node writes them, are stored and announced on a
redis-server started here on a free loopback port (no persistence):

- 100 detection dictionaries, without frame;
- the same with the frame text of a 1920x1080 JPEG (about 640 kB).

For each record:

1. direct `RedisWrapper.write_tarn_data(record, key)` (thread=False), per
   call, which serialises the record, stores it with SET and, once the
   SET's reply says stored, publishes "1" on key + "_notify": two round
   trips;
2. a raw redis-py pipeline (no transaction) of SET and PUBLISH of the same
   orjson bytes, made once beforehand: one round trip, nothing else;
3. the same pipeline with the orjson serialisation of the record in each
   call, i.e. the same work as (1) in one round trip;

and, to tell where the time of (1) goes:

4. the orjson serialisation alone;
5. redis-py's client `execute_command("SET", ...)`, then `publish(...)`, of
   the prepared bytes: two round trips, each taking the pool's connection
   and giving it back.

They are timed in short blocks taken one after the other, many times over,
so that a change of machine load falls on all alike; each turn gives the
ratios to (2) and (1)/(3).  Printed are the medians with the quartiles and
the range over the turns.

Then the server's side: CPU time of Redis's main thread per write (INFO cpu)
and the microseconds per call of the commands each road sends (INFO
commandstats).  Last, records per second through the background writer
(thread=True) for a burst of records followed by flush().
"""

import logging
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import orjson
import redis

from tarn_sdk.redis.redis_wrapper import _JSON_OPTIONS, RedisWrapper, _json_default

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

HOST = "127.0.0.1"
KEY = "redis_bench-node_0"


def start_redis(workdir):
    with socket.socket() as s:
        s.bind((HOST, 0))
        port = s.getsockname()[1]
    binary = shutil.which("redis-server") or "/usr/bin/redis-server"
    proc = subprocess.Popen(
        [binary, "--port", str(port), "--bind", HOST, "--save", "", "--appendonly", "no",
         "--dir", workdir],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    client = redis.Redis(host=HOST, port=port)
    for _ in range(500):
        try:
            if client.ping():
                return proc, port, client
        except redis.RedisError:
            time.sleep(0.01)
    proc.kill()
    raise SystemExit("redis-server did not start")


def detection_record(count=100):
    result = [
        {
            "class_id": i % 80,
            "label": ("car", "person", "truck", "bicycle")[i % 4],
            "score": round(0.5 + (i % 50) / 100.0, 4),
            "tlwh": [round(0.01 * (i % 90), 6), round(0.005 * (i % 180), 6), 0.0625, 0.125],
            "roi_id": ["zone-%d" % (i % 3)],
            "roi_name": ["Zone %d" % (i % 3)],
        }
        for i in range(count)
    ]
    meta = {
        "ts": 1797475901.123456,
        "source": {"id": "cam-1", "type": "video-feed", "name": "Gate camera",
                   "source_name": "video-feed_0", "source_key": "cam-1_0",
                   "output_port_idx": 0, "frame_id": 1234, "ts": 1797475901.0},
        "module": {"id": "det-1", "type": "tarn-detect", "feed_port_idx": 0},
        "frame_format": {},
    }
    return {"meta": meta, "result": result, "frame": None}


def frame_record():
    from bench_tarn_data import frame_1080p

    from tarn_sdk.redis.utils import Encoder, img_to_str

    record = detection_record()
    record["frame"] = img_to_str(image=frame_1080p(), encoder=Encoder.JPG, with_base64=False)
    record["meta"]["frame_format"] = {"encoder": "jpg", "with_base64": False}
    return record


def per_call(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def spread(values, scale=1.0):
    """Median (quartiles, range) of ``values``, as text."""
    values = sorted(v * scale for v in values)
    quartiles = statistics.quantiles(values, n=4)
    return "%8.2f  (quartiles %.2f-%.2f, range %.2f-%.2f)" % (
        statistics.median(values), quartiles[0], quartiles[2], values[0], values[-1])


def main_thread_cpu(client):
    info = client.info("cpu")
    return info["used_cpu_user_main_thread"] + info["used_cpu_sys_main_thread"]


def server_cost(client, fn, number):
    """Redis main-thread CPU seconds per call of ``fn``, and the commands
    it ran with their microseconds per call."""
    client.config_resetstat()
    before = main_thread_cpu(client)
    for _ in range(number):
        fn()
    cpu = (main_thread_cpu(client) - before) / number
    stats = client.info("commandstats")
    commands = {
        name[len("cmdstat_"):]: (s["calls"] / number, s["usec_per_call"])
        for name, s in stats.items()
        if name[len("cmdstat_"):] not in ("info", "config|resetstat")
    }
    return cpu, commands


def measure(label, record, wrapper, raw, client, turns, block, server_writes):
    payload = orjson.dumps(record, default=_json_default, option=_JSON_OPTIONS)
    channel = KEY + "_notify"

    def kit():
        wrapper.write_tarn_data(record, KEY)

    def pipeline_bytes():
        pipe = raw.pipeline(transaction=False)
        pipe.set(KEY, payload)
        pipe.publish(channel, "1")
        pipe.execute()

    def pipeline_serialising():
        data = orjson.dumps(record, default=_json_default, option=_JSON_OPTIONS)
        pipe = raw.pipeline(transaction=False)
        pipe.set(KEY, data)
        pipe.publish(channel, "1")
        pipe.execute()

    def serialise():
        orjson.dumps(record, default=_json_default, option=_JSON_OPTIONS)

    def client_two_steps():
        if raw.execute_command("SET", KEY, payload):
            raw.publish(channel, "1")

    roads = {
        "kit": kit,
        "pipeline": pipeline_bytes,
        "pipeline_serialising": pipeline_serialising,
        "serialise": serialise,
        "client_two_steps": client_two_steps,
    }
    for fn in roads.values():  # warm up
        per_call(fn, 4 * block)

    times = {name: [] for name in roads}
    for _ in range(turns):
        for name, fn in roads.items():
            times[name].append(per_call(fn, block))

    def ratios(name, to="pipeline"):
        return [a / b for a, b in zip(times[name], times[to])]

    print("%s: %d bytes of JSON; %d turns of %d calls of each" % (label, len(payload), turns, block))
    for name, text in (
        ("kit", "write_tarn_data, direct"),
        ("pipeline", "redis-py pipeline SET + PUBLISH of prepared bytes"),
        ("pipeline_serialising", "the same pipeline serialising each record"),
        ("serialise", "serialisation of the record alone"),
        ("client_two_steps", "redis-py client SET, then PUBLISH, of prepared bytes"),
    ):
        print("  %-58s %s us" % (text, spread(times[name], 1e6)))
    print("  %-58s %s" % ("ratio write_tarn_data / pipeline of prepared bytes", spread(ratios("kit"))))
    print("  %-58s %s" % ("ratio write_tarn_data / pipeline serialising each record",
                          spread(ratios("kit", "pipeline_serialising"))))
    print("  %-58s %s" % ("ratio serialisation / pipeline of prepared bytes", spread(ratios("serialise"))))
    print("  %-58s %s" % ("ratio client SET, then PUBLISH / pipeline of prepared bytes",
                          spread(ratios("client_two_steps"))))
    for name, fn in (("write_tarn_data", kit), ("pipeline", pipeline_bytes)):
        cpu, commands = server_cost(client, fn, server_writes)
        print("  server, %-16s main thread %7.1f us CPU per write; %s" % (
            name + ":", cpu * 1e6, ", ".join(
                "%s %.4g x %.2f us" % (cmd, calls, usec)
                for cmd, (calls, usec) in sorted(commands.items()))))

    burst = max(server_writes, 200)
    rates = []
    for _ in range(3):
        writer = RedisWrapper(host=HOST, port=raw.connection_pool.connection_kwargs["port"], thread=True)
        start = time.perf_counter()
        for _ in range(burst):
            writer.write_tarn_data(record, KEY)
        writer.flush()
        rates.append(burst / (time.perf_counter() - start))
        writer.close()
    print("  %-58s %9.0f /s  (range %.0f-%.0f)" % (
        "background writer, %d records then flush()" % burst, statistics.median(rates),
        min(rates), max(rates)))


def main():
    quick = "--quick" in sys.argv

    logging.getLogger("REDIS").setLevel(logging.ERROR)  # a burst warns of its backlog
    workdir = tempfile.mkdtemp(prefix="bench-redis-")
    proc, port, client = start_redis(workdir)
    try:
        wrapper = RedisWrapper(host=HOST, port=port)
        raw = redis.Redis(host=HOST, port=port)
        measure("100 detections, no frame", detection_record(), wrapper, raw, client,
                40 if quick else 300, 50, 2000 if quick else 20000)
        measure("100 detections and the frame text of a 1920x1080 JPEG", frame_record(),
                wrapper, raw, client, 15 if quick else 100, 10, 200 if quick else 1000)
        print("goal: write_tarn_data at most 1.2 x the pipeline of prepared bytes for the "
              "frame record")
        wrapper.close()
        raw.close()
    finally:
        client.close()
        proc.terminate()
        proc.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
