#!/usr/bin/env python3
"""Benchmark of berthstow's archive backup and restore against GNU tar and
bsdtar on the same data, with a warm page cache and with a cold one.

    bench/bench.py [--runs N] [--large-runs N] [--datasets small,large,...] [--work DIR]
                   [--prefix NAME-] [--cache warm,cold]

Each dataset is generated once (reproducibly, from a fixed seed) under the
work directory, copied into the anonymous volume of a container on the local
daemon, and then archived and extracted N times by every tool, in rounds of
one run of each tool. The table
gives the median time, the spread (min..max), throughput, peak RSS and the
ratio to GNU tar (`tar --format=posix --sort=name` for backups, `tar -xf` of
that archive for restores; "tar posix sorted + sync" is the same followed by
`sync` of the archive and its directory, the durable time to compare with
berthstow's, which flushes its archive before it reports it; "tar -xf +
sync" likewise for restores, which berthstow makes durable before it
reports them). A restore
run includes both passes over the
archive, its progress lines (to a file) and the creation of the container.

"berthstow --pause" (mixed only) backs up the container while it runs,
frozen for the reading; the line after the table gives how long it was
held (berthstow --verbose says) against the run's whole time.

"read floor" is bench/read_floor.cpp: the sorted walk and a read of every
file to the end, with nothing written; "read floor 16 readers" is the same
with the files read by 16 threads at once.

Cold cache: before every timed run the page cache, dentries and inodes are
dropped (sync, then `echo 3 > /proc/sys/vm/drop_caches`, which needs root),
so that the data is read from the disk. The scaling series runs warm only.
Every run is also timed "durable": the run followed by a `sync`, so that
a tool that leaves its output to the kernel's write-back and one that
makes it durable itself are compared on the same terms.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.environ.get("BERTHSTOW_BINARY", os.path.join(ROOT, "build-bench", "berthstow"))
READ_FLOOR_SOURCE = os.path.join(ROOT, "bench", "read_floor.cpp")
IMAGE = "bstest-busybox:1"
PREFIX = "bsbench-"
GNU_TIME = "/usr/bin/time"

# name: (kind, parameter, data directory). scale-100k is the small set
# itself: measured once when both are asked for.
DATASETS = {
    "small": ("small", 100_000, "small"),
    "mixed": ("mixed", 3_000, "mixed"),
    "large": ("large", 4, "large"),
    "scale-10k": ("small", 10_000, "scale-10k"),
    "scale-100k": ("small", 100_000, "small"),
    "scale-300k": ("small", 300_000, "scale-300k"),
}
DEFAULT_SETS = "small,mixed,scale-10k,scale-100k,scale-300k,large"
SCALE_SETS = ("scale-10k", "scale-100k", "scale-300k")
CACHES = ("warm", "cold")
# Free space that "large" needs under the work directory besides its 4 GiB
# of data: at most the copy in the container's volume and three archives of
# 4 GiB at once, and a margin.
LARGE_SPACE = 17 << 30

# The targets: the largest ratio of berthstow to GNU tar (posix, sorted) for
# a backup and to tar -xf for a restore, by dataset and cache.
BACKUP_TARGET = {
    ("small", "warm"): 0.45, ("small", "cold"): 0.4,
    ("mixed", "warm"): 0.5, ("mixed", "cold"): 0.5,
    ("large", "warm"): 0.6, ("large", "cold"): 0.6,
    ("scale-300k", "warm"): 0.5,
}
RESTORE_TARGET = {
    ("small", "warm"): 0.3, ("small", "cold"): 0.4,
    ("mixed", "warm"): 0.4, ("mixed", "cold"): 0.5,
    ("large", "warm"): 0.6, ("large", "cold"): 0.6,
    ("scale-300k", "warm"): 0.35,
}
RSS_TARGET_KIB = 32 * 1024
# Targets of the compressed rows: each berthstow row against GNU tar with the
# same compressor, and its peak RSS with compression on every CPU.
COMPRESSED_TARGETS = (
    ("berthstow zstd", "backup", "tar zstd -T0 + sync", 0.4),
    ("berthstow gzip", "backup", "tar -z + sync", 0.3),
    ("berthstow zstd", "restore", "tar -I zstd -xf", 0.4),
    ("berthstow gzip", "restore", "tar -xzf", 0.5),
    ("berthstow -o - into a file", "backup", "berthstow", 1.1),
)
COMPRESSED_RSS_KIB = 64 * 1024
# Compressed sizes of ours and of zstd -3 of GNU tar's archive, by dataset.
sizes = {}
# The datasets whose backup is also run with --pause, its hold time against
# the run's own time: (hold s, run s) of each run, by dataset and cache.
HOLD_SETS = ("mixed",)
HOLDS = {}


# ---------------------------------------------------------------- datasets

def write_file(path, size, rnd, block):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            off = rnd.randrange(0, len(block) - n + 1) if n < len(block) else 0
            f.write(block[off:off + n])
            left -= n


def gen_small(root, files, rnd, block):
    # Four levels: root/aa/bb/cc/file; 100 files per leaf directory.
    per_leaf = 100
    leaves = (files + per_leaf - 1) // per_leaf
    fan = max(2, round(leaves ** (1 / 3) + 0.5))
    made = 0
    for a in range(fan):
        for b in range(fan):
            for c in range(fan):
                if made >= files:
                    return
                d = os.path.join(root, f"d{a:02}", f"d{b:02}", f"d{c:02}")
                os.makedirs(d, exist_ok=True)
                for i in range(min(per_leaf, files - made)):
                    write_file(os.path.join(d, f"f{i:03}.dat"), rnd.randint(1024, 16384), rnd, block)
                    made += 1


def gen_large(root, files, rnd, block):
    os.makedirs(root, exist_ok=True)
    for i in range(files):
        write_file(os.path.join(root, f"big{i}.bin"), 1 << 30, rnd, block)


def gen_mixed(root, files, rnd, block):
    os.makedirs(root, exist_ok=True)
    for i in range(files):
        d = os.path.join(root, f"dir{i % 40:02}", f"sub{i % 7}")
        os.makedirs(d, exist_ok=True)
        size = rnd.randint(2 << 20, 8 << 20) if i % 60 == 0 else rnd.randint(0, 64 << 10)
        write_file(os.path.join(d, f"file{i:05}"), size, rnd, block)
        if i % 15 == 0:
            os.symlink(f"file{i:05}", os.path.join(d, f"link{i:05}"))
    for i in range(100):
        os.makedirs(os.path.join(root, "empty", f"e{i:03}"), exist_ok=True)


def generate(name, work):
    kind, param, dirname = DATASETS[name]
    root = os.path.join(work, "data", dirname)
    stamp = root + ".done"
    if os.path.exists(stamp):
        return root
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    rnd = random.Random(f"berthstow-{dirname}")
    block = rnd.randbytes(1 << 20)
    print(f"generating {name} in {root}", flush=True)
    {"small": gen_small, "large": gen_large, "mixed": gen_mixed}[kind](root, param, rnd, block)
    open(stamp, "w").close()
    return root


def tree_stats(root):
    files = 0
    size = 0
    for dirpath, dirnames, filenames in os.walk(root):
        for n in filenames:
            st = os.lstat(os.path.join(dirpath, n))
            files += 1
            size += st.st_size
        files += len([d for d in dirnames])
    return files, size


# ----------------------------------------------------------------- running

def sh(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def timed(argv, cwd, stdout_path):
    """Runs argv under GNU time; returns (wall seconds, peak RSS in KiB,
    wall seconds of the run and a sync after it). The wall time is taken
    here: time's own has a resolution of 10 ms."""
    tfile = stdout_path + ".time"
    with open(stdout_path, "wb") as out:
        start = time.monotonic()
        r = subprocess.run([GNU_TIME, "-o", tfile, "-f", "%M"] + argv, cwd=cwd, stdout=out,
                           stderr=subprocess.PIPE)
        secs = time.monotonic() - start
        os.sync()
        durable = time.monotonic() - start
    if r.returncode != 0:
        sys.exit(f"failed ({r.returncode}): {' '.join(argv)}\n{r.stderr.decode(errors='replace')}"
                 f"\n{open(stdout_path, errors='replace').read()[-2000:]}")
    rss = open(tfile).read().split()[-1]
    return secs, int(rss), durable


