#!/usr/bin/env python3
"""Times each tool against the tools users pick today, on the same files.

Each case runs its commands in turn, once per round: a warm-up round, then
--runs counted ones, each round starting one command further on so that no
command always follows the same one. Before a round every output of the case
is removed, so that each run writes a new file, and pending writes are flushed
(both untimed). Every command runs without a controlling terminal, its
standard output and error going to files. The inputs are made by
make_bench_data and read once before each case, so that the page cache holds
them.

Prints per command the median wall time, the throughput in MB/s of input, the
ratio ours/peer (medians of the same run) and the peak resident memory, then
the targets with the measured ratios and PASS or MISS.
"""
import argparse
import dataclasses
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import time
from typing import Callable, Optional

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# GNU time measures each command's own peak memory (a child forked from this
# script would count the script's memory too).
GNU_TIME = "/usr/bin/time"
PEER_PACKAGES = {"unix2dos": "dos2unix", "rg": "ripgrep", "cmp": "diffutils", "grep": "grep",
                 "dd": "coreutils", "cp": "coreutils", GNU_TIME: "time"}
MEMORY_LIMIT_KIB = 16 * 1024
SPARSE_BIG, SPARSE_SMALL = "4 GiB", "256 MiB"
# Time per byte on the big sparse file may exceed that on the small one by
# this much and still count as linear; the peaks may differ by this much.
LINEAR_SLACK = 1.25
FLAT_SLACK_KIB = 1024
DATA_FILES = ["text.txt", "random.bin", "random_copy.bin", "scattered.bin", "tenpercent.bin",
              "zeros60.bin", "hits.bin", "sparse_4g_a.bin", "sparse_4g_b.bin",
              "sparse_256m_a.bin", "sparse_256m_b.bin"]


@dataclasses.dataclass
class Command:
    label: str
    argv: list
    tool: Optional[str] = None  # which of ours it runs; None for a peer
    stdin: Optional[str] = None
    input: Optional[str] = None  # whose size gives MB/s, if not the case's first input
    output: Optional[str] = None  # a named file it writes
    # What must agree among the commands of a case, from (stdout path, output).
    result: Optional[Callable] = None


@dataclasses.dataclass
class Case:
    name: str
    inputs: list  # the first one's size gives MB/s
    commands: list  # ours first
    group: Optional[str] = None  # what the targets select it by, if not its name
    ratios: bool = True  # False: every command is ours, no peer

    def __post_init__(self):
        self.group = self.group or self.name


@dataclasses.dataclass
class Measured:
    median: float
    peak_kib: int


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
    with open(command.stdin or os.devnull, "rb") as stdin, open(stdout_path, "wb") as out, \
            open(stderr_path, "wb") as err:
        start = time.perf_counter()
        status = subprocess.run([GNU_TIME, "-f", "%M", "-o", peak_path, *command.argv],
                                stdout=out, stderr=err, stdin=stdin, start_new_session=True,
                                env=dict(os.environ, LC_ALL="C")).returncode
        wall = time.perf_counter() - start
    if status not in (0, 1):  # cmp and grep say 1 for a difference
        sys.exit(f"{' '.join(command.argv)} failed with {status}")
    with open(peak_path) as peak:
        return wall, int(peak.read().split()[-1])


def warm(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 22):
                pass


