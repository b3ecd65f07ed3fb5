#!/usr/bin/env python3
"""Times each tool against this machine's floors and the tools users pick
today, in one run, on the same files.

The floors are plain commands that do the least the tool must do:
  read        cat in > /dev/null
  two reads   cat a b > /dev/null (the two inputs one after the other)
  copy        dd bs=128K of a file of the output's size to a fresh file
              (cp and cat would hand the copy to the kernel's
              copy_file_range, which no tool that looks at the bytes can)
  pipe        cat in | cat | cat > out

Each case runs its commands in turn, once per round: a warm-up round, then
--runs counted ones, each round starting one command further on, so that
the commands are interleaved run by run and no command always follows the
same one. Before every run its outputs are removed, so that each run writes
a new file, pending writes are flushed, and every input of the case is read
once more (all untimed), so that the page cache holds them: idle files can
lose their cached pages. Every command runs without a controlling terminal,
its standard output and error going to files unless it names its own.

How a file came into the page cache decides the size of the pages that hold
it, and that moves the time of every reader, mapping ones (rg) most. Every
case runs in both states, each set once per case before its first run:
  read back   the inputs' pages dropped (dd iflag=nocache count=0) and the
              files read once, as a read from the disk leaves them
  cp-written  each input copied anew by cp over itself, as cp or cat leave it

Every case runs on 1, 2 and 4 of the machine's last processors and on all
of them (taskset; the first ones carry most of the machine's other work),
the commands of a case on the same ones. One more case runs Numscan on a
2 GiB file under a CPU quota of one processor in a cgroup of its own, with
every processor in its affinity, against its run on one processor.

Prints per command the median wall time, the median CPU time (user and
system of the whole process), the throughput in MB/s of input and the peak
resident memory (GNU time's maximum RSS), each row with its cache state and
processors, then each target with the measured ratio and whether it holds.
--quick makes a short check on small inputs without the sparse cases.
"""
import argparse
import dataclasses
import filecmp
import os
import resource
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
# The peers that the runner installs as root when they are missing; without
# them their cases run without the peer and the targets say so.
PEER_PACKAGES = {"rg": "ripgrep", "grep": "grep", GNU_TIME: "time"}
MEMORY_LIMIT_KIB = 16 * 1024
COPY_BLOCK = "128K"
# The copy in large blocks that, with the conversion timed alone, is the
# least an Eolfix can take.
BIG_COPY_BLOCK = "512K"
SPARSE_BIG, SPARSE_SMALL = "4 GiB", "256 MiB"
# Time per byte on the big sparse file may exceed that on the small one by
# this much and still count as linear; the peaks may differ by this much.
LINEAR_SLACK = 1.25
FLAT_SLACK_KIB = 1024
DATA_FILES = ["text.txt", "lf.txt", "crlf.txt", "mixed.txt", "random.bin", "random_copy.bin",
              "scattered.bin", "tenpercent.bin", "zeros60.bin", "hits.bin", "sparse_4g_a.bin",
              "sparse_4g_b.bin", "sparse_256m_a.bin", "sparse_256m_b.bin"]
READ, TWO_READS, PIPE = "read floor", "two reads floor", "pipe floor"
CONVERSION = "Eolfix to /dev/null"  # less the read floor: the conversion alone
QUOTA_CASE = "Numscan, 2 GiB random, 34 12"
QUOTA_MIB = 2048


def copy_label(what, block=COPY_BLOCK):
    return f"copy floor ({what})" + ("" if block == COPY_BLOCK else f", bs={block}")


@dataclasses.dataclass
class Command:
    label: str
    argv: list
    tool: Optional[str] = None  # which of ours it runs; None for a floor or peer
    stdin: Optional[str] = None
    stdout: Optional[str] = None  # where its standard output goes, if not a capture file
    input: Optional[str] = None  # whose size gives MB/s, if not the case's first input
    outputs: list = dataclasses.field(default_factory=list)  # files it writes, fresh each run
    # What must agree among the commands of a case, from (stdout path, stderr path).
    result: Optional[Callable] = None
    prefix: list = dataclasses.field(default_factory=list)  # what runs it (taskset, a cgroup)


