#!/usr/bin/env python3
"""The measuring half of bench/peers.sh (its head says what is measured and
how to run it); the shell script makes the volume and says what each work
runs, this file makes the trees and times the commands.

  peers.py tree ROOT FOLDERS     FOLDERS folders of 20 files of 1-4 KB each
  peers.py attrs ROOT            two user attributes on every item of ROOT
  peers.py time [options]        one work: its commands, interleaved, round
                                 after round; prints one table

Every command of `time` is a shell command run by /bin/sh with SRC, DST and
LOG in its environment (the source tree, the destination folder, a log file
of its own). Before each run, timed or not, the work's prepare command puts
DST back into the state that the work starts from and writes the volume to
its disk, so that no run pays for what the one before it left dirty.
Commands run in a session of their own, without a terminal, with their
standard output and error going to a file.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import threading
import time


def make_tree(root, folders):
    """FOLDERS folders named folder00001... of 20 files of 1024 to 4095
    bytes of pseudo-random data (a fixed seed: the same tree every time)."""
    rng = random.Random(20261222)
    pool = rng.randbytes(65536)
    os.mkdir(root)
    for d in range(1, folders + 1):
        folder = os.path.join(root, f"folder{d:05d}")
        os.mkdir(folder)
        for f in range(1, 21):
            size = rng.randrange(1024, 4096)
            start = rng.randrange(0, len(pool) - size)
            with open(os.path.join(folder, f"file{f}.dat"), "wb") as out:
                out.write(pool[start:start + size])


def set_attrs(root):
    """Two user attributes on the root and on every item below it."""
    def mark(path, n):
        os.setxattr(path, "user.origin", f"share-item-{n:07d}".encode(), follow_symlinks=False)
        os.setxattr(path, "user.note", b"kept by the migration bench, 32B", follow_symlinks=False)
    n = 0
    mark(root, n)
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            n += 1
            mark(os.path.join(folder, name), n)


def count_items(root):
    """Files, folders and links below root (root itself not counted)."""
    n = 0
    for _, dirs, files in os.walk(root):
        n += len(dirs) + len(files)
    return n


class Run:
    def __init__(self, wall, user, sys_, peak_kib, code):
        self.wall, self.user, self.sys, self.peak_kib, self.code = wall, user, sys_, peak_kib, code


def spawn(argv, env, out_path, pass_fds=()):
    """Runs argv to its end; returns a Run with the wall time and the
    resource use of argv's processes. The peak comes from GNU time, which
    reports the largest resident set among the processes it waited for: a
    process started from this one would count this interpreter's pages too."""
    peak_path = out_path + ".peak"
    with open(out_path, "ab") as out:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_path] + argv, env=env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True, pass_fds=pass_fds)
        for fd in pass_fds:
            os.close(fd)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    with open(peak_path) as f:
        peak_kib = int(f.read().split()[-1])
    return Run(wall, usage.ru_utime, usage.ru_stime, peak_kib, proc.returncode)


def shell(command):
    return ["/bin/sh", "-c", command]


def prepare(args, env):
    subprocess.run(shell(args.prepare), env=env, check=True, stdin=subprocess.DEVNULL)


def warm(root):
    """Reads every file of root once, so that every command finds the
    source in the page cache."""
    for folder, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def strace_calls(argv, env, out_path):
    """The system calls of one run under `strace -f`, or None if it failed.
    Each call is one line of the trace, or two when another process's line
    came between its start and its end ("<... resumed>", not counted); the
    lines are counted rather than taken from `strace -c`, whose table leaves
    out calls that this strace has no name for."""
    read_end, write_end = os.pipe()
    lines = [0]

    def count():
        with os.fdopen(read_end, "rb", buffering=1 << 20) as trace:
            lines[0] = sum(1 for line in trace if b" resumed>" not in line)

    counter = threading.Thread(target=count)
    counter.start()
    run = spawn(["strace", "-f", "-qq", "-e", "signal=none", "-o", f"/dev/fd/{write_end}"] + argv,
                env, out_path, pass_fds=(write_end,))
    counter.join()
    return lines[0] if run.code == 0 else None