def remove(paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def measure(case, out_dir, runs):
    """Measured per command label; warns when the commands' results disagree."""
    warm(case.inputs)
    streams = [(os.path.join(out_dir, f"{index}.stdout"), os.path.join(out_dir, f"{index}.stderr"))
               for index in range(len(case.commands))]
    outputs = [path for pair in streams for path in pair] + [path + ".peak" for _, path in streams]
    outputs += [command.output for command in case.commands if command.output]
    times = [[] for _ in case.commands]
    peaks = [0 for _ in case.commands]
    for round_number in range(runs + 1):
        remove(outputs)
        os.sync()
        for step in range(len(case.commands)):
            index = (round_number + step) % len(case.commands)
            wall, peak = run_once(case.commands[index], *streams[index])
            if round_number > 0:  # the first round warms up
                times[index].append(wall)
                peaks[index] = max(peaks[index], peak)
    results = {command.label: command.result(streams[index][0], command.output)
               for index, command in enumerate(case.commands) if command.result}
    if len(set(results.values())) > 1:
        print(f"warning: {case.name}: the commands disagree: {results}", file=sys.stderr)
    remove(outputs)
    return {command.label: Measured(statistics.median(times[index]), peaks[index])
            for index, command in enumerate(case.commands)}


def print_table(header, rows):
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]
    for row in [header, ["-" * width for width in widths], *rows]:
        print("| " + " | ".join(str(cell).ljust(width) for cell, width in zip(row, widths)) + " |")
    print()


def count_numscan_hits(stdout_path, _):
    with open(stdout_path, "rb") as f:
        return len(f.read().split(b"follow:\r\n", 1)[-1].split())


def count_lines(stdout_path, _):
    with open(stdout_path, "rb") as f:
        return f.read().count(b"\n")


class SameFile:
    """A result that compares equal when the outputs hold the same bytes."""

    def __init__(self, path):
        self.path = path

    def __eq__(self, other):
        return filecmp.cmp(self.path, other.path, shallow=False)

    def __hash__(self):
        return hash(os.path.getsize(self.path))

    def __repr__(self):
        return f"{os.path.getsize(self.path)} bytes"


def build_cases(ours, data, out, sparse, stdio_text):
    text = data("text.txt")
    eolfix_result = lambda _, output: SameFile(output)
    eolfix_named = Command("Eolfix", [ours("Eolfix"), text, out("eolfix.txt")], tool="Eolfix",
                           output=out("eolfix.txt"), result=eolfix_result)
    cases = [
        Case("Eolfix, LF text", [text], [
            eolfix_named,
            Command("cp", ["cp", text, out("cp.txt")], output=out("cp.txt")),
            Command("dd bs=256K", ["dd", f"if={text}", f"of={out('dd.txt')}", "bs=256K",
                                   "status=none"], output=out("dd.txt")),
            Command("unix2dos", ["unix2dos", "-q", "-n", text, out("unix2dos.txt")],
                    output=out("unix2dos.txt"), result=eolfix_result),
        ]),
        Case("Eolfix, stdin -> stdout", [stdio_text], [
            Command('Eolfix "" ""', [ours("Eolfix"), "", ""], tool="Eolfix", stdin=stdio_text),
            Command("Eolfix named", [ours("Eolfix"), stdio_text, out("eolfix.txt")],
                    tool="Eolfix", output=out("eolfix.txt")),
        ]),
    ]

    def numscan(shape, file_name, pattern):
        path = data(file_name)
        escaped = "".join(f"\\x{byte:02x}" for byte in pattern)
        number = str(int.from_bytes(pattern, "little"))
        return Case(f"Numscan, {shape}, {pattern.hex(' ')}", [path], [
            Command("Numscan", [ours("Numscan"), path, number, str(len(pattern))],
                    tool="Numscan", result=count_numscan_hits),
            Command("rg -oba", ["rg", "-oba", "(?-u)" + escaped, path], result=count_lines),
            Command("grep -obUaP", ["grep", "-obUaP", escaped, path], result=count_lines),
        ], group=f"Numscan, {shape}")

    for shape, file_name, patterns in [("random", "random.bin", ["3412", "78563412"]),
                                       ("60% zeros", "zeros60.bin", ["0012", "00123456"]),
                                       ("many hits", "hits.bin", ["3412", "78563412"])]:
        cases += [numscan(shape, file_name, bytes.fromhex(pattern)) for pattern in patterns]

    first = data("random.bin")
    for shape, second, peer in [("identical", "random_copy.bin", ["cmp"]),
                                ("1000 differences", "scattered.bin", ["cmp", "-l"]),
                                ("10% differing", "tenpercent.bin", ["cmp", "-l"])]:
        cases.append(Case(f"Pairscan, {shape}", [first, data(second)], [
            Command("Pairscan", [ours("Pairscan"), first, data(second)], tool="Pairscan"),
            Command(" ".join(peer), [*peer, first, data(second)]),
        ]))

    if sparse:
        # What Eolfix writes for a file of zeros is beside the point here.
        tool_argv = {"Eolfix": lambda a, _: [a, "/dev/null"],
                     "Numscan": lambda a, _: [a, "258", "2"],
                     "Pairscan": lambda a, b: [a, b]}
        for tool, argv in tool_argv.items():
            sizes = [(size, data(f"sparse_{tag}_a.bin"), data(f"sparse_{tag}_b.bin"))
                     for size, tag in [(SPARSE_BIG, "4g"), (SPARSE_SMALL, "256m")]]
            cases.append(Case(f"{tool}, sparse", [path for _, a, b in sizes for path in (a, b)], [
                Command(f"{tool} {size}", [ours(tool), *argv(a, b)], tool=tool, input=a)
                for size, a, b in sizes
            ], ratios=False))
    return cases