def drop_container(name):
    subprocess.run(["docker", "rm", "-f", "-v", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_container(name, data):
    drop_container(name)
    sh(["docker", "create", "--name", name, "-v", "/data", IMAGE, "/bin/sleep", "3600"])
    info = json.loads(sh(["docker", "inspect", name]).stdout)[0]
    source = next(m["Source"] for m in info["Mounts"] if m["Destination"] == "/data")
    sh(["cp", "-a", data + "/.", source + "/"])
    return source


def read_floor(work):
    """Builds bench/read_floor.cpp into the work directory when it is newer."""
    exe = os.path.join(work, "read_floor")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(READ_FLOOR_SOURCE):
        sh(["g++", "-std=c++20", "-O2", "-pthread", "-o", exe, READ_FLOOR_SOURCE])
    return exe


def settle(cache):
    """Writes back what earlier runs left dirty, so that no run pays for
    another's; then keeps the page cache (warm) or empties it (cold)."""
    os.sync()
    if cache == "cold":
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")


def warm(path):
    subprocess.run(["sh", "-c", 'find "$1" -type f -print0 | xargs -0 -r cat > /dev/null', "sh", path],
                   check=True)


class Row:
    def __init__(self, tool, op, times, rss, files, size, durable):
        self.tool, self.op, self.times, self.rss = tool, op, times, rss
        self.files, self.size, self.durable = files, size, durable

    @property
    def median(self):
        return statistics.median(self.times)

    @property
    def durable_median(self):
        return statistics.median(self.durable)


def measure(runs, files, size, runners):
    """Times each (tool, op, run_once) of runners `runs` times, in rounds: one
    run of each, then the next round, so that a machine whose speed
    drifts over the minutes (a virtual disk, the host's write-back) weighs
    on every tool alike rather than on whichever ran last. Rows in the
    order of runners."""
    taken = [([], [], []) for _ in runners]
    for _ in range(runs):
        for (tool, op, run_once), (times, rss, durable) in zip(runners, taken):
            t, m, d = run_once()
            times.append(t)
            rss.append(m)
            durable.append(d)
    return [Row(tool, op, times, max(rss), files, size, durable)
            for (tool, op, _), (times, rss, durable) in zip(runners, taken)]


def hold_run(cname, out, archive, cache, holds):
    """A backup with --pause of the container, running for it: its time, and
    how long it says it held the container (added to holds with the run's
    own time), which should be all of it but the start-up and the daemon's
    inspection."""
    def once():
        sh(["docker", "start", cname])
        if os.path.exists(archive):
            os.unlink(archive)
        settle(cache)
        stdout = os.path.join(out, "hold.stdout")
        taken = timed([BINARY, "backup", "--tar", "--pause", "--verbose", cname], out, stdout)
        held = [line for line in open(stdout, errors="replace") if line.startswith("Held ")]
        holds.append((float(held[-1].split()[-2]) / 1000, taken[0]))
        sh(["docker", "kill", cname])
        return taken
    return once


def bench_dataset(name, work, runs, floor, json_mode, prefix, caches):
    """Measures one dataset with each cache state asked for; returns the
    entry count, the size and the rows by cache state."""
    data = generate(name, work)
    files, size = tree_stats(data)
    out = os.path.join(work, "out", name)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    cname = prefix + name
    posix = os.path.join(out, "posix.tar")
    other = os.path.join(out, "other.tar")
    archive = os.path.join(out, IMAGE.replace(":", "-") + "-" + cname + ".tar")
    results = {}
    for cache in caches:
        holds = HOLDS.setdefault((name, cache), [])
        source = make_container(cname, data)
        parent, base = os.path.dirname(source), os.path.basename(source)
        if cache == "warm":
            warm(source)
        cold = cache == "cold"

        def run_tool(argv, output=None, keep=True):
            # Every run writes a new archive: truncating the last one would make
            # the file system write it back first. An archive that nothing
            # reads later goes right after its run, so that a round holds at
            # most one of them beside the two that the restores read.
            def once():
                if output and os.path.exists(output):
                    os.unlink(output)
                settle(cache)
                taken = timed(argv, out, os.path.join(out, "stdout"))
                if output and not keep and os.path.exists(output):
                    os.unlink(output)
                return taken
            return once

        # berthstow makes its archive durable (fsync of the file, rename, fsync
        # of the directory) before it reports it; "+ sync" is the same for tar.
        durable = os.path.join(out, "durable.tar")
        runners = [
            ("read floor", "backup", run_tool([floor, source])),
            ("read floor 16 readers", "backup", run_tool([floor, "--readers", "16", source])),
            ("berthstow", "backup", run_tool([BINARY, "backup", "--tar", cname], archive)),
            ("tar posix sorted", "backup",
             run_tool(["tar", "--format=posix", "--sort=name", "-cf", posix, "-C", parent, base], posix)),
            ("tar posix sorted + sync", "backup",
             run_tool(["sh", "-c", 'tar --format=posix --sort=name -cf "$1" -C "$2" "$3" && sync "$1" .',
                       "sh", durable, parent, base], durable, keep=False)),
        ]
        # The other archivers only for comparison, with the cache warm.
        if not cold:
            runners += [
                ("tar posix sorted no a/ctime", "backup",
                 run_tool(["tar", "--format=posix", "--sort=name", "--pax-option=delete=atime,delete=ctime",
                           "-cf", other, "-C", parent, base], other, keep=False)),
                ("tar -cf", "backup", run_tool(["tar", "-cf", other, "-C", parent, base], other, keep=False)),
                ("bsdtar", "backup", run_tool(["bsdtar", "-cf", other, "-C", parent, base], other, keep=False)),
            ]
        # Compressed archives and the pipe, against GNU tar with the same
        # compressor, with the cache warm.
        zst, gz = archive + ".zst", archive + ".gz"
        piped = os.path.join(out, "piped.tar")
        if not cold:
            runners += [
                ("berthstow zstd", "backup",
                 run_tool([BINARY, "backup", "--tar", "--compress", "zstd", cname], zst)),
                ("tar zstd -T0 + sync", "backup",
                 run_tool(["sh", "-c", 'tar --format=posix --sort=name -I "zstd -T0" -cf "$1" -C "$2" "$3" '
                           '&& sync "$1" .', "sh", durable, parent, base], durable, keep=False)),
                ("berthstow gzip", "backup",
                 run_tool([BINARY, "backup", "--tar", "--compress", "gzip", cname], gz)),
                ("tar -z + sync", "backup",
                 run_tool(["sh", "-c", 'tar --format=posix --sort=name -czf "$1" -C "$2" "$3" && sync "$1" .',
                           "sh", durable, parent, base], durable, keep=False)),
                ("berthstow -o - into a file", "backup",
                 run_tool(["sh", "-c", '"$1" backup --tar -o - "$2" | cat > "$3"', "sh", BINARY, cname,
                           piped], piped, keep=False)),
            ]
        if name in HOLD_SETS:
            runners.append(("berthstow --pause", "backup", hold_run(cname, out, archive, cache, holds)))
        rows = measure(runs, files, size, runners)
        if not cold:
            # The size of ours against zstd -3 of GNU tar's archive.
            zstd3 = os.path.join(out, "zstd3.tar.zst")
            sh(["sh", "-c", 'zstd -q -3 -T0 -c "$1" > "$2"', "sh", posix, zstd3])
            sizes[name] = (os.path.getsize(zst), os.path.getsize(zstd3))
            os.unlink(zstd3)
        if not cold and json_mode:
            rows += measure(1, files, size, [("berthstow json mode", "backup", run_tool([BINARY, "backup", cname]))])

        # Restore: the container and its volume go first; the restore creates a
        # new container and fills its new volume.
        def restore_once():
            drop_container(cname)
            settle(cache)
            return timed([BINARY, "restore", archive], out, os.path.join(out, "restore.stdout"))

        def extract(argv):
            def once():
                target = os.path.join(out, "x")
                shutil.rmtree(target, ignore_errors=True)
                os.makedirs(target)
                settle(cache)
                return timed(argv + ["-C", target], out, os.path.join(out, "stdout"))
            return once

        def restore_of(path):
            def once():
                drop_container(cname)
                settle(cache)
                return timed([BINARY, "restore", path], out, os.path.join(out, "restore.stdout"))
            return once

        # berthstow's restore is on disk before it reports it (a syncfs of
        # each file system it wrote to); "+ sync" is the same for tar.
        runners = [("berthstow", "restore", restore_once),
                   ("tar -xf", "restore", extract(["tar", "-xf", posix])),
                   ("tar -xf + sync", "restore",
                    extract(["sh", "-c", 'tar -xf "$1" "$2" "$3" && sync', "sh", posix]))]
        if not cold:
            runners.append(("bsdtar -xf", "restore", extract(["bsdtar", "-xf", posix])))
            runners += [
                ("berthstow zstd", "restore", restore_of(zst)),
                ("tar -I zstd -xf", "restore", extract(["tar", "-I", "zstd", "-xf", zst])),
                ("berthstow gzip", "restore", restore_of(gz)),
                ("tar -xzf", "restore", extract(["tar", "-xzf", gz])),
            ]
        rows += measure(runs, files, size, runners)
        drop_container(cname)
        shutil.rmtree(os.path.join(out, "x"), ignore_errors=True)
        results[cache] = rows
    shutil.rmtree(out, ignore_errors=True)
    return files, size, results


def ratio(rows, tool, op, base_tool, durable=False):
    by = {(r.tool, r.op): r for r in rows}
    if durable:
        return by[(tool, op)].durable_median / by[(base_tool, op)].durable_median
    return by[(tool, op)].median / by[(base_tool, op)].median


def report(name, files, size, rows, cache):
    print(f"\n## {name}: {files} entries, {size / 1e6:.1f} MB ({cache} cache, {len(rows[0].times)} runs)")
    print(f"{'op':8} {'tool':30} {'median s':>9} {'spread s':>15} {'MB/s':>8} {'files/s':>10} "
          f"{'us/file':>8} {'peak RSS':>10} {'vs GNU tar':>10} {'durable s':>10} {'durable vs':>10}")
    base = {r.op: r for r in rows if r.tool in ("tar posix sorted", "tar -xf")}
    for r in rows:
        m = r.median
        b = base.get(r.op)
        rel = f"{m / b.median:.2f}x" if b and b.median else "-"
        drel = f"{r.durable_median / b.durable_median:.2f}x" if b and b.durable_median else "-"
        print(f"{r.op:8} {r.tool:30} {m:9.3f} {min(r.times):7.3f}..{max(r.times):<7.3f} "
              f"{r.size / 1e6 / m if m else 0:8.1f} {r.files / m if m else 0:10.0f} "
              f"{m / r.files * 1e6 if r.files else 0:8.1f} {r.rss / 1024:8.1f}MiB {rel:>10} "
              f"{r.durable_median:10.3f} {drel:>10}")
    holds = HOLDS.get((name, cache))
    if holds:
        held = statistics.median(h for h, _ in holds)
        run = statistics.median(t for _, t in holds)
        gap = statistics.median((t - h) * 1000 for h, t in holds)
        print(f"hold of --pause: the container held {held:.3f} s of a {run:.3f} s run "
              f"(median; the rest, start-up and inspection, {gap:.1f} ms)")
    sys.stdout.flush()


def check_targets(results):
    """One line per dataset and cache: each target with its measured value.
    A backup is durable when berthstow reports it, so it is held against
    tar followed by its sync (and shown against tar alone); so is a
    restore, which is on disk when berthstow reports it, against tar -xf
    followed by sync."""
    print("\n## Targets")
    for name, cache, files, rows in results:
        by = {(r.tool, r.op): r for r in rows}
        checks = []
        b = ratio(rows, "berthstow", "backup", "tar posix sorted + sync")
        plain = ratio(rows, "berthstow", "backup", "tar posix sorted")
        r = ratio(rows, "berthstow", "restore", "tar -xf + sync")
        plain_restore = ratio(rows, "berthstow", "restore", "tar -xf")
        for op, value, text, targets in (
                ("backup", b, f"backup {b:.2f}x of durable tar ({plain:.2f}x of tar)", BACKUP_TARGET),
                ("restore", r, f"restore {r:.2f}x of durable tar ({plain_restore:.2f}x of tar)",
                 RESTORE_TARGET)):
            target = targets.get((name, cache))
            if target is None:
                checks.append((text, True))
            else:
                checks.append((f"{text} <= {target}x", value <= target))
        if cache == "warm":
            for other in ("tar -cf", "bsdtar"):
                o = ratio(rows, "berthstow", "backup", other)
                checks.append((f"vs {other} {o:.2f}x < 1", o < 1))
        for op in ("backup", "restore"):
            rss = by[("berthstow", op)].rss
            checks.append((f"{op} RSS {rss / 1024:.1f} MiB <= {RSS_TARGET_KIB // 1024}",
                           rss <= RSS_TARGET_KIB))
        for tool, op, base, target in COMPRESSED_TARGETS:
            if (tool, op) not in by or (base, op) not in by:
                continue
            v = ratio(rows, tool, op, base)
            checks.append((f"{tool} {op} {v:.2f}x of {base} <= {target}x", v <= target))
            rss = by[(tool, op)].rss
            checks.append((f"{tool} {op} RSS {rss / 1024:.1f} MiB <= {COMPRESSED_RSS_KIB // 1024}",
                           rss <= COMPRESSED_RSS_KIB))
        if cache == "warm" and name in sizes:
            ours, theirs = sizes[name]
            checks.append((f"zstd size {ours / theirs:.3f}x of zstd -3 <= 1.03", ours <= theirs * 1.03))
        print(f"{name:11} {cache:4} " + "; ".join(f"{text} {'ok' if ok else 'MISSED'}" for text, ok in checks))


def scaling(results):
    series = [(n, f, rows) for n, c, f, rows in results if n in SCALE_SETS and c == "warm"]
    if not series:
        return
    print("\n## Scaling (time per entry, peak RSS)")
    for name, files, rows in series:
        by = {(r.tool, r.op): r for r in rows}
        parts = []
        for tool, op in (("berthstow", "backup"), ("berthstow", "restore"), ("berthstow json mode", "backup")):
            if (tool, op) in by:
                r = by[(tool, op)]
                parts.append(f"{tool} {op} {r.median / files * 1e6:.1f} us, {r.rss / 1024:.1f} MiB")
        print(f"{name:11} {files:>8} entries: " + "; ".join(parts))
    json_rows = [(n, f, r) for n, f, rows in series for r in rows if r.tool == "berthstow json mode"]
    if len(json_rows) >= 2:
        (n0, f0, r0), (n1, f1, r1) = json_rows[0], json_rows[-1]
        print(f"JSON mode path list: {(r1.rss - r0.rss) * 1024 / (f1 - f0):.0f} bytes of peak RSS per entry "
              f"({n0} {r0.rss / 1024:.1f} MiB -> {n1} {r1.rss / 1024:.1f} MiB)")


def filesystem(path):
    r = subprocess.run(["df", "-T", path], stdout=subprocess.PIPE, text=True)
    lines = r.stdout.splitlines()
    return lines[-1].split()[1] if len(lines) > 1 else "?"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--large-runs", type=int, default=None, help="runs for \"large\" (default: --runs)")
    p.add_argument("--datasets", default=DEFAULT_SETS)
    p.add_argument("--work", default="/var/tmp/berthstow-bench")
    p.add_argument("--prefix", default=PREFIX,
                   help="container name prefix, for two benchmarks on one daemon")
    p.add_argument("--cache", default="warm,cold",
                   help="page cache states to measure: warm, cold or both (default); "
                        "the scaling series runs warm only")
    args = p.parse_args()
    caches = args.cache.split(",")
    if any(c not in CACHES for c in caches):
        sys.exit(f"unknown cache state in {args.cache!r} (known: {', '.join(CACHES)})")
    if not os.access(BINARY, os.X_OK):
        sys.exit(f"{BINARY} is missing: build first (scripts/build.sh build-bench)")
    names = args.datasets.split(",")
    unknown = [n for n in names if n not in DATASETS]
    if unknown:
        sys.exit(f"unknown datasets: {', '.join(unknown)} (known: {', '.join(DATASETS)})")
    os.makedirs(args.work, exist_ok=True)
    if "large" in names:
        need = LARGE_SPACE
        if not os.path.exists(os.path.join(args.work, "data", "large.done")):
            need += 4 << 30
        free = shutil.disk_usage(args.work).free
        if free < need:
            sys.exit(f"\"large\" needs {need >> 30} GiB free under {args.work}, {free >> 30} GiB are")
    floor = read_floor(args.work)
    print(f"berthstow benchmark, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, "
          f"{filesystem(args.work)} under {args.work}, kernel {os.uname().release}, "
          f"{' and '.join(caches)} page cache, median of {args.runs} runs")
    results = []
    measured = {}
    scale_keys = {DATASETS[n][2] for n in names if n in SCALE_SETS}
    for name in names:
        key = DATASETS[name][2]
        wanted = [c for c in caches if c == "warm" or name not in SCALE_SETS]
        if key in measured:
            files, size, by_cache = measured[key]
        else:
            runs = args.large_runs if name == "large" and args.large_runs else args.runs
            files, size, by_cache = bench_dataset(name, args.work, runs, floor, key in scale_keys,
                                                  args.prefix, wanted)
            measured[key] = (files, size, by_cache)
        for cache in wanted:
            if cache not in by_cache:
                continue
            report(name, files, size, by_cache[cache], cache)
            results.append((name, cache, files, by_cache[cache]))
    check_targets(results)
    scaling(results)


if __name__ == "__main__":
    main()
