#!/usr/bin/env bash
# A real signing session through the host, as a browser extension runs it, with the default
# signing service: installs and builds what is missing, makes a demo CA and signer in a private
# folder, registers the service in a private configuration folder, then talks to signbridge-host
# through `signbridge client`:
#   binary context: sign a document (verified against the signer's certificate), sign a hash;
#   XML context:    sign a document with an XSLT stylesheet;
#   time-stamped:   sign a document with a signature time-stamp (CAdES-T) from a local
#                   time-stamping authority (`openssl ts -reply` on 127.0.0.1);
# and checks every signature independently with `openssl cms -verify`, `xmlsec1 --verify` and
# `openssl ts -verify`.
# With the gost engine installed, the binary session runs once more with a GOST 2012 key.
set -euo pipefail
cd "$(dirname "$0")"
started=$(date +%s)
./tools/install-deps.sh demo
echo "Building the host, the tool and the default service (first run: a few minutes)..."
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target signbridge-host signbridge sb_openssl_service browser_extension \
  >/dev/null
echo "Ready after $(( $(date +%s) - started )) s."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"
export SB_BUILD="$PWD/build/default" SB_WORK="$work"
exec python3 - <<'PY'
import base64, hashlib, json, os, subprocess, sys

build, work = os.environ["SB_BUILD"], os.environ["SB_WORK"]
local_tsa = os.path.abspath(os.path.join("testing", "local_tsa.py"))
tool = os.path.join(build, "tools", "signbridge")
service = os.path.join(build, "services", "openssl", "libsignbridge-openssl-service.so")


def sh(*args, **kw):
    return subprocess.run(args, cwd=work, check=True, capture_output=True, **kw)


def title(text):
    print(f"\n== {text}")


def make_signer(name, gost=False):
    """A signer certificate issued by the demo CA."""
    if gost:
        sh("openssl", "genpkey", "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A",
           "-out", f"{name}.key")
        sh("openssl", "req", "-engine", "gost", "-new", "-key", f"{name}.key", "-subj", f"/CN=Demo signer {name}",
           "-out", f"{name}.csr")
        sh("openssl", "x509", "-engine", "gost", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
           "-CAcreateserial", "-days", "7", "-sha256", "-out", f"{name}.pem")
    else:
        sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-subj",
           f"/CN=Demo signer {name}", "-out", f"{name}.csr")
        sh("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
           "-days", "7", "-sha256", "-out", f"{name}.pem")
    der = sh("openssl", "x509", "-in", f"{name}.pem", "-outform", "DER").stdout
    return base64.b64encode(der).decode()


def register(name, timestamp=None):
    # "consent": "allow" signs without asking: the demo runs unattended. The service's default,
    # "ask", shows each document to the user and asks first (services/openssl/README.md).
    settings = {"key": {"source": "pem", "keyFile": os.path.join(work, f"{name}.key"),
                        "certificateFile": os.path.join(work, f"{name}.pem")},
                "trustAnchorsFile": os.path.join(work, "ca.pem"),
                "consent": "allow"}
    if timestamp is not None:
        settings["timestamp"] = timestamp
    with open(os.path.join(work, "settings.json"), "w") as f:
        json.dump(settings, f)
    sh(tool, "register", "TarvServiceLibrary.TarvService", service, "--settings", "settings.json")


def session(requests):
    lines = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in requests)
    proc = subprocess.run([tool, "client"], input=lines.encode(), capture_output=True, cwd=work)
    replies = [json.loads(line) for line in proc.stdout.decode().splitlines() if line.strip()]
    for request, reply in zip(requests, replies):
        shown = json.dumps(request, ensure_ascii=False)
        print("> " + (shown if len(shown) < 160 else shown[:157] + "..."))
        shown = json.dumps(reply, ensure_ascii=False)
        print("< " + (shown if len(shown) < 160 else shown[:157] + "..."))
    print(f"  host exit code: {proc.returncode}")
    if len(replies) != len(requests) or any(r["data"]["result"] != 0 for r in replies):
        sys.exit("the session failed: " + proc.stderr.decode())
    return replies


