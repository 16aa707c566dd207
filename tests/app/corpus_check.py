#!/usr/bin/env python3
"""Runs quillet-cli over every PDF of the shared corpus: info, rewrite --incremental and
rewrite --full must succeed or fail with a clear error (no crash, no hang); an incremental
update keeps the input as its exact prefix; where qpdf --check accepts the input, it accepts
both outputs.

Usage: corpus_check.py QUILLET_CLI CORPUS_DIR [TIMEOUT_SECONDS]
Exit 77 (ctest's skip code) when the corpus or qpdf is absent.
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import threading


def run(cmd, timeout):
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return "timeout", b"", b""


def qpdf_ok(path):
    rc, _, _ = run(["qpdf", "--check", path], 120)
    return rc == 0


def main():
    cli, corpus = sys.argv[1], sys.argv[2]
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    if not os.path.isdir(corpus) or shutil.which("qpdf") is None:
        print("corpus or qpdf absent: skipped")
        return 77
    files = sorted(f for f in os.listdir(corpus) if f.lower().endswith(".pdf"))
    counts = {"files": 0, "info_ok": 0, "info_err": 0, "inc_ok": 0, "inc_err": 0, "full_ok": 0, "full_err": 0,
              "qpdf_in_ok": 0, "qpdf_inc_ok": 0, "qpdf_full_ok": 0}
    failures = []
    lock = threading.Lock()
    work = tempfile.mkdtemp(prefix="qlt-corpus-")

    def one(index_name):
        index, name = index_name
        src = os.path.join(corpus, name)
        local = {k: 0 for k in counts}
        bad = []
        local["files"] = 1
        in_ok = qpdf_ok(src)
        local["qpdf_in_ok"] = int(in_ok)

        def check(kind, cmd):
            rc, out, err = run(cmd, timeout)
            if rc == 0:
                local[kind + "_ok"] += 1
                return True
            if rc == 1 and err.strip():
                local[kind + "_err"] += 1
                return False
            bad.append("%s: %s: exit %s %s" % (name, kind, rc, err.decode(errors="replace").strip()))
            return False

        check("info", [cli, "info", src])
        inc = os.path.join(work, "%d-inc.pdf" % index)
        full = os.path.join(work, "%d-full.pdf" % index)
        if check("inc", [cli, "rewrite", src, inc, "--incremental", "--no-sync"]):
            with open(src, "rb") as a, open(inc, "rb") as b:
                original = a.read()
                if b.read(len(original)) != original:
                    bad.append("%s: incremental output does not start with the input" % name)
            if in_ok:
                if qpdf_ok(inc):
                    local["qpdf_inc_ok"] += 1
                else:
                    bad.append("%s: qpdf --check rejects the incremental output" % name)
        if check("full", [cli, "rewrite", src, full, "--full", "--no-sync"]):
            if in_ok:
                if qpdf_ok(full):
                    local["qpdf_full_ok"] += 1
                else:
                    bad.append("%s: qpdf --check rejects the full rewrite" % name)
        for path in (inc, full):
            if os.path.exists(path):
                os.remove(path)
        with lock:
            for k, v in local.items():
                counts[k] += v
            failures.extend(bad)

    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(2, os.cpu_count() or 1)) as pool:
            list(pool.map(one, enumerate(files)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(" ".join("%s=%d" % kv for kv in counts.items()))
    for f in failures:
        print("FAIL " + f)
    print("%d passed, %d failed" % (counts["files"] - len({f.split(":")[0] for f in failures}),
                                     len({f.split(":")[0] for f in failures})))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
