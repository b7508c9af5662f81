#!/usr/bin/env python3
"""perf_split.py PERF_SCRIPT_OUTPUT: CPU seconds of a flowanalyzer run by thread and by cost.

Reads the output of `perf script -F tid,period,ip,sym` for a `perf record -g` of a binary built
with frame pointers (-fno-omit-frame-pointer -g), and puts each sample under the first cost of
the tables below, in their order, that any frame of its stack names: the kernel's clearing of
fresh pages first, then the analyser's costs, then the reader's. Samples whose stack cannot be
followed (libstdc++ and libc code without frame pointers) stay "unattributed". Waiting (the
analyser for the reporter, the reporter for work) takes no CPU and shows in no sample."""
import collections
import sys

ANALYSER = [
    ("fresh memory (page clearing in the kernel)",
     ["init_pages_in_batches", "clear_page", "do_anonymous_page", "do_huge_pmd_anonymous_page"]),
    ("clock (log time)", ["clock_gettime", "QuotedNow", "CurrentSecond"]),
    ("log write (kernel)", ["WriteLines", "Batch::Flush", "WriteAll"]),
    ("row unpacking (reporter)", ["rowCodec::UnpackRow", "CheckpointSnapshot::Row"]),
    ("snapshot packing and copying",
     ["CheckpointSnapshot::AddRow", "CheckpointSnapshot::AddPackedRow",
      "CheckpointSnapshot::NextPassed", "rowCodec::PackRow", "TupleTextAndFields"]),
    ("number and time text forms", ["textform::"]),
    ("report formatting", ["LogFlowReport", "logger::", "AppendQuoted", "AppendTupleText"]),
    ("CSV rewrite", ["statsFile::"]),
    ("statistics from the lists", ["StatisticsOf", "ReportRowOf"]),
    ("classification", ["ml::Classify", "FeatureVectorOf"]),
    ("checkpoint, rest", ["packetAnalyzer::Checkpoint", "TakeSnapshot", "WriteCheckpoint"]),
    ("waiting for packets", ["Channel::Receive", "WaitForPackets"]),
    ("packet analysis", ["AnalysePacket", "Summarize", "packetAnalyzer::", "common::"]),
]
READER = [
    ("kernel read of the file (page cache copy)",
     ["_copy_to_iter", "filemap_", "vfs_read", "ksys_read", "copy_page_to_iter", "entry_SYSCALL"]),
    ("memmove (stdio buffer to libpcap, frame to slot)", ["__memmove"]),
    ("decode", ["decoder::Decode"]),
    ("copy into the ring slot", ["decoder::Fill"]),
    ("ring hand-over", ["NextSlot", "Commit", "Publish", "capture::"]),
    ("libpcap read (fread, kernel copy)", ["pcap_next_ex", "libpcap", "fread", "_IO_"]),
]


def main(path):
    samples = collections.defaultdict(lambda: collections.Counter())
    kernel_pages = collections.Counter()
    tid = None
    stack = []
    period = 0

    def flush():
        if tid is None or not stack:
            return
        samples[tid]["__all__"] += period
        text = [s for s in stack]
        if any("init_pages" in s or "clear_page" in s or "do_anonymous_page" in s
               for s in text[:6]):
            kernel_pages[tid] += period
        for table in (ANALYSER, READER):
            for name, keys in table:
                for frame in text:
                    if any(k in frame for k in keys):
                        samples[tid][name] += period
                        return
        leaf = text[0].split()[-1] if text[0].split() else "?"
        samples[tid]["unattributed" if leaf == "[unknown]" else "other: " + leaf[:40]] += period

    for line in open(path, errors="replace"):
        if not line.strip():
            flush()
            tid = None
            stack = []
            continue
        if not line.startswith("\t"):
            parts = line.split()
            # "comm tid period" or "tid period"
            nums = [p for p in parts if p.isdigit()]
            tid = int(nums[0])
            period = int(nums[1]) if len(nums) > 1 else 1
            stack = []
        else:
            parts = line.strip().split(None, 1)
            stack.append(parts[1] if len(parts) > 1 else parts[0])
    flush()
    for t, c in sorted(samples.items(), key=lambda kv: -kv[1]["__all__"]):
        total = c["__all__"] / 1e9
        if total < 0.02:
            continue
        print(f"thread {t}: {total:.2f} CPU-s (fresh-page clearing in the kernel "
              f"{kernel_pages[t] / 1e9:.2f} s)")
        for name, v in c.most_common():
            if name == "__all__" or v / 1e9 < 0.01:
                continue
            print(f"  {name:45s} {v / 1e9:6.2f} s  {100 * v / c['__all__']:5.1f} %")


main(sys.argv[1])
