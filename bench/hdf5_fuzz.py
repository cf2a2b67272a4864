"""Damaged HDF5 files read by `quorvane.read_hdf5` and by h5py, compared.

Every storage form of tests/python/damaged_hdf5.py (FORMS), stored both ways
round (channels x samples, read as channels_by_time; samples x channels, read
as time_by_channels), is written by h5py and then damaged in copies
("mutants"), each in one of these ways:

  flip      1 to 3 bits flipped anywhere in the file;
  byte      1 or 2 bytes of the metadata (everything but the values' own
            bytes) set to random values;
  field     an aligned field of 1, 2, 4 or 8 bytes of the metadata set to a
            value a damaged or hostile file might hold (0, all ones, the top
            bit, the old value plus or minus one, doubled, 2^40, random);
  aimed byte, aimed field
            as byte and field, in the dataset's object header (its first
            512 bytes) or in a node of its chunk index;
  truncate  the file cut short at a random length.

Each mutant is read by both sides (h5py as the reference: its library is
HDF5 2.0, which checks more than this machine's 1.10) and the outcomes are
counted: both refuse; both read the same values; quorvane refuses what h5py
reads; h5py refuses and quorvane reads the undamaged values; and the
findings: h5py refuses and quorvane reads values other than the undamaged
file's, or both read and the values differ. A finding whose damage touches
the values' own bytes is counted apart ("raw data touched"): no check of the
metadata can see damage there.

h5py runs in worker processes of this script that a crash or a hang of its
library ends; the mutant is then counted as such and the worker started
again after it. Not run in CI (`--mutants 40` is a quick look).

  python bench/hdf5_fuzz.py [--mutants 6000] [--workers 3] [--seed 1] [--keep DIR] [--forms TEXT]

`--forms scale-offset` keeps the storage forms whose name holds that text.
"""

import argparse
import collections
import json
import pathlib
import random
import selectors
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import damaged_hdf5  # noqa: E402

LAYOUTS = ("channels_by_time", "time_by_channels")
KINDS = ("flip", "byte", "field", "aimed byte", "aimed field", "truncate")
# The signatures of the chunk indexes' nodes: version-1 and version-2
# B-trees, fixed and extensible arrays.
INDEX_NODES = (b"TREE", b"BTHD", b"BTIN", b"BTLF", b"FAHD", b"FADB", b"EAHD", b"EAIB", b"EASB", b"EADB")
HANG_S = 60


def bases(folder, only=None):
    """(form, layout) -> the undamaged file's path, its bytes, the byte
    ranges that hold the values themselves and those of the dataset's object
    header and chunk index; of the forms whose name holds `only`, if given."""
    import h5py
    import numpy as np
    out = {}
    for form, write in damaged_hdf5.FORMS.items():
        if only is not None and only not in form:
            continue
        for layout in LAYOUTS:
            values = damaged_hdf5.FORM_VALUES if layout == "channels_by_time" else damaged_hdf5.FORM_VALUES.T
            path = folder / f"{len(out):02d}.h5"
            write(path, np.ascontiguousarray(values))
            raw = path.read_bytes()
            ranges = []
            with h5py.File(path) as f:
                dset = f["bold"]
                if dset.chunks is not None:
                    for i in range(dset.id.get_num_chunks()):
                        info = dset.id.get_chunk_info(i)
                        ranges.append((info.byte_offset, info.byte_offset + info.size))
                elif dset.id.get_offset() is not None:
                    ranges.append((dset.id.get_offset(), dset.id.get_offset() + dset.id.get_storage_size()))
                else:  # compact: the values inside the layout message
                    stored = dset[()].tobytes()
                    at = raw.find(stored)
                    assert at >= 0 and raw.count(stored) == 1
                    ranges.append((at, at + len(stored)))
                header = h5py.h5o.get_info(dset.id).addr
            aimed = [(header, min(len(raw), header + 512))]
            for signature in INDEX_NODES:
                at = raw.find(signature)
                while at >= 0:
                    aimed.append((at, min(len(raw), at + 256)))
                    at = raw.find(signature, at + 1)
            out[(form, layout)] = (path, raw, ranges, aimed)
    return out


def mutate(raw, ranges, aimed, kind, rng):
    """The damaged bytes and the positions changed (None for a cut)."""
    data = bytearray(raw)

    def in_values(at):
        return any(start <= at < end for start, end in ranges)

    metadata = [i for i in range(len(data)) if not in_values(i)]
    if kind.startswith("aimed "):
        metadata = sorted({i for start, end in aimed for i in range(start, end) if not in_values(i)})
        kind = kind[len("aimed "):]
    if kind == "flip":
        places = [rng.randrange(len(data)) for _ in range(rng.randint(1, 3))]
        for at in places:
            data[at] ^= 1 << rng.randrange(8)
        return bytes(data), places
    if kind == "byte":
        places = [rng.choice(metadata) for _ in range(rng.randint(1, 2))]
        for at in places:
            data[at] = rng.randrange(256)
        return bytes(data), places
    if kind == "field":
        width = rng.choice((1, 2, 4, 8))
        at = rng.choice(metadata) // width * width
        if at + width > len(data):
            at = len(data) - width
        old = int.from_bytes(data[at:at + width], "little")
        top = (1 << (8 * width)) - 1
        new = rng.choice((0, top, 1 << (8 * width - 1), old + 1, old - 1, old * 2, 1 << 40, rng.randrange(top + 1)))
        data[at:at + width] = (new & top).to_bytes(width, "little")
        return bytes(data), list(range(at, at + width))
    return bytes(data[:rng.randrange(len(data))]), None