@dataclasses.dataclass
class Case:
    name: str
    inputs: list  # read before every run; the first one's size gives MB/s
    commands: list  # ours first
    # Runs of ours, untimed, that make an input of the case before its first run.
    preparations: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Measured:
    median: float
    cpu: float  # the median of user + system seconds
    peak_kib: int


def last_processors():
    """The processors that each case runs on: a label, and the list taskset
    takes (None: all of them, without taskset), and how many. The last ones of the
    affinity, as the first ones carry most of the machine's other work."""
    allowed = sorted(os.sched_getaffinity(0))
    sets = []
    for count in [1, 2, 4]:
        if count < len(allowed):
            chosen = allowed[-count:]
            listed = ",".join(map(str, chosen))
            sets.append((f"{count} ({listed})", listed, count))
    sets.append((f"all {len(allowed)}", None, len(allowed)))
    return sets


CPU_SETS = last_processors()
READ_BACK, CP_WRITTEN = "read back", "cp-written"
CACHE_STATES = [READ_BACK, CP_WRITTEN]


class QuotaGroup:
    """A cgroup of its own with a CPU quota of one processor: cpu.max in the
    unified hierarchy where it offers the cpu controller, else the cpu
    controller's cpu.cfs_quota_us of version 1. `why_not` says why there is
    none."""

    def __init__(self):
        self.folder, self.why_not = None, None
        candidates = []
        unified = "/sys/fs/cgroup" if os.path.exists("/sys/fs/cgroup/cgroup.controllers") \
            else "/sys/fs/cgroup/unified"
        try:
            with open(f"{unified}/cgroup.controllers") as f:
                has_cpu = "cpu" in f.read().split()
        except OSError:
            has_cpu = False
        if has_cpu:
            candidates.append((unified, {"cpu.max": "100000 100000"}))
        if os.path.isdir("/sys/fs/cgroup/cpu"):
            candidates.append(("/sys/fs/cgroup/cpu", {"cpu.cfs_period_us": "100000",
                                                      "cpu.cfs_quota_us": "100000"}))
        if not candidates:
            self.why_not = "no cgroup hierarchy here offers the cpu controller"
        for parent, limits in candidates:
            folder = os.path.join(parent, f"bytetools-bench-{os.getpid()}")
            try:
                os.mkdir(folder)
                for name, value in limits.items():
                    with open(os.path.join(folder, name), "w") as f:
                        f.write(value)
                self.folder, self.why_not = folder, None
                return
            except OSError as error:
                self.why_not = f"cannot make a cgroup with a quota under {parent}: {error}"
                if os.path.isdir(folder):
                    os.rmdir(folder)

    def prefix(self):
        """What runs a command in the cgroup."""
        return ["sh", "-c", f'echo $$ > {self.folder}/cgroup.procs && exec "$@"', "sh"]

    def remove(self):
        if self.folder:
            os.rmdir(self.folder)


def missing_peers():
    """Installs the missing peers where it can; gives those still missing."""
    missing = {cmd: pkg for cmd, pkg in PEER_PACKAGES.items() if shutil.which(cmd) is None}
    if missing and os.geteuid() == 0:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update"], env=env, stdout=subprocess.DEVNULL)
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends",
                        *sorted(set(missing.values()))], env=env, stdout=subprocess.DEVNULL)
    missing = {cmd: pkg for cmd, pkg in missing.items() if shutil.which(cmd) is None}
    if GNU_TIME in missing:
        sys.exit(f"{GNU_TIME} is needed for the peak memory; install it with: "
                 "apt-get install time")
    return missing


