#!/usr/bin/env python3
"""SignDocument through the host with the default signing service, against openssl.

For documents of 1, 16 and 48 MiB (random bytes, base64 in the frame) it measures, median of a
few runs each, in one run of this script:
  host      whole host session: CreateBinaryBase64CryptoContext, SignDocument, CloseCryptoContext
            (process start, frame read, JSON parse, conversions, base64 decode, digest, RSA-2048
            signature, reply), with the host's peak RSS;
  openssl   `openssl base64 -d | openssl cms -sign` of the same base64 text (decode included);
  sha256    `openssl dgst -sha256` of the bytes: the floor.

    python3 bench/sign_bench.py [BUILD_DIR]      (default build/default)
"""
import base64
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SIZES_MIB = (1, 16, 48)
RUNS = 5


def run_shell(command, cwd):
    subprocess.run(command, shell=True, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def frame(obj):
    text = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(text)) + text


def timed(argv, stdin_path=None, env=None, shell=False, cwd=None):
    """Wall time in seconds and peak RSS in bytes of one child process."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    out = tempfile.TemporaryFile()
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.DEVNULL, env=env, shell=shell, cwd=cwd)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if stdin_path:
        stdin.close()
    out.seek(0)
    data = out.read()
    out.close()
    if proc.returncode != 0:
        raise SystemExit(f"{argv} failed with {proc.returncode}")
    return elapsed, usage.ru_maxrss * 1024, data


def replies(data):
    out, pos = [], 0
    while pos + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, pos)
        out.append(json.loads(data[pos + 4:pos + 4 + n]))
        pos += 4 + n
    return out


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/default")
    host = os.path.join(build, "host", "signbridge-host")
    service = os.path.join(build, "services", "openssl", "libsignbridge-openssl-service.so")
    for path in (host, service):
        if not os.path.exists(path):
            raise SystemExit(f"missing {path}: build first")
    work = tempfile.mkdtemp(prefix="sb-sign-bench-")
    try:
        run_shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.pem -days 2 "
                  "-subj /CN=bench", work)
        with open(os.path.join(work, "pw.txt"), "w") as f:
            f.write("bench\n")
        os.chmod(os.path.join(work, "pw.txt"), 0o600)
        run_shell("openssl pkcs12 -export -inkey signer.key -in signer.pem -out signer.p12 -passout file:pw.txt", work)
        clsid = subprocess.run(
            ["python3", "-c", "import ctypes,sys; l=ctypes.CDLL(sys.argv[1]); f=l.SignbridgeComponentClsid; "
             "f.restype=ctypes.c_char_p; print(f().decode())", service],
            check=True, capture_output=True, text=True).stdout.strip()
        components = os.path.join(work, "config", "signbridge", "components")
        os.makedirs(components)
        with open(os.path.join(components, "TarvServiceLibrary.TarvService.json"), "w") as f:
            json.dump({"progId": "TarvServiceLibrary.TarvService", "clsid": clsid, "library": service,
                       "settings": {"key": {"source": "pkcs12", "file": os.path.join(work, "signer.p12"),
                                            "passwordFile": os.path.join(work, "pw.txt")},
                                    "consent": "allow"}}, f)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))

        print(f"{'size':>6} {'frame':>8} {'host':>9} {'openssl':>9} {'sha256':>9} {'host/openssl':>13} "
              f"{'host/sha256':>12} {'host RSS':>9} {'RSS/frame':>10}")
        for mib in SIZES_MIB:
            doc = os.urandom(mib << 20)
            b64 = base64.b64encode(doc).decode()
            paths = {name: os.path.join(work, name) for name in ("doc.bin", "doc.b64", "frames.bin")}
            with open(paths["doc.bin"], "wb") as f:
                f.write(doc)
            with open(paths["doc.b64"], "w") as f:
                f.write(b64)
            request = {"id": 2, "context": "b", "method": "SignDocument", "data": {"doc": b64}}
            sign_frame = frame(request)
            with open(paths["frames.bin"], "wb") as f:
                f.write(frame({"id": 1, "context": "b", "method": "CreateBinaryBase64CryptoContext"}))
                f.write(sign_frame)
                f.write(frame({"id": 3, "context": "b", "method": "CloseCryptoContext"}))
            del doc, b64, request

            host_t, host_rss, pipe_t, sha_t = [], [], [], []
            for _ in range(RUNS):
                t, rss, out = timed([host], paths["frames.bin"], env)
                answer = replies(out)
                if len(answer) != 3 or answer[1]["data"].get("result") != 0:
                    raise SystemExit(f"host did not sign: {str(answer)[:300]}")
                host_t.append(t)
                host_rss.append(rss)
                t, _, _ = timed("openssl base64 -d -A -in doc.b64 | openssl cms -sign -binary -signer signer.pem "
                                "-inkey signer.key -outform DER -out /dev/null", shell=True, cwd=work)
                pipe_t.append(t)
                t, _, _ = timed(["openssl", "dgst", "-sha256", paths["doc.bin"]])
                sha_t.append(t)
            h, p, s = statistics.median(host_t), statistics.median(pipe_t), statistics.median(sha_t)
            rss = max(host_rss)
            print(f"{mib:>4}Mi {len(sign_frame) / 2**20:>6.1f}Mi {h * 1000:>7.0f}ms {p * 1000:>7.0f}ms "
                  f"{s * 1000:>7.0f}ms {h / p:>12.2f}x {h / s:>11.2f}x {rss / 2**20:>7.0f}Mi "
                  f"{rss / len(sign_frame):>9.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    os.chdir(os.path.dirname(os.path.abspath(__file__)) + "/..")
    main()
