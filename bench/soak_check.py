#!/usr/bin/env python3
"""Plan, sampling and checking of bench/soak_adapt.sh.

  soak_check.py plan   --phones N --packages P --rounds R --scale S --out plan.json --phonesim phones.json
  soak_check.py sample --pid PID --progress cli.log --out samples.tsv
  soak_check.py check  --work DIR --exit CODE --wall MS --server-pids "PID ..."

The check holds three views of one run against each other: the matrix
velmora-cli printed, what the service stored (its SQLite file) and what is
left in the program folder; then the processes left and the samples of
velmora-cli's memory and descriptors. It prints the figures and exits 1 when
an invariant does not hold.
"""
import argparse
import collections
import json
import os
import re
import sqlite3
import statistics
import sys
import time

STAGES = ["install", "start", "companion", "monkey", "uninstall"]
BRANDS = ["Xiaomi", "HUAWEI", "OPPO", "vivo", "samsung", "Meizu"]


# ---------------------------------------------------------------- plan

def fault_of(i, n, disappear_sec):
    """The fault of phone i of n, spread over the farm (None for a clean phone)."""
    if n < 12:
        return None, {}
    last = n - 1
    if i == last:
        return "disappears", {"faults": {"disappearAfterSec": disappear_sec}}
    if i == last - 2:
        return "offline", {"faults": {"offline": True}}
    if i == 1:
        return "no companion", {"companionInstalled": False}
    # The rest by position, every kind at least once per 12 phones.
    kinds = {
        3: ("install failure", {"faults": {"installFailure": "INSTALL_FAILED_NO_MATCHING_ABIS"}}),
        5: ("crash", {"faults": {"crashAfterSec": 2}}),
        7: ("missing activity", {"faults": {"missingActivity": True}}),
        9: ("slow answers", {"faults": {"delayMs": 2000}}),
    }
    kind = kinds.get(i % 12) if i % 12 in kinds else None
    if kind and i // 12 % 2 == 1 and kind[0] == "install failure":
        kind = ("install failure", {"faults": {"installFailure": "INSTALL_FAILED_VERSION_DOWNGRADE"}})
    return kind if kind else (None, {})


def cmd_plan(a):
    # A phone disappears about a third into the run (nominal seconds after its
    # first connection; the clock runs at `scale`).
    disappear = max(60, int(a.packages * a.rounds * 30 / 3))
    phones, sim = [], []
    for i in range(a.phones):
        kind, extra = fault_of(i, a.phones, disappear)
        entry = {"brand": BRANDS[i % len(BRANDS)], "model": "SIM-%d" % (i + 1),
                 "release": str(5 + i % 10), "installMs": 1000}
        entry.update(extra)
        sim.append(entry)
        phones.append({"model": entry["brand"] + " " + entry["model"], "fault": kind})
    plan = {"phones": phones, "packages": ["com.velmora.soak.p%d" % (i + 1) for i in range(a.packages)],
            "rounds": a.rounds, "scale": a.scale,
            "listed": sum(1 for p in phones if p["fault"] != "offline")}
    json.dump(plan, open(a.out, "w"), indent=1)
    json.dump({"phones": sim}, open(a.phonesim, "w"), indent=1)


# ---------------------------------------------------------------- sampling

SLOT_FILES = re.compile(r"run/(\d+\.txt|device\d+\.sh|ravlin_\d+\.txt|ravlin_ps_\d+\.txt)"
                        r"|ravlinlog/deviceinfo_\d+\.txt"
                        r"|adbfile/apkinfo_\d+\.txt")  # the last scripted APK inspection, kept until the next
PROGRESS = re.compile(r"^\[(\d+)\] .*com\.velmora\.soak\.p(\d+) round (\d+)")


def proc_status(pid):
    vals = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                vals[k] = v.strip()
        fds = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None
    kb = lambda k: int(vals.get(k, "0 kB").split()[0])
    return kb("VmRSS"), kb("VmHWM"), fds, int(vals.get("Threads", "0"))