def run_once(command, capture_out, capture_err, cpus):
    """Wall seconds, CPU seconds and peak resident KiB of one run."""
    peak_path = capture_err + ".peak"
    with open(command.stdin or os.devnull, "rb") as stdin, \
            open(command.stdout or capture_out, "wb") as out, \
            open(capture_err, "wb") as err:
        start = time.perf_counter()
        # The children's CPU time to the microsecond; GNU time gives tens
        # of milliseconds only.
        children_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        pinned = ["taskset", "-c", cpus] if cpus else []
        status = subprocess.run([*command.prefix, *pinned, GNU_TIME, "-f", "%M", "-o", peak_path, *command.argv],
                                stdout=out, stderr=err, stdin=stdin, start_new_session=True,
                                env=dict(os.environ, LC_ALL="C")).returncode
        wall = time.perf_counter() - start
        children_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (children_after.ru_utime - children_before.ru_utime +
               children_after.ru_stime - children_before.ru_stime)
    if status not in (0, 1):  # grep and rg say 1 when they find nothing
        sys.exit(f"{' '.join(command.argv)} failed with {status}")
    with open(peak_path) as peak:
        return wall, cpu, int(peak.read().split()[-1])


def warm(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 22):
                pass


def set_cache_state(paths, state):
    """Puts the inputs' pages into the page cache as `state` says: dropped
    and read once from the disk, or written anew by cp."""
    os.sync()
    for path in paths:
        if state == READ_BACK:
            subprocess.run(["dd", f"if={path}", "iflag=nocache", "count=0", "status=none"],
                           check=True)
        else:
            copy = path + ".cp"
            subprocess.run(["cp", path, copy], check=True)
            os.replace(copy, path)
    os.sync()
    warm(paths)


def remove(paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def measure(case, out_dir, runs, cpus, state):
    """Measured per command label; warns when the commands' results disagree."""
    captures = [(os.path.join(out_dir, f"{index}.stdout"), os.path.join(out_dir, f"{index}.stderr"))
                for index in range(len(case.commands))]
    # What a run leaves: its captures, its peak and its outputs.
    leftovers = [[*captures[index], captures[index][1] + ".peak", *command.outputs]
                 for index, command in enumerate(case.commands)]
    times = [[] for _ in case.commands]
    cpu_times = [[] for _ in case.commands]
    peaks = [0 for _ in case.commands]
    for preparation in case.preparations:
        preparation.make()
    set_cache_state(case.inputs, state)
    for round_number in range(runs + 1):
        for step in range(len(case.commands)):
            index = (round_number + step) % len(case.commands)
            command = case.commands[index]
            remove(leftovers[index])
            os.sync()
            warm(case.inputs)
            wall, cpu, peak = run_once(command, *captures[index], cpus)
            if round_number > 0:  # the first round warms up
                times[index].append(wall)
                cpu_times[index].append(cpu)
                peaks[index] = max(peaks[index], peak)
    results = {command.label: command.result(*captures[index])
               for index, command in enumerate(case.commands) if command.result}
    if len(set(results.values())) > 1:
        print(f"warning: {case.name}: the commands disagree: {results}", file=sys.stderr)
    for paths in leftovers:
        remove(paths)
    return {command.label: Measured(statistics.median(times[index]),
                                    statistics.median(cpu_times[index]), peaks[index])
            for index, command in enumerate(case.commands)}


def print_table(header, rows):
    # A "|" within a cell (the pipe commands) would end the cell.
    cells = [[str(cell).replace("|", "\\|") for cell in row] for row in [header, *rows]]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    for row in [cells[0], ["-" * width for width in widths], *cells[1:]]:
        print("| " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)) + " |")
    print()


def count_numscan_hits(stdout_path, _):
    with open(stdout_path, "rb") as f:
        return len(f.read().split(b"follow:\r\n", 1)[-1].split())


def count_lines(stdout_path, _):
    with open(stdout_path, "rb") as f:
        return f.read().count(b"\n")


