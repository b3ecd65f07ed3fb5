#!/usr/bin/env python3
"""Times each tool against the tools users pick today, on the same files.

Runs every command of a case in turn, ours first, for a warm-up and then
--runs counted rounds, and prints per command the median wall time, the
throughput in MB/s of input, the ratio ours/peer and the peak resident
memory. Every command runs without a controlling terminal, with its output
going to a file. The inputs are made by make_bench_data and read once
beforehand, so that the page cache holds them.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# GNU time measures each command's own peak memory (a child forked from this
# script would count the script's memory too).
GNU_TIME = "/usr/bin/time"
PEER_PACKAGES = {"unix2dos": "dos2unix", "rg": "ripgrep", "cmp": "diffutils", "grep": "grep",
                 GNU_TIME: "time"}


def install_peers():
    missing = sorted({pkg for cmd, pkg in PEER_PACKAGES.items() if shutil.which(cmd) is None})
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("missing peers; install them with: apt-get install " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing],
                   check=True, env=env)


def run_once(command, stdout_path, stderr_path):
    """Wall seconds and peak resident KiB of one run."""
    peak_path = stderr_path + ".peak"
    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        start = time.perf_counter()
        status = subprocess.run([GNU_TIME, "-f", "%M", "-o", peak_path, *command], stdout=out,
                                stderr=err, stdin=subprocess.DEVNULL, start_new_session=True,
                                env=dict(os.environ, LC_ALL="C")).returncode
        wall = time.perf_counter() - start
    if status not in (0, 1):  # cmp and grep say 1 for a difference
        sys.exit(f"{' '.join(command)} failed with {status}")
    with open(peak_path) as peak:
        return wall, int(peak.read().split()[-1])


def warm(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 22):
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--data", default="/tmp/bytetools-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-sparse", action="store_true", help="leave out the 4 GiB cases")
    args = parser.parse_args()

    install_peers()
    os.makedirs(args.data, exist_ok=True)
    data = lambda name: os.path.join(args.data, name)
    if not os.path.exists(data("sparse_b.bin")):
        subprocess.run([os.path.join(args.bin, "make_bench_data"), args.data], check=True)
    out_dir = os.path.join(args.data, "out")
    os.makedirs(out_dir, exist_ok=True)
    out = lambda name: os.path.join(out_dir, name)
    ours = lambda tool: os.path.join(args.bin, tool)

    # (case, input bytes, [(label, command, file that receives the report)])
    cases = [
        ("Eolfix, LF text", data("text.txt"), [
            ("Eolfix", [ours("Eolfix"), data("text.txt"), out("eolfix.txt")]),
            ("unix2dos -n", ["unix2dos", "-q", "-n", data("text.txt"), out("unix2dos.txt")]),
            ("cp", ["cp", data("text.txt"), out("cp.txt")]),
        ]),
        ("Numscan, 2-byte value", data("random.bin"), [
            ("Numscan", [ours("Numscan"), data("random.bin"), "4660", "2"]),
            ("grep -obUaP", ["grep", "-obUaP", r"\x34\x12", data("random.bin")]),
            ("rg -oba", ["rg", "-oba", r"(?-u)\x34\x12", data("random.bin")]),
        ]),
        ("Numscan, 4-byte value", data("random.bin"), [
            ("Numscan", [ours("Numscan"), data("random.bin"), "305419896", "4"]),
            ("grep -obUaP", ["grep", "-obUaP", r"\x78\x56\x34\x12", data("random.bin")]),
            ("rg -oba", ["rg", "-oba", r"(?-u)\x78\x56\x34\x12", data("random.bin")]),
        ]),
        ("Pairscan, identical files", data("random.bin"), [
            ("Pairscan", [ours("Pairscan"), data("random.bin"), data("random_copy.bin")]),
            ("cmp", ["cmp", data("random.bin"), data("random_copy.bin")]),
        ]),
        ("Pairscan, 1000 differences", data("random.bin"), [
            ("Pairscan", [ours("Pairscan"), data("random.bin"), data("scattered.bin")]),
            ("cmp -l", ["cmp", "-l", data("random.bin"), data("scattered.bin")]),
        ]),
        ("Pairscan, 10% differing", data("random.bin"), [
            ("Pairscan", [ours("Pairscan"), data("random.bin"), data("tenpercent.bin")]),
            ("cmp -l", ["cmp", "-l", data("random.bin"), data("tenpercent.bin")]),
        ]),
    ]
    if not args.no_sparse:
        cases += [
            ("Eolfix, 4 GiB sparse", data("sparse_a.bin"), [
                ("Eolfix", [ours("Eolfix"), data("sparse_a.bin"), "/dev/null"])]),
            ("Numscan, 4 GiB sparse", data("sparse_a.bin"), [
                ("Numscan", [ours("Numscan"), data("sparse_a.bin"), "258", "2"])]),
            ("Pairscan, 4 GiB sparse", data("sparse_a.bin"), [
                ("Pairscan", [ours("Pairscan"), data("sparse_a.bin"), data("sparse_b.bin")])]),
        ]

    warm(sorted({path for _, path, _ in cases} | {data("random_copy.bin"), data("scattered.bin"),
                                                 data("tenpercent.bin"), data("sparse_b.bin")}))
    print(f"{'case':<28} {'command':<12} {'median s':>9} {'MB/s':>8} {'ours/peer':>10} {'peak MiB':>9}")
    for case, input_path, commands in cases:
        size_mb = os.path.getsize(input_path) / 1e6
        times = {label: [] for label, _ in commands}
        peaks = {label: 0 for label, _ in commands}
        for round_number in range(args.runs + 1):
            for index, (label, command) in enumerate(commands):
                wall, peak = run_once(command, out(f"stdout.{index}"), out(f"stderr.{index}"))
                if round_number > 0:  # the first round warms up
                    times[label].append(wall)
                    peaks[label] = max(peaks[label], peak)
        ours_median = statistics.median(times[commands[0][0]])
        for label, _ in commands:
            median = statistics.median(times[label])
            ratio = "" if label == commands[0][0] else f"{ours_median / median:.2f}"
            print(f"{case:<28} {label:<12} {median:>9.3f} {size_mb / median:>8.0f} {ratio:>10} "
                  f"{peaks[label] / 1024:>9.1f}")
            case = ""
    shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