def check(label, command):
    proc = subprocess.run(command, cwd=work, capture_output=True, text=True)
    lines = (proc.stdout + proc.stderr).strip().splitlines()
    verdict = [line for line in lines
               if "successful" in line or line == "OK" or line == "Verification: OK" or "SignedInfo References" in line]
    print(f"  {label}: {'; '.join(verdict) if verdict else (lines[-1] if lines else '')}")
    if proc.returncode != 0:
        sys.exit(f"independent verification failed: {' '.join(command)}\n{proc.stdout}{proc.stderr}")


def binary_session(signer, certificate, digest):
    document = "Договор поставки № 17 от 13.12.2026: поставщик передаёт покупателю 100 единиц товара.\n".encode()
    with open(os.path.join(work, "document.txt"), "wb") as f:
        f.write(document)
    doc_b64 = base64.b64encode(document).decode()
    if digest == "sha256":
        hash_b64 = base64.b64encode(hashlib.sha256(document).digest()).decode()
    else:  # Streebog-256, through the gost engine
        raw = sh("openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-binary", "document.txt").stdout
        hash_b64 = base64.b64encode(raw).decode()
    replies = session([
        {"id": 1, "context": "demo", "method": "CreateBinaryBase64CryptoContext"},
        {"id": 2, "context": "demo", "method": "SignDocument",
         "data": {"doc": doc_b64, "options": {"certificate": certificate, "documentTitle": "Договор № 17",
                                              "mimeType": "text/plain"}}},
        {"id": 3, "context": "demo", "method": "SignHashDocument",
         "data": {"hash": hash_b64, "options": {"certificate": certificate}}},
        {"id": 4, "context": "demo", "method": "CloseCryptoContext"},
    ])
    for name, reply in (("document", replies[1]), ("hash", replies[2])):
        with open(os.path.join(work, f"{name}.p7s"), "wb") as f:
            f.write(base64.b64decode(reply["data"]["signature"]))
        command = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", f"{name}.p7s", "-content",
                   "document.txt", "-CAfile", "ca.pem", "-out", "/dev/null"]
        if signer == "gost":
            command[2:2] = ["-engine", "gost"]
        check(f"openssl cms -verify, signature of the {name}", command)


def xml_session(certificate):
    document = ('<?xml version="1.0" encoding="UTF-8"?>\n<Payment><Payer>ООО Ромашка</Payer>'
                '<Amount currency="RUB">1500.00</Amount><Purpose>Оплата по договору № 17</Purpose></Payment>')
    stylesheet = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                  '<xsl:output method="text"/><xsl:template match="/">Плательщик: <xsl:value-of '
                  'select="/Payment/Payer"/>; сумма: <xsl:value-of select="/Payment/Amount"/></xsl:template>'
                  '</xsl:stylesheet>')
    replies = session([
        {"id": 1, "context": "demo-xml", "method": "CreateXmlCryptoContext"},
        {"id": 2, "context": "demo-xml", "method": "SignDocumentWithTransform",
         "data": {"doc": document, "xslt": stylesheet, "options": {"certificate": certificate}}},
        {"id": 3, "context": "demo-xml", "method": "CloseCryptoContext"},
    ])
    signature = replies[1]["data"]["signature"]
    signed = document.replace("</Payment>", signature + "</Payment>")
    with open(os.path.join(work, "signed.xml"), "w", encoding="utf-8") as f:
        f.write(signed)
    check("xmlsec1 --verify, the XML signature", ["xmlsec1", "--verify", "--trusted-pem", "ca.pem", "signed.xml"])