class SameFile:
    """A result that compares equal when the files hold the same bytes."""

    def __init__(self, path):
        self.path = path

    def __eq__(self, other):
        return filecmp.cmp(self.path, other.path, shallow=False)

    def __hash__(self):
        return hash(os.path.getsize(self.path))

    def __repr__(self):
        return f"{os.path.getsize(self.path)} bytes"


def read_floor(path):
    return Command(READ, ["cat", path], stdout=os.devnull)


def copy_floor(what, source, target, block=COPY_BLOCK):
    """A plain copy of `source`, a file of the output's size, to a fresh file."""
    return Command(copy_label(what, block), ["dd", f"if={source}", f"of={target}", f"bs={block}",
                                             "status=none"], outputs=[target])


def pipe_command(label, middle, source, target, tool=None):
    return Command(label, ["sh", "-c", f'cat "$1" | {middle} | cat > "$2"', "sh", source, target],
                   tool=tool, outputs=[target])


@dataclasses.dataclass
class Preparation:
    """One of ours run once, untimed, for a file of its output's size."""
    argv: list
    stderr: Optional[str] = None  # where its standard error goes, if not nowhere

    def make(self):
        with open(os.devnull, "rb") as source, open(os.devnull, "wb") as sink, \
                open(self.stderr or os.devnull, "wb") as err:
            subprocess.run(self.argv, stdin=source, stdout=sink, stderr=err,
                           start_new_session=True, check=True)


