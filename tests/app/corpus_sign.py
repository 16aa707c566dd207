#!/usr/bin/env python3
"""Signs every PDF of the shared corpus with quillet-cli. Each file either signs and passes the
independent checks (pdfsig: "Signature is Valid." and "Total document signed"; openssl cms
-verify over the byte ranges; qpdf --check of the output when it accepts the input; the input is
the output's exact prefix unless the file needed a full rewrite), or fails with exit 1, a message
and nothing written. No crash, no hang.

Usage: corpus_sign.py QUILLET_CLI CORPUS_DIR [TIMEOUT_SECONDS]
Exit 77 (ctest's skip code) when the corpus, openssl, pdfsig or qpdf is absent.
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading


def run(cmd, timeout, **kw):
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, **kw)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return "timeout", b"", b""


def make_keys(work):
    script = (
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj '/CN=Corpus Root' -days 30 "
        "-addext basicConstraints=critical,CA:true && "
        "openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=Corpus Signer' && "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 30 && "
        "cat leaf.key leaf.pem ca.pem > signer.pem")
    rc, _, err = run(["sh", "-c", script], 120, cwd=work)
    if rc != 0:
        raise RuntimeError(err.decode(errors="replace"))
    return os.path.join(work, "signer.pem"), os.path.join(work, "ca.pem")


def der_element(blob):
    """The first DER element of Contents (its zero padding may end in a zero of the value)."""
    n = blob[1]
    if n < 0x80:
        return blob[:2 + n]
    k = n & 0x7F
    return blob[:2 + k + int.from_bytes(blob[2:2 + k], "big")]


def check_output(src, out, ca, in_rc, work, index):
    """Problems found in a signed output (empty when it passes)."""
    bad = []
    data = open(out, "rb").read()
    _, pout, _ = run(["pdfsig", out], 300)
    pout = pout.decode(errors="replace")
    if "Signature is Valid." not in pout.split("Signature #")[-1]:
        bad.append("pdfsig does not find our signature valid")
    if "Total document signed" not in pout.split("Signature #")[-1]:
        bad.append("pdfsig: not total document signed")
    ranges = re.findall(rb"/ByteRange \[(\d+) (\d+) (\d+) (\d+)\]", data)
    if not ranges:
        return bad + ["no ByteRange"]
    a, b, c, e = (int(x) for x in ranges[-1])
    if a != 0 or c + e != len(data):
        bad.append("byte range does not span the file")
    content = os.path.join(work, "%d.bin" % index)
    der = os.path.join(work, "%d.der" % index)
    with open(content, "wb") as f:
        f.write(data[:b] + data[c:c + e])
    with open(der, "wb") as f:
        f.write(der_element(bytes.fromhex(data[b + 1:c - 1].decode())))
    rc, _, err = run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", der, "-content", content,
                      "-CAfile", ca, "-out", "/dev/null"], 300)
    if rc != 0:
        bad.append("openssl cms -verify: " + err.decode(errors="replace").strip()[:200])
    os.remove(content)
    os.remove(der)
    # qpdf must accept the output as it accepted the input (3: warnings only).
    if in_rc in (0, 3) and run(["qpdf", "--check", out], 300)[0] not in (0, in_rc):
        bad.append("qpdf --check rejects the output")
    return bad


def main():
    cli, corpus = sys.argv[1], sys.argv[2]
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 120
    if not os.path.isdir(corpus) or not all(shutil.which(t) for t in ("qpdf", "pdfsig", "openssl")):
        print("corpus, qpdf, pdfsig or openssl absent: skipped")
        return 77
    files = sorted(f for f in os.listdir(corpus) if f.lower().endswith(".pdf"))
    counts = {"files": 0, "qpdf_ok": 0, "signed": 0, "signed_qpdf_ok": 0, "refused": 0, "refused_qpdf_ok": 0,
              "rewritten": 0}
    refusals = {}
    failures = []
    lock = threading.Lock()
    work = tempfile.mkdtemp(prefix="qlt-corpus-sign-")
    signer, ca = make_keys(work)

    def one(index_name):
        index, name = index_name
        src = os.path.join(corpus, name)
        out = os.path.join(work, "%d-signed.pdf" % index)
        local = {k: 0 for k in counts}
        bad = []
        local["files"] = 1
        in_rc = run(["qpdf", "--check", src], 120)[0]
        in_ok = in_rc in (0, 3)
        local["qpdf_ok"] = int(in_ok)
        rc, sout, err = run([cli, "sign", src, out, "--cert", signer, "--no-sync"], timeout)
        message = err.decode(errors="replace").strip()
        if rc == 0:
            local["signed"] = 1
            local["signed_qpdf_ok"] = int(in_ok)
            original = open(src, "rb").read()
            with open(out, "rb") as f:
                prefix = f.read(len(original)) == original
            _, info, _ = run([cli, "info", src], 120)
            if not prefix:
                if b"prompt reassemble: yes" in info:
                    local["rewritten"] = 1
                else:
                    bad.append("output does not start with the input")
            bad += check_output(src, out, ca, in_rc, work, index)
        elif rc == 1 and message:
            local["refused"] = 1
            local["refused_qpdf_ok"] = int(in_ok)
            if os.path.exists(out):
                bad.append("a failed run left the output")
            reason = re.sub(r"\d+", "N", message.splitlines()[-1])[:90]
            with lock:
                refusals[reason] = refusals.get(reason, 0) + 1
        else:
            bad.append("exit %s %s" % (rc, message[:200]))
        if os.path.exists(out):
            os.remove(out)
        leftovers = [f for f in os.listdir(work) if f.startswith(".%d-signed.pdf." % index)]
        if leftovers:
            bad.append("temporary files left: %s" % leftovers)
        with lock:
            for k, v in local.items():
                counts[k] += v
            failures.extend("%s: %s" % (name, b) for b in bad)

    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(2, os.cpu_count() or 1)) as pool:
            list(pool.map(one, enumerate(files)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(" ".join("%s=%d" % kv for kv in counts.items()))
    for reason, n in sorted(refusals.items(), key=lambda kv: -kv[1]):
        print("refused %3d: %s" % (n, reason))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