def timestamped_session(certificate):
    """A local time-stamping authority, the service told to time-stamp every signature with it, one
    signed document: the signature and its token checked with the standard tools."""
    folder = os.path.join(work, "tsa")
    tsa = subprocess.Popen([sys.executable, local_tsa, "serve", folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        url = "http://127.0.0.1:%d/tsa" % int(tsa.stdout.readline().split()[1])
        print(f"  local time-stamping authority at {url}")
        register("rsa", {"urls": [url], "hash": "sha256", "required": True, "timeoutMs": 10000,
                         "trustAnchorsFile": os.path.join(folder, "tsa-ca.pem")})
        document = "Акт сдачи-приёмки № 17: работы выполнены в полном объёме.\n".encode()
        with open(os.path.join(work, "act.txt"), "wb") as f:
            f.write(document)
        replies = session([
            {"id": 1, "context": "demo-ts", "method": "CreateBinaryBase64CryptoContext"},
            {"id": 2, "context": "demo-ts", "method": "SignDocument",
             "data": {"doc": base64.b64encode(document).decode(), "options": {"certificate": certificate}}},
            {"id": 3, "context": "demo-ts", "method": "CloseCryptoContext"},
        ])
        with open(os.path.join(work, "act.p7s"), "wb") as f:
            f.write(base64.b64decode(replies[1]["data"]["signature"]))
        check("openssl cms -verify, the CAdES-T signature",
              ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", "act.p7s", "-content", "act.txt",
               "-CAfile", "ca.pem", "-out", "/dev/null"])
        # The token sits in the signer info as id-aa-signatureTimeStampToken over the signature value.
        sh(sys.executable, local_tsa, "extract-cms", "act.p7s", "act.tst", "act.value")
        check("openssl ts -verify, its time-stamp token over the signature value",
              ["openssl", "ts", "-verify", "-data", "act.value", "-in", "act.tst", "-token_in", "-CAfile",
               os.path.join(folder, "tsa-ca.pem")])
        text = sh("openssl", "ts", "-reply", "-in", "act.tst", "-token_in", "-text").stdout.decode()
        print("  " + next(line for line in text.splitlines() if line.startswith("Time stamp:")))
    finally:
        tsa.stdin.close()
        tsa.wait(timeout=30)


title("Demo CA and signer (RSA-2048) in a private folder")
sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-subj", "/CN=Demo CA",
   "-days", "7", "-out", "ca.pem")
rsa_certificate = make_signer("rsa")
register("rsa")
print("  registered the default signing service for TarvServiceLibrary.TarvService")
print('  with "consent": "allow": it signs without asking, as an unattended demo must; by default')
print("  (\"ask\") it shows each document and asks the user first (tests/pinentry_curses.sh shows how)")

title("Binary session: sign a document (verified by the service), sign a hash")
binary_session("rsa", rsa_certificate, "sha256")

title("XML session: sign a document with an XSLT stylesheet")
xml_session(rsa_certificate)

title("Time-stamped signature (CAdES-T) from a local time-stamping authority")
timestamped_session(rsa_certificate)

gost = subprocess.run(["openssl", "engine", "gost"], capture_output=True).returncode == 0
if gost:
    title("Binary session with a GOST R 34.10-2012 key (gost engine)")
    gost_certificate = make_signer("gost", gost=True)
    register("gost")
    binary_session("gost", gost_certificate, "streebog256")
else:
    print("\n(gost engine not installed: GOST part skipped)")

print("\nAll signatures verified independently.")

# Where the programs are, and the way from here to signing in a browser. The demo's CA, signer and
# registration lived in a temporary folder and are gone now: nothing is left registered.
host = os.path.join(build, "host", "signbridge-host")
extension = os.path.join(build, "extension")
print(f"""
== What was built
  the host                {host}
  the signbridge tool     {tool}
  the signing service     {service}
  the extension           {extension}/chromium/  (Chromium, Google Chrome, Microsoft Edge)
                          {extension}/firefox/signbridge.xpi  (Firefox)
The demo's key, certificates and registration were temporary and have been removed.

== Next: sign from a web page in your browser
  1. Register the host with your browsers and the service with your own key:
       {tool} install-browser
       {tool} register service {service} --settings settings.json
     (settings.json names your key: services/openssl/README.md), then check with
       {tool} doctor
     Or install everything as a Debian package: packaging/build-deb.sh, then
     sudo apt-get install ./build/default/packages/signbridge_*.deb
  2. Load the extension: chrome://extensions, developer mode, "Load unpacked", pick
     {extension}/chromium/ ; in Firefox about:debugging, "Load Temporary Add-on...",
     pick {extension}/firefox/signbridge.xpi
  3. Serve the demo page on the loopback address:
       python3 -m http.server --bind 127.0.0.1 8000 --directory {os.path.abspath("extension")}
     add http://127.0.0.1:8000 on the extension's options page, and open
     http://127.0.0.1:8000/demo/
  extension/README.md tells the same at length.""")
PY
