#!/usr/bin/env python3
"""Time to read and plan pipelines of many steps.

    python3 bench/plan_bench.py [--other PYTHONPATH] [--sizes 5000,10000,...] [--timeout 120]

Each pipeline is a chain: emd on the input bold, reconstruct on that, emd on
that, and so on; every step but the last has keep = false, so the check for
transient outputs that nobody reads sees every step. The chain is written in
execution order and in reverse (each step before the one it reads).

Each case is timed in a child process of its own (`quorvane.Pipeline.from_toml`
on the text: reading the TOML, the specification and planning), with the
package found on this process's PYTHONPATH. With --other, the same case is
timed with a second build (for example one of the main branch) right after,
case by case, and the table shows both and their ratio. A case that takes
longer than --timeout seconds is shown as ">timeout".
"""

import argparse
import os
import subprocess
import sys
import tempfile

CHILD = """
import sys, time, quorvane
text = open(sys.argv[1]).read()
start = time.perf_counter()
pipeline = quorvane.Pipeline.from_toml(text)
print(time.perf_counter() - start)
"""


def chain(steps, reverse):
    """The TOML text of a chain of `steps` steps."""
    blocks = []
    for k in range(steps):
        source = "bold" if k == 0 else f"s{k - 1}"
        op = 'op = "emd"\n' if k % 2 == 0 else 'op = "reconstruct"\nparams = { modes = [0] }\n'
        keep = "" if k == steps - 1 else "keep = false\n"
        blocks.append(f'[[step]]\nid = "s{k}"\ninput = "{source}"\n{keep}{op}')
    if reverse:
        blocks.reverse()
    return '[pipeline]\nname = "chain"\ninputs = ["bold"]\n\n' + "\n".join(blocks)


def seconds(pythonpath, path, timeout):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True, env=env,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        raise SystemExit(f"planning failed:\n{done.stderr}")
    return float(done.stdout)


def shown(value, timeout):
    return f">{timeout:.0f}" if value is None else f"{value:.3f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--other", help="PYTHONPATH of a second build to compare with")
    ap.add_argument("--sizes", default="5000,10000,20000,40000,100000")
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()
    this = os.environ.get("PYTHONPATH", "")
    header = f"{'steps':>7} {'order':>8} {'MB':>5} {'this (s)':>9}"
    if args.other:
        header += f" {'other (s)':>9} {'other/this':>10}"
    print(header)
    with tempfile.TemporaryDirectory(prefix="quorvane-plan-bench-") as folder:
        for steps in map(int, args.sizes.split(",")):
            for reverse in (False, True):
                path = os.path.join(folder, f"chain-{steps}-{int(reverse)}.toml")
                text = chain(steps, reverse)
                with open(path, "w") as f:
                    f.write(text)
                line = f"{steps:>7} {'reverse' if reverse else 'in order':>8} {len(text) / 1e6:>5.1f}"
                mine = seconds(this, path, args.timeout)
                line += f" {shown(mine, args.timeout):>9}"
                if args.other:
                    theirs = seconds(args.other, path, args.timeout)
                    ratio = "" if mine is None else (f">{args.timeout / mine:.0f}" if theirs is None
                                                      else f"{theirs / mine:.1f}")
                    line += f" {shown(theirs, args.timeout):>9} {ratio:>10}"
                print(line, flush=True)


if __name__ == "__main__":
    main()
