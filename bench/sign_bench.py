#!/usr/bin/env python3
"""SignDocument through the host with the default signing service, against openssl.

For documents of 1 to 64 MiB (random bytes, base64 in the frame), in one run of this
script, ROUNDS rounds (default 5) of, in turn:
  host      a whole host session read from a file: CreateBinaryBase64CryptoContext, SignDocument,
            CloseCryptoContext (process start, frame read, JSON parse, conversions, base64 decode,
            digest, RSA-2048 signature, reply), with the host's peak resident set;
  openssl   `openssl base64 -d | openssl cms -sign -binary -outform DER` of the same base64 text
            with the same key (decode included): the floor of the figure;
  sha256    `openssl dgst -sha256` of the bytes, for scale.
Both sign with the same unencrypted PEM key and certificate. Figures are ratios of the medians;
the host's peak resident set is given against the frame's size, whole and above the resident set
of the same session with a 3-byte document (the process with the service's libraries loaded).

    python3 bench/sign_bench.py [BUILD_DIR] [ROUNDS] [--sizes 1,2,4,8,16,32,48,64] [--spread]

(--spread prints every round's time of the host and of the openssl pipeline.)
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

SIZES_MIB = (1, 2, 4, 8, 16, 32, 48, 64)


def main():
    args = [a for a in sys.argv[1:] if a != "--spread"]
    sizes = SIZES_MIB
    if "--sizes" in args:
        i = args.index("--sizes")
        sizes = tuple(int(s) for s in args[i + 1].split(","))
        del args[i:i + 2]
    build = os.path.abspath(args[0] if args else "build/default")
    rounds = int(args[1]) if len(args) > 1 else 5
    host = os.path.join(build, "host", "signbridge-host")
    service = os.path.join(build, "services", "openssl", "libsignbridge-openssl-service.so")
    probe = os.path.join(build, "bench", "rss_probe")
    for path in (host, service, probe):
        if not os.path.exists(path):
            raise SystemExit(f"missing {path}: build first")
    work = tempfile.mkdtemp(prefix="sb-sign-bench-")
    try:
        subprocess.run("openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.pem -days 2 "
                       "-subj /CN=bench", shell=True, cwd=work, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        os.chmod(os.path.join(work, "signer.key"), 0o600)
        clsid = subprocess.run(
            ["python3", "-c", "import ctypes,sys; l=ctypes.CDLL(sys.argv[1]); f=l.SignbridgeComponentClsid; "
             "f.restype=ctypes.c_char_p; print(f().decode())", service],
            check=True, capture_output=True, text=True).stdout.strip()
        components = os.path.join(work, "config", "signbridge", "components")
        os.makedirs(components)
        with open(os.path.join(components, "TarvServiceLibrary.TarvService.json"), "w") as f:
            json.dump({"progId": "TarvServiceLibrary.TarvService", "clsid": clsid, "library": service,
                       "settings": {"key": {"source": "pem", "keyFile": os.path.join(work, "signer.key"),
                                            "certificateFile": os.path.join(work, "signer.pem")},
                                    "consent": "allow"}}, f)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))

        # The resident set of a session that signs next to nothing: what every size pays anyway.
        tiny = os.path.join(work, "tiny.bin")
        with open(tiny, "wb") as f:
            f.write(benchlib.frame({"id": 1, "context": "b", "method": "CreateBinaryBase64CryptoContext"}))
            f.write(benchlib.frame({"id": 2, "context": "b", "method": "SignDocument", "data": {"doc": "QUJD"}}))
            f.write(benchlib.frame({"id": 3, "context": "b", "method": "CloseCryptoContext"}))
        baseline = max(benchlib.run([host], tiny, env, probe=probe).peak_rss for _ in range(3))
        print(f"median of {rounds} interleaved rounds; host peak RSS of a 3-byte document: {benchlib.mib(baseline):.1f} MiB")
        print(f"{'size':>6} {'frame':>8} {'host':>9} {'openssl':>9} {'sha256':>9} {'host/openssl':>13} "
              f"{'host RSS':>9} {'RSS/frame':>10} {'above base/frame':>17}")
        for size in sizes:
            doc = os.urandom(size << 20)
            b64 = base64.b64encode(doc).decode()
            paths = {name: os.path.join(work, name) for name in ("doc.bin", "doc.b64", "frames.bin")}
            with open(paths["doc.bin"], "wb") as f:
                f.write(doc)
            with open(paths["doc.b64"], "w") as f:
                f.write(b64)
            sign_frame = benchlib.frame({"id": 2, "context": "b", "method": "SignDocument", "data": {"doc": b64}})
            with open(paths["frames.bin"], "wb") as f:
                f.write(benchlib.frame({"id": 1, "context": "b", "method": "CreateBinaryBase64CryptoContext"}))
                f.write(sign_frame)
                f.write(benchlib.frame({"id": 3, "context": "b", "method": "CloseCryptoContext"}))
            frame_size = len(sign_frame)
            del doc, b64, sign_frame

            pipeline = ["sh", "-c", "openssl base64 -d -A -in doc.b64 | openssl cms -sign -binary -signer signer.pem "
                        "-inkey signer.key -outform DER -out /dev/null"]
            times = {"host": [], "openssl": [], "sha256": []}
            rss = 0
            for i in range(rounds):
                for name in (("host", "openssl", "sha256") if i % 2 == 0 else ("sha256", "openssl", "host")):
                    if name == "host":
                        result = benchlib.run([host], paths["frames.bin"], env, probe=probe)
                        answer = [json.loads(t) for t in benchlib.frames_in(result.output)]
                        if len(answer) != 3 or answer[1]["data"].get("result") != 0:
                            raise SystemExit(f"host did not sign: {str(answer)[:300]}")
                        rss = max(rss, result.peak_rss)
                    elif name == "openssl":
                        result = benchlib.run(pipeline, cwd=work)
                    else:
                        result = benchlib.run(["openssl", "dgst", "-sha256", paths["doc.bin"]])
                    if result.exit_code != 0:
                        raise SystemExit(f"{name} failed with {result.exit_code}")
                    times[name].append(result.elapsed)
            if "--spread" in sys.argv:
                for k in ("host", "openssl"):
                    print(f"    {k} rounds: " + " ".join(f"{t * 1000:.0f}" for t in times[k]) + " ms")
            h, p, s = (benchlib.median(times[k]) for k in ("host", "openssl", "sha256"))
            print(f"{size:>4}Mi {benchlib.mib(frame_size):>6.1f}Mi {h * 1000:>7.0f}ms {p * 1000:>7.0f}ms "
                  f"{s * 1000:>7.0f}ms {h / p:>12.2f}x {benchlib.mib(rss):>7.0f}Mi {rss / frame_size:>9.2f}x "
                  f"{(rss - baseline) / frame_size:>16.2f}x", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