def target_rows(measured, cases, sparse):
    def ratios(group, ours, peer):
        return [measured[case.name][ours].median / measured[case.name][peer].median
                for case in cases if case.group == group]

    def verdict(values, limit):
        return "PASS" if all(value <= limit for value in values) else "MISS"

    numscan_shapes = ["Numscan, random", "Numscan, 60% zeros", "Numscan, many hits"]
    ratio_targets = [
        ("Eolfix, LF text, fresh output", "cp", [("Eolfix, LF text", "Eolfix", "cp")], 1.4),
        ("Eolfix, LF text, fresh output", "dd bs=256K",
         [("Eolfix, LF text", "Eolfix", "dd bs=256K")], 1.3),
        ('Eolfix, stdin -> stdout (Eolfix "" "" < in > out)', "same tool, named files",
         [("Eolfix, stdin -> stdout", 'Eolfix "" ""', "Eolfix named")], 1.2),
        ("Numscan, 2- and 4-byte, random", "rg -oba",
         [("Numscan, random", "Numscan", "rg -oba")], 1.0),
        ("Numscan, 60% zeros, 00 12 and 00 12 34 56", "rg -oba",
         [("Numscan, 60% zeros", "Numscan", "rg -oba")], 1.3),
        ("Numscan, every data shape", "grep -obUaP",
         [(shape, "Numscan", "grep -obUaP") for shape in numscan_shapes], 0.5),
        ("Pairscan, identical", "cmp", [("Pairscan, identical", "Pairscan", "cmp")], 0.35),
        ("Pairscan, 1000 differences", "cmp -l",
         [("Pairscan, 1000 differences", "Pairscan", "cmp -l")], 0.4),
        ("Pairscan, 10% differing", "cmp -l",
         [("Pairscan, 10% differing", "Pairscan", "cmp -l")], 0.25),
    ]
    rows = []
    for case, peer, sources, limit in ratio_targets:
        values = [value for source in sources for value in ratios(*source)]
        rows.append([case, peer, f"<= {limit}", ", ".join(f"{value:.2f}" for value in values),
                     verdict(values, limit)])
    tools = ["Eolfix", "Numscan", "Pairscan"]
    for tool in tools:
        peak = max(measured[case.name][command.label].peak_kib
                   for case in cases for command in case.commands if command.tool == tool)
        rows.append([f"peak memory, {tool}, every case", "-", "<= 16 MiB",
                     f"{peak / 1024:.1f} MiB", verdict([peak], MEMORY_LIMIT_KIB)])
    if sparse:
        big, small = (4 << 30) + 1, (256 << 20) + 1
        for tool in tools:
            results = measured[f"{tool}, sparse"]
            big_run, small_run = results[f"{tool} {SPARSE_BIG}"], results[f"{tool} {SPARSE_SMALL}"]
            per_byte = (big_run.median / big) / (small_run.median / small)
            growth = big_run.peak_kib - small_run.peak_kib
            passed = per_byte <= LINEAR_SLACK and growth <= FLAT_SLACK_KIB
            rows.append([f"4 GiB sparse, {tool}", "-", "time linear in size, memory flat",
                         f"time per byte x{per_byte:.2f} of 256 MiB's; peak "
                         f"{small_run.peak_kib / 1024:.1f} -> {big_run.peak_kib / 1024:.1f} MiB",
                         "PASS" if passed else "MISS"])
    return rows