def cmd_sample(a):
    current = {}  # slot -> package index the phone is on
    pos = 0
    t0 = time.time()
    with open(a.out, "w") as out:
        out.write("ms\trss_kb\thwm_kb\tfds\tthreads\tmedian_pkg\tmin_pkg\tmax_pkg\n")
        while True:
            st = proc_status(a.pid)
            if st is None:
                break
            try:
                with open(a.progress, "rb") as f:
                    f.seek(pos)
                    chunk = f.read()
                cut = chunk.rfind(b"\n") + 1
                pos += cut
                for line in chunk[:cut].decode("utf-8", "replace").splitlines():
                    m = PROGRESS.match(line)
                    if m:
                        current[int(m.group(1))] = int(m.group(2))
            except OSError:
                pass
            pk = sorted(current.values())
            med = pk[len(pk) // 2] if pk else 0
            out.write("%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n" % (
                (time.time() - t0) * 1000, st[0], st[1], st[2], st[3], med,
                pk[0] if pk else 0, pk[-1] if pk else 0))
            out.flush()
            time.sleep(0.5)


# ---------------------------------------------------------------- check

class Findings:
    def __init__(self):
        self.items = []

    def add(self, what):
        self.items.append(what)


def guid_of(path):
    base = os.path.basename(path)
    return base.split(".")[0].split("_")[0]


def cmd_check(a):
    work = a.work
    prog = os.path.join(work, "prog")
    plan = json.load(open(os.path.join(work, "plan.json")))
    bad = Findings()
    rounds = plan["rounds"]
    packages = plan["packages"]
    phones = {p["model"]: p["fault"] for p in plan["phones"]}

    # --- the run ended by itself
    if a.exit == "timeout":
        bad.add("the run did not end by itself")
    try:
        matrix = json.load(open(os.path.join(work, "matrix.json")))
    except (OSError, ValueError) as e:
        print("no matrix: %s" % e)
        tail = open(os.path.join(work, "cli.log"), errors="replace").read()[-3000:]
        print(tail)
        return 1
    rows = matrix["rows"]

    # --- view 1: the matrix; every phone x package x round accounted for exactly once
    by_pair = collections.defaultdict(list)
    for r in rows:
        by_pair[(r["brand"] + " " + r["model"], r["package"])].append(r)
    expected = [(m, p) for m, f in phones.items() if f != "offline" for p in packages]
    for pair in expected:
        if len(by_pair.get(pair, [])) != 1:
            bad.add("matrix: %s %s listed %d times" % (pair[0], pair[1], len(by_pair.get(pair, []))))
    for pair in by_pair:
        if pair not in set(expected):
            bad.add("matrix: unexpected row %s %s" % pair)
    cells = {"ran": 0, "not run (phone lost or stopped)": 0}
    verdicts = collections.Counter()
    for pair, rs in by_pair.items():
        r = rs[0]
        verdicts[r["verdict"]] += 1
        st = r["stages"]
        if r["rounds"] != rounds:
            bad.add("matrix: %s %s has %d rounds" % (pair + (r["rounds"],)))
        ran = st["install"]["reached"]
        for s in STAGES:
            if (st[s]["passed"] + st[s]["failed"] + st[s].get("infra", 0) != st[s]["reached"]
                    or st[s]["reached"] > ran):
                bad.add("matrix: %s %s stage %s does not add up: %s" % (pair + (s, st[s])))
        if r["finished"] and ran != rounds:
            bad.add("matrix: %s %s finished after %d of %d rounds" % (pair + (ran, rounds)))
        if not r["finished"] and r["ended"] not in ("lost", "stopped"):
            bad.add("matrix: %s %s neither finished nor ended as lost or stopped" % pair)
        cells["ran"] += ran
        cells["not run (phone lost or stopped)"] += rounds - ran
        fault = phones.get(pair[0])
        # Without its companion app the phone cannot be tested fully: the phone's side.
        want = {None: "pass", "no companion": "infrastructure", "slow answers": "pass"}.get(fault)
        if want and r["verdict"] != want:
            bad.add("matrix: %s (%s) %s: %s, expected %s; %s" % (
                pair[0], fault or "clean", pair[1], r["verdict"], want,
                [f["firstLine"] for s in STAGES for f in st[s]["failures"]][:2]))
        if fault == "install failure" and (st["install"]["passed"] != 0 or r["verdict"] != "fail"):
            bad.add("matrix: %s install failure not seen for %s" % pair)
        if fault in ("crash", "missing activity") and r["finished"] and st["start"]["failed"] != rounds:
            bad.add("matrix: %s (%s) %s: start failed %d of %d" % (
                pair[0], fault, pair[1], st["start"]["failed"], rounds))
        if fault == "disappears" and r["verdict"] == "pass" and pair[1] == packages[-1]:
            bad.add("matrix: the phone that disappeared passed its last package")
    total_cells = len(expected) * rounds
    if cells["ran"] + cells["not run (phone lost or stopped)"] != total_cells:
        bad.add("matrix: %d of %d rounds accounted for" % (sum(cells.values()), total_cells))

    # --- view 2: the service's records and uploads
    db = sqlite3.connect(os.path.join(work, "service.db"))
    results = collections.defaultdict(list)  # type -> [(guid, params)]
    for typ, guid, body in db.execute("SELECT type, guid, body FROM results"):
        try:
            doc = json.loads(body[body.find("{"):])
        except ValueError:
            bad.add("service: a %s record that is not JSON" % typ)
            continue
        results[typ].append((guid, doc.get("params", {})))
    uploads = list(db.execute("SELECT kind, client_name, size FROM uploads"))

    # --- view 3: the program folder
    left = []
    working = []
    kept_records = []  # params of the kept records
    kept_zips = []
    allowed_top = {"velmora-cli", "ravlin.apk", "debug.log"}
    tools = {"adb", "adb0", "adb00", "aapt", "aapt_1"}
    for root, dirs, files in os.walk(prog):
        rel_root = os.path.relpath(root, prog)
        for name in files:
            rel = os.path.normpath(os.path.join(rel_root, name))
            path = os.path.join(root, name)
            folder = rel.split(os.sep)[0] if os.sep in rel else ""
            if folder == "" and name in allowed_top:
                continue
            if folder == "data" or (folder == "adbfile" and name in tools):
                continue
            # The command runner's per-slot working files (fixed names, overwritten by
            # the next run), the companion's device information and the scripted APK
            # inspection's result stay by design.
            if SLOT_FILES.fullmatch(rel):
                working.append(rel)
                continue
            if folder == "logfile" and name.endswith(".dat"):
                try:
                    kept_records.append(json.loads(open(path, encoding="utf-8").read())["params"])
                except (ValueError, KeyError) as e:
                    bad.add("folder: kept record %s unreadable: %s" % (rel, e))
                continue
            if folder in ("logfile", "monkeylog", "ravlinlog") and name.endswith(".zip"):
                kept_zips.append(rel)
                continue
            left.append(rel)
    for rel in left:
        bad.add("folder: left behind: %s" % rel)

    # Records: every finished row's record reached the service or is kept, once.
    app = results["app_params"]
    guids = collections.Counter(g for g, _ in app)
    for g, n in guids.items():
        if n > 1:
            bad.add("service: record %s stored %d times" % (g, n))
    stored_pairs = collections.Counter((p.get("phoneModel"), p.get("packageName")) for _, p in app)
    kept_pairs = collections.Counter((p.get("phoneModel"), p.get("packageName")) for p in kept_records)
    kept_guids = {p.get("guid") for p in kept_records}
    for g in kept_guids & set(guids):
        bad.add("record %s both stored and kept" % g)
    records_expected = 0
    for pair, rs in by_pair.items():
        r = rs[0]
        n_stored, n_kept = stored_pairs.get(pair, 0), kept_pairs.get(pair, 0)
        if not r["finished"]:
            # A package the phone did not finish has no record; one sent anyway must match.
            if n_stored + n_kept > 1:
                bad.add("records: unfinished %s %s has %d records" % (pair + (n_stored + n_kept,)))
            continue
        records_expected += 1
        if n_stored + n_kept != 1:
            bad.add("records: %s %s stored %d, kept %d (expected once)" % (pair + (n_stored, n_kept)))
        if r["delivered"] is True and n_stored != 1:
            bad.add("records: %s %s shown delivered, stored %d" % (pair + (n_stored,)))
        if r["delivered"] is False and n_kept != 1:
            bad.add("records: %s %s shown kept, %d kept" % (pair + (n_kept,)))
        for _, p in app:
            if (p.get("phoneModel"), p.get("packageName")) == pair:
                counts = (p.get("install"), p.get("run"), p.get("unload"))
                want = tuple(str(r["stages"][s]["passed"]) for s in ("install", "start", "uninstall"))
                if counts != want:
                    bad.add("records: %s %s stored %s, matrix %s" % (pair + (counts, want)))
    for pair in stored_pairs:
        if pair not in by_pair:
            bad.add("service: a record for %s %s that is no row" % pair)
    record_guids = set(guids) | kept_guids
    companion = collections.Counter(g for g, _ in results["ravlin_monkey_data"])
    failrep = collections.Counter(g for g, _ in results["tordex_ravlin_fail"])
    for name, counter in (("ravlin_monkey_data", companion), ("tordex_ravlin_fail", failrep)):
        for g, n in counter.items():
            if n > 1:
                bad.add("service: %s of %s stored %d times" % (name, g, n))
        if set(counter) - record_guids:
            bad.add("service: %s for %d packages without a record" % (name, len(set(counter) - record_guids)))

    # Zips: every upload once, none both uploaded and kept, each of a known package.
    names = collections.Counter(os.path.basename(c) and c.replace("\\", "/").split("/prog/")[-1]
                                for _, c, _ in uploads)
    for n, c in names.items():
        if c > 1:
            bad.add("service: zip %s uploaded %d times" % (n, c))
    for z in kept_zips:
        if z in names:
            bad.add("zip %s both uploaded and kept" % z)
    # The companion install log of a phone's companion phase goes up as
    # logfile/<name>_ravlin.zip; it belongs to no package.
    companion_logs = [n for n in list(names) + kept_zips if n.endswith("_ravlin.zip")]
    for n in list(names) + kept_zips:
        if n.endswith("_ravlin.zip"):
            continue
        if guid_of(n) not in record_guids:
            bad.add("zip %s of no known package" % n)
    kinds = collections.Counter(k for k, _, _ in uploads)
    # A package with a failed step has a combined log, one whose app started a monkey log.
    for pair, rs in by_pair.items():
        r = rs[0]
        if not r["finished"]:
            continue
        st = r["stages"]
        g = [gg for gg, p in app if (p.get("phoneModel"), p.get("packageName")) == pair]
        g += [p.get("guid") for p in kept_records if (p.get("phoneModel"), p.get("packageName")) == pair]
        if not g:
            continue
        g = g[0]
        failed = any(st[s]["failed"] for s in ("install", "start", "uninstall"))
        have = {n.split("/")[0] for n in list(names) + kept_zips if guid_of(n) == g}
        if failed and "logfile" not in have:
            bad.add("zips: %s %s failed a step but its log zip is neither delivered nor kept" % pair)
        if st["monkey"]["reached"] and "monkeylog" not in have:
            bad.add("zips: %s %s ran monkey but its monkey zip is neither delivered nor kept" % pair)

    # --- processes of the program still running
    servers = set(a.server_pids.split())
    stray = []
    for line in open(os.path.join(work, "ps.txt")):
        pid, _, args = line.strip().partition(" ")
        if pid in servers:
            continue
        argv0 = os.path.basename(args.split(" ")[0]) if args else ""
        if prog + "/" in args or re.fullmatch(r"aapt.*|adb\d+.*", argv0) or (argv0 == "adb" and "server" in args):
            stray.append("%s %s" % (pid, args[:160]))
    for s in stray:
        bad.add("process left running: %s" % s)

    # --- memory and descriptors between the first and the last package
    samples = []
    with open(os.path.join(work, "samples.tsv")) as f:
        next(f)
        for line in f:
            v = line.split()
            if len(v) == 8:
                samples.append([int(x) for x in v])
    first = [s for s in samples if s[5] == 1]
    last = [s for s in samples if s[5] == len(packages)]
    def peak(window, col):
        return max(s[col] for s in window) if window else 0
    rss_first, rss_last = peak(first, 1), peak(last, 1)
    fd_first, fd_last = peak(first, 3), peak(last, 3)
    if not first or not last:
        bad.add("samples: no window for the first or last package (%d, %d samples)" % (len(first), len(last)))
    elif rss_last > rss_first * 1.10 + 4096:
        bad.add("RSS grew from %d kB to %d kB" % (rss_first, rss_last))
    if first and last and fd_last > fd_first + 8:
        bad.add("descriptors grew from %d to %d" % (fd_first, fd_last))

    # --- figures
    faults = collections.Counter(f for f in phones.values() if f)
    accounted = cells["ran"] + cells["not run (phone lost or stopped)"]
    lost_records = sum(1 for pair, rs in by_pair.items() if rs[0]["finished"]
                       and stored_pairs.get(pair, 0) + kept_pairs.get(pair, 0) == 0)
    print("soak: %d phones (%d listed) x %d packages x %d rounds, time scale %s, %.1f s, exit %s" % (
        len(phones), plan["listed"], len(packages), rounds, plan["scale"], a.wall / 1000.0, a.exit))
    print("faults: " + ", ".join("%s %d" % kv for kv in sorted(faults.items())))
    print("rounds accounted for: %d of %d (%.1f %%): %d ran, %d not run (phone lost or stopped)" % (
        accounted, total_cells, 100.0 * accounted / max(1, total_cells), cells["ran"],
        cells["not run (phone lost or stopped)"]))
    print("verdicts: " + ", ".join("%s %d" % kv for kv in sorted(verdicts.items())))
    print("records: %d finished packages; stored %d, kept %d, lost %d; companion reports %d, failure reports %d" % (
        records_expected, len(app), len(kept_records), lost_records, len(companion), len(failrep)))
    print("uploads: " + ", ".join("%s %d" % kv for kv in sorted(kinds.items())) + "; zips kept %d; companion install logs %d" % (
        len(kept_zips), len(companion_logs)))
    print("stray processes: %d; files left behind: %d (besides %d per-slot working files)" % (
        len(stray), len(left), len(working)))
    print("peak RSS first package %d kB, last package %d kB; descriptors %d / %d; samples %d" % (
        rss_first, rss_last, fd_first, fd_last, len(samples)))
    if samples:
        print("peak RSS of the run %d kB, threads at most %d" % (max(s[2] for s in samples),
                                                                 max(s[4] for s in samples)))
    for b in bad.items[:60]:
        print("FAIL: " + b)
    if len(bad.items) > 60:
        print("... %d more" % (len(bad.items) - 60))
    print("soak %s" % ("passed" if not bad.items else "FAILED (%d findings)" % len(bad.items)))
    return 1 if bad.items else 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("plan")
    p.add_argument("--phones", type=int, required=True)
    p.add_argument("--packages", type=int, required=True)
    p.add_argument("--rounds", type=int, required=True)
    p.add_argument("--scale", type=float, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--phonesim", required=True)
    s = sub.add_parser("sample")
    s.add_argument("--pid", type=int, required=True)
    s.add_argument("--progress", required=True)
    s.add_argument("--out", required=True)
    c = sub.add_parser("check")
    c.add_argument("--work", required=True)
    c.add_argument("--exit", required=True)
    c.add_argument("--wall", type=int, required=True)
    c.add_argument("--server-pids", default="")
    a = ap.parse_args()
    return {"plan": cmd_plan, "sample": cmd_sample, "check": cmd_check}[a.cmd](a) or 0


if __name__ == "__main__":
    sys.exit(main())