# --------------------------------------------------------------- the worker

def worker(spec_file, first, last):
    """Reads mutants first..last-1 of the plan with both sides and prints a
    line per mutant; "start N" before each, so that the parent knows which
    one a crash or a hang of h5py's library met."""
    import h5py
    import numpy as np

    import quorvane
    spec = json.loads(pathlib.Path(spec_file).read_text())
    undamaged = {}
    for n in range(first, last):
        plan = spec["plan"][n]
        print(f"start {n}", flush=True)
        path = pathlib.Path(plan["file"])
        layout = plan["layout"]
        key = (plan["form"], layout)
        if key not in undamaged:
            with h5py.File(plan["base"]) as f:
                undamaged[key] = f["bold"][()].astype(np.float64)
            if layout == "time_by_channels":
                undamaged[key] = undamaged[key].T
        expected = undamaged[key]
        result = {"n": n}
        try:
            with h5py.File(path) as f:
                theirs = f["bold"][()]
            theirs = np.asarray(theirs, dtype=np.float64)
            if layout == "time_by_channels" and theirs.ndim == 2:
                theirs = theirs.T
            result["h5py"] = "read"
        except Exception as error:  # any refusal of h5py's library or of h5py itself
            theirs = None
            result["h5py"] = "refused"
            result["h5py_text"] = f"{type(error).__name__}: {error}"[:200]
        try:
            ours = np.asarray(quorvane.read_hdf5(path, "bold", 10.0, layout=layout).data)
            result["ours"] = "read"
        except Exception as error:
            ours = None
            result["ours"] = "refused"
            result["ours_text"] = f"{type(error).__name__}: {error}"[:300]

        def same(a, b):
            return a is not None and b is not None and a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
        result["h5py_undamaged"] = same(theirs, expected)
        result["ours_undamaged"] = same(ours, expected)
        result["same"] = same(ours, theirs)
        print(json.dumps(result), flush=True)


# --------------------------------------------------------------- the parent

def h5py_file(path):
    import h5py
    return h5py.File(path)


def classify(r):
    if r["h5py"] in ("crashed", "hung"):
        return f"h5py {r['h5py']}, quorvane {r['ours']}" + (", undamaged values" if r.get("ours_undamaged") else "")
    if r["h5py"] == "refused" and r["ours"] == "refused":
        return "both refuse"
    if r["h5py"] == "read" and r["ours"] == "read":
        if r["same"]:
            return "both read the same values" + ("" if r["ours_undamaged"] else " (not the undamaged ones)")
        if r["ours_undamaged"]:
            return "both read, quorvane the undamaged values, h5py others"
        if r["h5py_undamaged"]:
            return "FINDING: both read, h5py the undamaged values, quorvane others"
        return "FINDING: both read other values than the undamaged ones, and they differ"
    if r["ours"] == "refused":
        return "quorvane refuses, h5py reads" + (" the undamaged values" if r["h5py_undamaged"] else " other values")
    if r["ours_undamaged"]:
        return "h5py refuses, quorvane reads the undamaged values"
    return "FINDING: h5py refuses, quorvane reads other values"