def quota_case(ours, data_dir, quota):
    """Numscan on a 2 GiB file under a quota of one processor, every
    processor in its affinity, against its run on one processor."""
    path = os.path.join(data_dir, "random_2g.bin")
    if not os.path.exists(path):
        source = os.path.join(data_dir, "random.bin")
        with open(path + ".part", "wb") as whole, open(source, "rb") as f:
            part = f.read()
            for _ in range(QUOTA_MIB * (1 << 20) // len(part)):
                whole.write(part)
        os.replace(path + ".part", path)
    argv = [ours("Numscan"), path, str(0x1234), "2"]
    one = CPU_SETS[0][1]
    return Case(QUOTA_CASE, [path], [
        Command("Numscan, quota of 1", argv, tool="Numscan", prefix=quota.prefix(),
                result=count_numscan_hits),
        Command(f"Numscan, taskset {one}", argv, tool="Numscan",
                prefix=["taskset", "-c", one], result=count_numscan_hits),
    ])


def build_cases(ours, data, out, sparse, missing):
    cases = []
    eolfix_shapes = [("LF text", "text.txt"), ("all LF", "lf.txt"), ("CR LF text", "crlf.txt"),
                     ("CR LF with stray CR and LF", "mixed.txt")]
    for shape, file_name in eolfix_shapes:
        path = data(file_name)
        converted = data(f"converted_{file_name}")
        commands = [
            Command("Eolfix", [ours("Eolfix"), path, out("eolfix.txt")], tool="Eolfix",
                    outputs=[out("eolfix.txt")], result=lambda *_: SameFile(out("eolfix.txt"))),
            copy_floor("output's size", converted, out("copy.txt")),
            copy_floor("output's size", converted, out("big_copy.txt"), BIG_COPY_BLOCK),
            Command(CONVERSION, [ours("Eolfix"), path, "/dev/null"], tool="Eolfix"),
            read_floor(path),
            Command("cp", ["cp", path, out("cp.txt")], outputs=[out("cp.txt")]),
        ]
        if shape == "LF text":
            # Standard input and output in place of the named files.
            commands.insert(1, Command('Eolfix "" ""', [ours("Eolfix"), "", ""], tool="Eolfix",
                                       stdin=path, stdout=out("stdio.txt"),
                                       outputs=[out("stdio.txt")]))
        cases.append(Case(f"Eolfix, {shape}", [path, converted], commands,
                          [Preparation([ours("Eolfix"), path, converted])]))
    text = data("text.txt")
    cases.append(Case("Eolfix, in a pipe", [text], [
        pipe_command('cat | Eolfix "" "" | cat', f'"{ours("Eolfix")}" "" ""', text,
                     out("pipe_eolfix.txt"), tool="Eolfix"),
        pipe_command(PIPE, "cat", text, out("pipe_cat.txt")),
    ]))

    def numscan(shape, file_name, pattern):
        path = data(file_name)
        escaped = "".join(f"\\x{byte:02x}" for byte in pattern)
        number = str(int.from_bytes(pattern, "little"))
        commands = [
            Command("Numscan", [ours("Numscan"), path, number, str(len(pattern))],
                    tool="Numscan", result=count_numscan_hits),
            read_floor(path),
        ]
        if "rg" not in missing:
            commands.append(Command("rg -oba", ["rg", "-oba", "(?-u)" + escaped, path],
                                    result=count_lines))
        if "grep" not in missing:
            commands.append(Command("grep -obUaP", ["grep", "-obUaP", escaped, path],
                                    result=count_lines))
        return Case(f"Numscan, {shape}, {pattern.hex(' ')}", [path], commands)

    for shape, file_name, patterns in [("random", "random.bin", ["3412", "78563412"]),
                                       ("60% zeros", "zeros60.bin", ["001234", "00123456"]),
                                       ("many hits", "hits.bin", ["3412", "78563412"])]:
        cases += [numscan(shape, file_name, bytes.fromhex(pattern)) for pattern in patterns]

    first = data("random.bin")
    for shape, file_name in [("identical", "random_copy.bin"),
                             ("1000 differences", "scattered.bin"),
                             ("10% differing", "tenpercent.bin")]:
        second = data(file_name)
        listing = data(f"listing_{file_name}.txt")
        commands = [
            Command("Pairscan", [ours("Pairscan"), first, second], tool="Pairscan"),
            Command(TWO_READS, ["cat", first, second], stdout=os.devnull),
        ]
        if shape == "10% differing":
            commands.append(copy_floor("listing's size", listing, out("copy.txt")))
        cases.append(Case(f"Pairscan, {shape}", [first, second, listing], commands,
                          [Preparation([ours("Pairscan"), first, second], stderr=listing)]))

    if sparse:
        # What Eolfix writes for a file of zeros is beside the point here.
        tool_argv = {"Eolfix": lambda a, _: [a, "/dev/null"],
                     "Numscan": lambda a, _: [a, "258", "2"],
                     "Pairscan": lambda a, b: [a, b]}
        for tool, argv in tool_argv.items():
            sizes = [(size, data(f"sparse_{tag}_a.bin"), data(f"sparse_{tag}_b.bin"))
                     for size, tag in [(SPARSE_BIG, "4g"), (SPARSE_SMALL, "256m")]]
            cases.append(Case(f"{tool}, sparse", [], [
                Command(f"{tool} {size}", [ours(tool), *argv(a, b)], tool=tool, input=a)
                for size, a, b in sizes
            ]))
    return cases


def target_rows(measured, cases, sparse):
    def median(case_name, label):
        results = measured.get(case_name, {})
        return results[label].median if label in results else None

    def ratio_row(target, ours, floor_labels, limit):
        """`ours` is (case, label); the floor is the sum of the labels' medians in that case."""
        case_name, label = ours
        if case_name not in measured:
            return None
        floors = [median(case_name, floor_label) for floor_label in floor_labels]
        if any(floor is None for floor in floors):
            return [target, " + ".join(floor_labels), f"<= {limit}", "peer missing", "n/a"]
        value = median(case_name, label) / sum(floors)
        return [target, " + ".join(floor_labels), f"<= {limit}", f"{value:.2f}",
                "PASS" if value <= limit else "MISS"]

    rows = []
    for shape, limit in [("LF text", 1.05), ("all LF", 1.25), ("CR LF text", 1.25),
                         ("CR LF with stray CR and LF", 1.25)]:
        rows.append(ratio_row(f"Eolfix, {shape}", (f"Eolfix, {shape}", "Eolfix"),
                              [copy_label("output's size")], limit))
    rows.append(ratio_row('Eolfix, cat | Eolfix "" "" | cat',
                          ("Eolfix, in a pipe", 'cat | Eolfix "" "" | cat'), [PIPE], 1.1))
    rows.append(ratio_row('Eolfix "" "" < in > out', ("Eolfix, LF text", 'Eolfix "" ""'),
                          ["Eolfix"], 1.1))
    numscan_cases = [("random", "34 12", 1.0), ("random", "78 56 34 12", 1.0),
                     ("60% zeros", "00 12 34", 0.6), ("60% zeros", "00 12 34 56", 0.6)]
    for peer in ["rg -oba", "grep -obUaP"]:
        for shape, pattern, rg_limit in numscan_cases:
            case_name = f"Numscan, {shape}, {pattern}"
            limit = rg_limit if peer == "rg -oba" else 0.5
            rows.append(ratio_row(case_name, (case_name, "Numscan"), [peer], limit))
    for shape, floors, limit in [("identical", [TWO_READS], 0.7),
                                 ("1000 differences", [TWO_READS], 0.75),
                                 ("10% differing", [TWO_READS, copy_label("listing's size")], 3.0)]:
        rows.append(ratio_row(f"Pairscan, {shape}", (f"Pairscan, {shape}", "Pairscan"), floors,
                              limit))
    rows = [row for row in rows if row is not None]
    tools = [tool for tool in ["Eolfix", "Numscan", "Pairscan"]
             if any(command.tool == tool for case in cases for command in case.commands)]
    for tool in tools:
        peak = max(measured[case.name][command.label].peak_kib
                   for case in cases if case.name in measured
                   for command in case.commands if command.tool == tool)
        rows.append([f"peak memory, {tool}, every case", "-", "<= 16 MiB",
                     f"{peak / 1024:.1f} MiB", "PASS" if peak <= MEMORY_LIMIT_KIB else "MISS"])
    if sparse:
        big, small = (4 << 30) + 1, (256 << 20) + 1
        for tool in [tool for tool in tools if f"{tool}, sparse" in measured]:
            results = measured[f"{tool}, sparse"]
            big_run, small_run = results[f"{tool} {SPARSE_BIG}"], results[f"{tool} {SPARSE_SMALL}"]
            per_byte = (big_run.median / big) / (small_run.median / small)
            growth = big_run.peak_kib - small_run.peak_kib
            passed = per_byte <= LINEAR_SLACK and growth <= FLAT_SLACK_KIB
            rows.append([f"4 GiB sparse, {tool}", "itself at 256 MiB",
                         "time linear in size, memory flat",
                         f"time per byte x{per_byte:.2f}; peak "
                         f"{small_run.peak_kib / 1024:.1f} -> {big_run.peak_kib / 1024:.1f} MiB",
                         "PASS" if passed else "MISS"])
    return rows


def floor_median(results, floor_labels):
    """The sum of the floors' medians, a label starting with "-" taken away;
    None when one is missing."""
    total = 0.0
    for floor in floor_labels:
        label = floor.lstrip("-")
        if label not in results:
            return None
        total += -results[label].median if floor.startswith("-") else results[label].median
    return total


def processor_rows(measured, cases, state):
    """The targets on 1, 2, 4 and all processors and of the CPU time, in one
    cache state."""
    def ratio_row(cpu_label, case_name, floor_labels, limit, label=None):
        results = measured[cpu_label].get(case_name)
        if results is None:
            return None
        label = label or case_name.split(",")[0]
        name = f"{case_name}, {state}, {cpu_label}"
        floor = floor_median(results, floor_labels)
        against = " + ".join(floor_labels).replace("+ -", "- ")
        if floor is None:
            return [name, against, f"<= {limit}", "peer missing", "n/a"]
        value = results[label].median / floor
        return [name, against, f"<= {limit}", f"{value:.2f}", "PASS" if value <= limit else "MISS"]

    by_count = {count: label for label, _, count in CPU_SETS}
    one, two, every = by_count[1], by_count.get(2), CPU_SETS[-1][0]
    many = [label for label, _, count in CPU_SETS if count >= 4]
    numscan_cases = [f"Numscan, {shape}, {pattern}"
                     for shape, pattern in [("random", "34 12"), ("random", "78 56 34 12"),
                                            ("60% zeros", "00 12 34"),
                                            ("60% zeros", "00 12 34 56")]]
    eolfix_shapes = ["LF text", "all LF", "CR LF text", "CR LF with stray CR and LF"]
    copy, big_copy = copy_label("output's size"), copy_label("output's size", BIG_COPY_BLOCK)
    wanted = []
    for case_name in numscan_cases:
        wanted += [(one, case_name, [READ], 1.15), (one, case_name, ["rg -oba"], 1.0)]
        if two:
            wanted.append((two, case_name, [READ], 0.9))
        for cpu_label in many:
            wanted += [(cpu_label, case_name, [READ], 0.75),
                       (cpu_label, case_name, ["rg -oba"], 0.65)]
    wanted.append((one, "Pairscan, identical", [TWO_READS], 1.12))
    if two:
        wanted.append((two, "Pairscan, identical", [TWO_READS], 0.8))
    wanted += [(cpu_label, "Pairscan, identical", [TWO_READS], 0.65) for cpu_label in many]
    for shape in eolfix_shapes:
        case_name = f"Eolfix, {shape}"
        if shape in ("LF text", "CR LF text"):
            wanted.append((one, case_name, [copy], 1.2))
        wanted.append((one, case_name, [big_copy, CONVERSION, "-" + READ], 1.05))
        if two:
            wanted.append((two, case_name, [copy], 0.9))
    rows = [ratio_row(*row) for row in wanted]
    # Workers must not spin away what they save. A pipeline's time is that
    # of the programs around the tool too.
    for case in cases:
        command = case.commands[0]
        if command.tool is None or case.name not in measured[one] or "|" in command.label:
            continue
        alone = measured[one][case.name][command.label].cpu
        spread = measured[every][case.name][command.label].cpu
        value = spread / alone if alone > 0 else float("inf")
        rows.append([f"CPU time, {case.name}, {command.label}, {state}", f"itself on {one}",
                     "<= 1.5", f"{value:.2f}", "PASS" if value <= 1.5 else "MISS"])
    return [row for row in rows if row is not None]


def quota_rows(results, state):
    """Under a quota of one processor, the wall and CPU time against the
    same run pinned to one processor."""
    quota, pinned = (results[command] for command in results)
    rows = []
    for what, value, limit in [("wall", quota.median / pinned.median, 1.05),
                               ("CPU time", quota.cpu / pinned.cpu, 1.1)]:
        rows.append([f"{QUOTA_CASE}, quota of 1 processor, all in the affinity, {state}, {what}",
                     f"itself on {CPU_SETS[0][0]}", f"<= {limit}", f"{value:.2f}",
                     "PASS" if value <= limit else "MISS"])
    return rows


def at_least_seven(text):
    runs = int(text)
    if runs < 7:
        raise argparse.ArgumentTypeError("medians need 7 or more counted rounds")
    return runs


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--data", default="/tmp/bytetools-bench",
                        help="folder of the inputs, one subfolder per size")
    parser.add_argument("--mib", type=int, help="size of each input in MiB (default 256; "
                        "32 with --quick)")
    parser.add_argument("--runs", type=at_least_seven, default=7, help="counted rounds")
    parser.add_argument("--no-sparse", action="store_true", help="leave out the 4 GiB cases")
    parser.add_argument("--quick", action="store_true",
                        help="a short check: 32 MiB inputs, no sparse cases")
    parser.add_argument("--only", default="", metavar="TEXT",
                        help="run only the cases whose name holds TEXT, such as Pairscan")
    args = parser.parse_args()
    mib = args.mib or (32 if args.quick else 256)
    sparse = not (args.no_sparse or args.quick)

    missing = missing_peers()
    for cmd, pkg in sorted(missing.items()):
        print(f"note: peer {cmd} is missing (Debian package {pkg}); its cases run without it\n")
    data_dir = os.path.join(args.data, f"{mib}m")
    os.makedirs(data_dir, exist_ok=True)
    data = lambda name: os.path.join(data_dir, name)
    if not all(os.path.exists(data(name)) for name in DATA_FILES):
        subprocess.run([os.path.join(args.bin, "make_bench_data"), data_dir, str(mib)],
                       check=True)
    out_dir = os.path.join(data_dir, "out")
    os.makedirs(out_dir, exist_ok=True)
    out = lambda name: os.path.join(out_dir, name)
    ours = lambda tool: os.path.join(args.bin, tool)

    cases = [case for case in build_cases(ours, data, out, sparse, missing)
             if args.only in case.name]
    quota = None
    if not args.quick and args.only in QUOTA_CASE:
        quota = QuotaGroup()
        if quota.why_not:
            print(f"note: the case under a CPU quota cannot run: {quota.why_not}\n")
    # Measured per cache state, processor set and case name.
    measured = {state: {label: {} for label, _, _ in CPU_SETS} for state in CACHE_STATES}
    quota_results = {}
    rows = []

    def add_rows(case, state, cpu_label, results):
        ours_median = results[case.commands[0].label].median
        for index, command in enumerate(case.commands):
            result = results[command.label]
            speed = os.path.getsize(command.input or case.inputs[0]) / 1e6 / result.median
            ratio = f"{ours_median / result.median:.2f}" if index > 0 else ""
            first = index == 0
            rows.append([case.name if first else "", state if first else "",
                         cpu_label if first else "", command.label, f"{result.median:.4f}",
                         f"{result.cpu:.4f}", f"{speed:.0f}", ratio,
                         f"{result.peak_kib / 1024:.1f}"])

    try:
        for case in cases:
            # The sparse cases measure the time per byte, on all processors
            # only; their files have no pages to cache.
            states = CACHE_STATES if case.inputs else CACHE_STATES[:1]
            for state in states:
                for cpu_label, cpus, _ in CPU_SETS if case.inputs else CPU_SETS[-1:]:
                    results = measure(case, out_dir, args.runs, cpus, state)
                    measured[state][cpu_label][case.name] = results
                    add_rows(case, "-" if not case.inputs else state, cpu_label, results)
        if quota and quota.folder:
            case = quota_case(ours, data_dir, quota)
            for state in CACHE_STATES:
                quota_results[state] = measure(case, out_dir, args.runs, None, state)
                add_rows(case, state, f"all {len(os.sched_getaffinity(0))}, quota / "
                         f"{CPU_SETS[0][0]}", quota_results[state])
    finally:
        if quota:
            quota.remove()
    shutil.rmtree(out_dir, ignore_errors=True)

    print(f"{args.runs} counted rounds, medians, interleaved; inputs of {mib} MiB; processors "
          "as taskset gives them (the last ones of the affinity)\n")
    print_table(["case", "cache", "processors", "command", "median s", "CPU s", "MB/s",
                 "first / this", "peak MiB"], rows)
    every = CPU_SETS[-1][0]
    targets = []
    for state in CACHE_STATES:
        targets += [[f"{row[0]}, {state}, {every}", *row[1:]]
                    for row in target_rows(measured[state][every], cases,
                                           sparse and state == CACHE_STATES[0])]
        targets += processor_rows(measured[state], cases, state)
        if state in quota_results:
            targets += quota_rows(quota_results[state], state)
    print_table(["target", "against", "limit", "measured", "result"], targets)

if __name__ == "__main__":
    main()