def text_prefix(data, mib):
    """text.txt, or a file of its first MiB when fewer are asked."""
    text = data("text.txt")
    if mib << 20 >= os.path.getsize(text):
        return text
    prefix = data(f"text_{mib}m.txt")
    if not os.path.exists(prefix) or os.path.getsize(prefix) != mib << 20:
        with open(text, "rb") as source, open(prefix, "wb") as target:
            target.write(source.read(mib << 20))
    return prefix


def at_least_seven(text):
    runs = int(text)
    if runs < 7:
        raise argparse.ArgumentTypeError("medians need 7 or more counted rounds")
    return runs


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--data", default="/tmp/bytetools-bench")
    parser.add_argument("--mib", type=int, default=256, help="size of each input in MiB")
    parser.add_argument("--stdio-mib", type=int,
                        help="size of the input of the stdin -> stdout case (default: --mib)")
    parser.add_argument("--runs", type=at_least_seven, default=7, help="counted rounds")
    parser.add_argument("--no-sparse", action="store_true", help="leave out the 4 GiB cases")
    args = parser.parse_args()

    install_peers()
    os.makedirs(args.data, exist_ok=True)
    data = lambda name: os.path.join(args.data, name)
    if not all(os.path.exists(data(name)) for name in DATA_FILES) \
            or os.path.getsize(data("random.bin")) != args.mib << 20:
        subprocess.run([os.path.join(args.bin, "make_bench_data"), args.data, str(args.mib)],
                       check=True)
    out_dir = os.path.join(args.data, "out")
    os.makedirs(out_dir, exist_ok=True)
    out = lambda name: os.path.join(out_dir, name)
    ours = lambda tool: os.path.join(args.bin, tool)

    stdio_text = text_prefix(data, args.stdio_mib or args.mib)
    cases = build_cases(ours, data, out, not args.no_sparse, stdio_text)
    measured = {}
    rows = []
    for case in cases:
        measured[case.name] = measure(case, out_dir, args.runs)
        ours_median = measured[case.name][case.commands[0].label].median
        for index, command in enumerate(case.commands):
            result = measured[case.name][command.label]
            speed = os.path.getsize(command.input or case.inputs[0]) / 1e6 / result.median
            ratio = f"{ours_median / result.median:.2f}" if case.ratios and index > 0 else ""
            rows.append([case.name if index == 0 else "", command.label, f"{result.median:.3f}",
                         f"{speed:.0f}" if speed >= 10 else f"{speed:.2f}", ratio,
                         f"{result.peak_kib / 1024:.1f}"])
    shutil.rmtree(out_dir, ignore_errors=True)

    print(f"{args.runs} counted rounds, medians; inputs of {args.mib} MiB, "
          f"{os.path.getsize(stdio_text) >> 20} MiB for stdin -> stdout\n")
    print_table(["case", "command", "median s", "MB/s", "ours/peer", "peak MiB"], rows)
    print_table(["case", "peer", "target", "measured", "result"],
                target_rows(measured, cases, not args.no_sparse))


if __name__ == "__main__":
    main()
