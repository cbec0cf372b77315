#!/usr/bin/env python3
"""Who ran on each core during the longest soak stalls of rpc_transfer_bench.

    perf record -a -k CLOCK_MONOTONIC -F 999 -g -o perf.data -- \\
        build/bench/rpc_transfer_bench --heights 0 --senders 8 --soak 15 > bench.txt
    perf script -F comm,pid,tid,cpu,time -i perf.data | bench/api/stall_samples.py bench.txt [N]

For the N longest stalls (default 5) it counts the samples on each core by what was running:
a thread of the node under test (by name and id), the bench client, idle, or another process;
then the same counts over all stalls and over the whole soak, so that a stall caused by the node
itself can be told from one where the node was not given a core.
"""
import bisect
import collections
import re
import sys


def main():
    bench_out = open(sys.argv[1]).read()
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    pid_match = re.search(r'node pid (\d+)', bench_out)
    if not pid_match:
        sys.exit('no "node pid" line in the bench output')
    node_pid = int(pid_match.group(1))
    stalls = [(float(m.group(1)), float(m.group(1)) + float(m.group(2)) / 1000)
              for m in re.finditer(r'^\s+at ([0-9.]+): ([0-9.]+) ms', bench_out, re.M)]
    if not stalls:
        sys.exit('no stalls listed in the bench output')

    samples = []
    line_format = re.compile(r'\s*(.+?)\s+(\d+)/(\d+)\s+\[(\d+)\]\s+([0-9.]+):')
    for line in sys.stdin:
        m = line_format.match(line)
        if not m:
            continue
        comm, pid, tid, cpu, at = (m.group(1), int(m.group(2)), m.group(3), int(m.group(4)),
                                    float(m.group(5)))
        if pid == node_pid:
            who = f'node {comm}/{tid}'
        elif comm.startswith('rpc_transfer_be'):
            who = 'bench client'
        elif pid == 0:
            who = 'idle'
        else:
            who = f'other process ({comm})'
        samples.append((at, cpu, who))
    samples.sort()
    times = [s[0] for s in samples]

    def window(begin, end):
        return samples[bisect.bisect_left(times, begin):bisect.bisect_right(times, end)]

    def kind(who):
        return who.split(' ')[0] if not who.startswith('bench') else who

    for begin, end in sorted(stalls, key=lambda s: s[0] - s[1])[:count]:
        inside = window(begin, end)
        print(f'stall at {begin:.6f}, {(end - begin) * 1000:.1f} ms: {len(inside)} samples')
        by_core = collections.Counter((cpu, who) for _, cpu, who in inside)
        for (cpu, who), n in sorted(by_core.items(), key=lambda x: (x[0][0], -x[1])):
            print(f'    cpu{cpu} {who}: {n}')
    in_stalls = collections.Counter()
    for begin, end in stalls:
        in_stalls.update(kind(who) for _, _, who in window(begin, end))
    overall = collections.Counter(kind(who) for _, _, who in window(stalls[0][0], stalls[-1][1]))
    print(f'samples inside all {len(stalls)} stalls: {dict(in_stalls)}')
    print(f'samples from the first stall to the last: {dict(overall)}')


if __name__ == '__main__':
    main()