def time_work(args):
    commands = args.cmd
    labels = [label for label, _ in commands]
    if args.ref not in labels:
        sys.exit(f"peers.py: the reference {args.ref!r} is not one of the commands")
    os.makedirs(args.logs, exist_ok=True)
    items = count_items(args.src)
    envs, outs = [], []
    for i, (label, _) in enumerate(commands):
        env = dict(os.environ, SRC=args.src, DST=args.dst,
                   LOG=os.path.join(args.logs, f"{args.name}-{i}.log"))
        envs.append(env)
        outs.append(os.path.join(args.logs, f"{args.name}-{i}.out"))

    print(f"\n== {args.name}: {args.title}; {items:,} items, {args.rounds} rounds,"
          f" ratios to `{args.ref}` in the same round ==", flush=True)
    warm(args.src)
    runs = {label: [] for label in labels}
    failures = []

    def check(i, run, what):
        label = labels[i]
        if run.code != 0:
            failures.append(f"{label}: exit status {run.code} in {what} (output: {outs[i]})")
            return
        got = count_items(args.dst)
        if got != items:
            failures.append(f"{label}: {got:,} of {items:,} items in the destination after {what}")

    for r in range(1, args.rounds + 1):
        for i, (label, command) in enumerate(commands):
            prepare(args, envs[i])
            run = spawn(shell(command), envs[i], outs[i])
            check(i, run, f"round {r}")
            runs[label].append(run)
            if args.csv:
                new = not os.path.exists(args.csv)
                with open(args.csv, "a") as f:
                    if new:
                        f.write("work,command,round,wall_s,user_s,sys_s,peak_kib,exit\n")
                    f.write(f"{args.name},{label},{r},{run.wall:.4f},{run.user:.4f},"
                            f"{run.sys:.4f},{run.peak_kib},{run.code}\n")
        print(f"  round {r}: " + ", ".join(f"{l} {runs[l][-1].wall:.2f} s" for l in labels),
              flush=True)

    calls = {}
    if args.strace:
        for i, (label, command) in enumerate(commands):
            prepare(args, envs[i])
            n = strace_calls(shell(command), envs[i], outs[i])
            calls[label] = None if n is None else n / items

    ref = runs[args.ref]
    head = (f"{'command':<36} {'ratio min':>9} {'median':>7} {'max':>6}   {'wall s':>7}"
            f" {'user s':>7} {'sys s':>7} {'peak MiB':>9} {'calls/item':>10}")
    print(head)
    for label in labels:
        rs = runs[label]
        ratios = [a.wall / b.wall for a, b in zip(rs, ref)]
        med = statistics.median
        per_item = calls.get(label)
        print(f"{label:<36} {min(ratios):9.2f} {med(ratios):7.2f} {max(ratios):6.2f}"
              f"   {med(r.wall for r in rs):7.3f} {med(r.user for r in rs):7.3f}"
              f" {med(r.sys for r in rs):7.3f} {max(r.peak_kib for r in rs) / 1024:9.1f}"
              f" {'-' if per_item is None else f'{per_item:.1f}':>10}")
    for line in failures:
        print(f"  FAILED: {line}")
    sys.stdout.flush()
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("tree")
    p.add_argument("root")
    p.add_argument("folders", type=int)
    p = sub.add_parser("attrs")
    p.add_argument("root")
    p = sub.add_parser("time")
    p.add_argument("--name", required=True, help="short name of the work")
    p.add_argument("--title", required=True, help="what the work is, for the table's head")
    p.add_argument("--src", required=True)
    p.add_argument("--dst", required=True)
    p.add_argument("--prepare", required=True, help="shell command run before every run")
    p.add_argument("--cmd", nargs=2, action="append", required=True, metavar=("LABEL", "SHELL"))
    p.add_argument("--ref", required=True, help="label of the command the ratios are to")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--logs", required=True, help="folder for the logs and outputs")
    p.add_argument("--csv", help="file to append one line per timed run to")
    p.add_argument("--strace", action="store_true", help="count system calls in one more run")
    args = parser.parse_args()
    if args.what == "tree":
        make_tree(args.root, args.folders)
    elif args.what == "attrs":
        set_attrs(args.root)
    else:
        sys.exit(time_work(args))


if __name__ == "__main__":
    main()