def run_workers(spec_file, count, workers):
    """Every mutant's result; a worker that crashes or hangs is started
    again after the mutant it was reading."""
    results = {}
    pending = collections.deque()
    share = -(-count // workers)
    for first in range(0, count, share):
        pending.append((first, min(count, first + share)))
    running = {}
    selector = selectors.DefaultSelector()

    def start(first, last):
        child = subprocess.Popen([sys.executable, __file__, "--worker", spec_file, str(first), str(last)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        running[child] = {"range": (first, last), "current": None, "since": time.monotonic()}
        selector.register(child.stdout, selectors.EVENT_READ, child)

    def finish(child, outcome):
        state = running.pop(child)
        selector.unregister(child.stdout)
        first, last = state["range"]
        if state["current"] is not None and state["current"] not in results:
            n = state["current"]
            results[n] = {"n": n, "h5py": outcome, "ours": "unknown"}
            if n + 1 < last:
                pending.append((n + 1, last))

    while pending or running:
        while pending and len(running) < workers:
            start(*pending.popleft())
        for key, _ in selector.select(timeout=1.0):
            child = key.data
            line = child.stdout.readline()
            if not line:
                child.wait()
                finish(child, "crashed" if child.returncode != 0 else None)
                continue
            state = running[child]
            state["since"] = time.monotonic()
            if line.startswith("start "):
                state["current"] = int(line.split()[1])
            else:
                result = json.loads(line)
                results[result["n"]] = result
                state["current"] = None
        for child, state in list(running.items()):
            if time.monotonic() - state["since"] > HANG_S:
                child.kill()
                child.wait()
                finish(child, "hung")
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mutants", type=int, default=6000)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", help="folder to keep the findings' files in")
    parser.add_argument("--forms", help="only the storage forms whose name holds this text")
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]), int(args.worker[2]))
        return

    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        files = bases(folder, args.forms)
        keys = sorted(files)
        if not keys:
            sys.exit(f"no storage form's name holds {args.forms!r}")
        plan = []
        for n in range(args.mutants):
            form, layout = keys[n % len(keys)]
            path, raw, ranges, aimed = files[(form, layout)]
            kind = KINDS[(n // len(keys)) % len(KINDS)]
            data, places = mutate(raw, ranges, aimed, kind, rng)
            in_values = places is not None and any(any(s <= p < e for s, e in ranges) for p in places)
            mutant = folder / f"mutant-{n}.h5"
            mutant.write_bytes(data)
            plan.append({"form": form, "layout": layout, "base": str(path), "kind": kind, "file": str(mutant),
                         "raw_data": in_values})
        spec_file = folder / "plan.json"
        spec_file.write_text(json.dumps({"folder": str(folder), "plan": plan}))
        started = time.monotonic()
        results = run_workers(str(spec_file), len(plan), args.workers)
        # Where h5py's library crashed or hung, quorvane's read is made here:
        # its library runs in a reader process of its own.
        import numpy as np

        import quorvane
        for n, r in results.items():
            if r["h5py"] in ("crashed", "hung"):
                p = plan[n]
                try:
                    ours = np.asarray(quorvane.read_hdf5(p["file"], "bold", 10.0, layout=p["layout"]).data)
                    r["ours"] = "read"
                    with h5py_file(p["base"]) as f:
                        expected = f["bold"][()].astype(np.float64)
                    expected = expected if p["layout"] == "channels_by_time" else expected.T
                    r["ours_undamaged"] = ours.shape == expected.shape and np.array_equal(ours, expected)
                except Exception as error:
                    r["ours"] = "refused"
                    r["ours_text"] = f"{type(error).__name__}: {error}"[:300]
        elapsed = time.monotonic() - started

        counts = collections.Counter()
        by_kind = collections.defaultdict(collections.Counter)
        findings = []
        stricter = []
        for n, r in sorted(results.items()):
            outcome = classify(r)
            if outcome.startswith("FINDING") and plan[n]["raw_data"]:
                outcome += " (raw data touched)"
            counts[outcome] += 1
            by_kind[plan[n]["kind"]][outcome] += 1
            if outcome.startswith("FINDING"):
                findings.append((n, outcome, r))
            elif outcome == "quorvane refuses, h5py reads the undamaged values":
                stricter.append((n, r))
        print(f"{len(plan)} mutants of {len(keys)} undamaged files ({len(keys) // len(LAYOUTS)} storage forms x 2 "
              f"layouts), seed {args.seed}, {elapsed:.0f} s")
        for outcome, count in sorted(counts.items(), key=lambda item: -item[1]):
            print(f"  {count:6d}  {outcome}")
        for kind in KINDS:
            print(f"  {kind}: " + ", ".join(f"{o}: {c}" for o, c in sorted(by_kind[kind].items())))
        # Where h5py refuses and quorvane reads values (the undamaged ones or
        # others), by storage form.
        read_where_refused = collections.Counter(
            plan[n]["form"] for n, r in results.items() if r["h5py"] == "refused" and r["ours"] == "read")
        print(f"  h5py refuses, quorvane reads: {sum(read_where_refused.values())}; by storage form: "
              + ", ".join(f"{form}: {c}" for form, c in read_where_refused.most_common()))
        for n, outcome, r in findings[:40]:
            p = plan[n]
            print(f"  #{n} {p['form']}, {p['layout']}, {p['kind']}: {outcome}; h5py: {r.get('h5py_text', 'read')}")
        for n, r in stricter[:60]:
            p = plan[n]
            print(f"  #{n} {p['form']}, {p['layout']}, {p['kind']}: quorvane refuses the undamaged values: "
                  f"{r['ours_text']}")
        if args.keep and findings:
            keep = pathlib.Path(args.keep)
            keep.mkdir(parents=True, exist_ok=True)
            for n, _, _ in findings:
                p = plan[n]
                (keep / f"{n}-{p['form'].replace(' ', '_')}-{p['layout']}.h5").write_bytes(
                    pathlib.Path(p["file"]).read_bytes())


if __name__ == "__main__":
    main()
