#!/usr/bin/env python3
"""A local time-stamping authority (RFC 3161) for the tests and the demo: `openssl ts -reply`
behind a small HTTP server bound to 127.0.0.1. Nothing here ever reaches another machine.

  local_tsa.py serve DIR      makes the authority's certificates in DIR (when missing), serves on
                              127.0.0.1 at a free port and prints "port N"; ends when its standard
                              input closes (so it never outlives the process that started it)
  local_tsa.py certs DIR      only makes the certificates
  local_tsa.py extract-cms SIGNATURE.der TOKEN.der VALUE.bin
                              from a CMS signature: its signature time-stamp token and the
                              signature value the token covers (for `openssl ts -verify -data`)

Certificates (EC P-256, valid 30 days) in DIR: tsa-ca.pem (the root the signing service is told to
trust), tsa.pem (the authority: extended key usage timeStamping, critical), tsa-noeku.pem (issued
by the same root, no timeStamping usage), rogue-ca.pem and tsa-rogue.pem (an authority issued by a
root nobody trusts).

The path of a request chooses how the authority behaves:
  /tsa              a correct token
  /wrong-nonce      a token for the request with another nonce
  /wrong-imprint    a token over another message
  /untrusted        a token of the authority issued by the rogue root
  /no-eku           a token signed with the certificate without the timeStamping usage
  /rejection        a reply with status "rejection" and no token
  /garbage          200 with bytes that are no reply at all
  /error500         HTTP 500
  /hang             never answers
Every request is written to DIR/requests.log as "<path> direct" or "<path> proxied" (a request
whose target is an absolute URI came through a proxy; this server answers those too, which lets a
test stand in for a proxy).
"""

import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

TIMESTAMP_TOKEN_OID = bytes.fromhex("060b2a864886f70d010910020e")  # 1.2.840.113549.1.9.16.2.14
TSTINFO_OID = "1.2.840.113549.1.9.16.1.4"

TSA_CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {serial}
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.10.1
other_policies = 1.3.6.1.4.1.99999.10.2
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""

EXTENSIONS = """[tsa]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
[noeku]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
"""


# --- DER ------------------------------------------------------------------------------------

def der_item(buf, at):
    """(tag, start of contents, end) of the DER value at `at`."""
    tag = buf[at]
    length = buf[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(buf[at:at + count], "big")
        at += count
    return tag, at, at + length


def der_children(buf, start, end):
    """(tag, value start, contents start, end) of every value inside [start, end)."""
    out = []
    while start < end:
        tag, contents, stop = der_item(buf, start)
        out.append((tag, start, contents, stop))
        start = stop
    return out


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der_sequence(*parts):
    body = b"".join(parts)
    return b"\x30" + der_length(len(body)) + body


def flip_last_byte(buf, contents, end):
    out = bytearray(buf)
    out[end - 1] ^= 0x01
    return bytes(out)


def request_fields(query):
    """The message imprint's hashed message and the nonce of a TimeStampReq, as (contents, end)."""
    _, contents, end = der_item(query, 0)
    fields = der_children(query, contents, end)
    imprint = fields[1]
    _, hashed = der_children(query, imprint[2], imprint[3])
    nonce = next((f for f in fields[2:] if f[0] == 0x02), None)
    return (hashed[2], hashed[3]), (nonce[2], nonce[3]) if nonce else None


def signed_data(cms):
    """The children of the SignedData inside a ContentInfo."""
    _, contents, end = der_item(cms, 0)
    _, explicit = der_children(cms, contents, end)
    _, sd_contents, sd_end = der_item(cms, explicit[2])
    return der_children(cms, sd_contents, sd_end)


def tstinfo_of(token):
    """The DER TSTInfo a token (ContentInfo of a SignedData) carries."""
    encap = signed_data(token)[2]
    _, explicit = der_children(token, encap[2], encap[3])
    _, octets_contents, octets_end = der_item(token, explicit[2])
    return token[octets_contents:octets_end]


def extract_cms(signature):
    """(token, signature value) of the first signer info of a CMS signature."""
    infos = signed_data(signature)[-1]
    first = der_children(signature, infos[2], infos[3])[0]
    value = token = None
    for tag, start, contents, end in der_children(signature, first[2], first[3]):
        if tag == 0x04:
            value = signature[contents:end]
        elif tag == 0xA1:
            for _, _, attr_contents, attr_end in der_children(signature, contents, end):
                oid, values = der_children(signature, attr_contents, attr_end)
                if signature[oid[1]:oid[3]] == TIMESTAMP_TOKEN_OID:
                    token_item = der_children(signature, values[2], values[3])[0]
                    token = signature[token_item[1]:token_item[3]]
    return token, value


# --- certificates ---------------------------------------------------------------------------

def run(folder, *args, data=None):
    return subprocess.run(args, cwd=folder, input=data, check=True, capture_output=True).stdout


def make_certificates(folder):
    if os.path.exists(os.path.join(folder, "tsa-certs-complete")):
        return
    with open(os.path.join(folder, "tsa-ext.cnf"), "w") as f:
        f.write(EXTENSIONS)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for root, name in (("tsa-ca", "Signbridge Test TSA Root"), ("rogue-ca", "Rogue TSA Root")):
        run(folder, "openssl", "req", "-x509", *ec, "-keyout", root + ".key", "-out", root + ".pem", "-days", "30",
            "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:true",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for leaf, root, section, name in (("tsa", "tsa-ca", "tsa", "Signbridge Test TSA"),
                                      ("tsa-noeku", "tsa-ca", "noeku", "Signbridge Test TSA without EKU"),
                                      ("tsa-rogue", "rogue-ca", "tsa", "Rogue TSA")):
        run(folder, "openssl", "req", *ec, "-keyout", leaf + ".key", "-out", leaf + ".csr", "-subj", "/CN=" + name)
        run(folder, "openssl", "x509", "-req", "-in", leaf + ".csr", "-CA", root + ".pem", "-CAkey", root + ".key",
            "-CAcreateserial", "-days", "30", "-extfile", "tsa-ext.cnf", "-extensions", section, "-out", leaf + ".pem")
    with open(os.path.join(folder, "tsa.cnf"), "w") as f:
        f.write(TSA_CONFIG.format(serial=os.path.join(folder, "tsa-serial")))
    with open(os.path.join(folder, "tsa-certs-complete"), "w") as f:
        f.write("made\n")


# --- the authority --------------------------------------------------------------------------

class Authority:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()  # one `openssl ts -reply` at a time: they share the serial file

    def reply(self, query, signer="tsa", chain="tsa-ca"):
        with self.lock, tempfile.TemporaryDirectory(dir=self.folder) as scratch:
            with open(os.path.join(scratch, "q.tsq"), "wb") as f:
                f.write(query)
            run(self.folder, "openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile",
                os.path.join(scratch, "q.tsq"), "-signer", signer + ".pem", "-inkey", signer + ".key",
                "-chain", chain + ".pem", "-out", os.path.join(scratch, "r.tsr"))
            with open(os.path.join(scratch, "r.tsr"), "rb") as f:
                return f.read()

    def resigned_without_eku(self, query):
        """A correct token re-signed as CMS with the certificate that lacks the timeStamping usage:
        `openssl ts -reply` itself refuses to sign with such a certificate."""
        response = self.reply(query)
        _, contents, end = der_item(response, 0)
        token_item = der_children(response, contents, end)[1]
        tstinfo = tstinfo_of(response[token_item[1]:token_item[3]])
        token = run(self.folder, "openssl", "cms", "-sign", "-binary", "-nodetach", "-econtent_type", TSTINFO_OID,
                    "-signer", "tsa-noeku.pem", "-inkey", "tsa-noeku.key", "-md", "sha256", "-nosmimecap",
                    "-cades", "-outform", "DER", data=tstinfo)
        return der_sequence(der_sequence(b"\x02\x01\x00"), token)

    def answer(self, path, query):
        """(HTTP status, body) for a request to `path`; None: never answer."""
        if path == "/tsa":
            return 200, self.reply(query)
        if path == "/wrong-nonce":
            _, nonce = request_fields(query)
            return 200, self.reply(flip_last_byte(query, *nonce))
        if path == "/wrong-imprint":
            hashed, _ = request_fields(query)
            return 200, self.reply(flip_last_byte(query, *hashed))
        if path == "/untrusted":
            return 200, self.reply(query, signer="tsa-rogue", chain="rogue-ca")
        if path == "/no-eku":
            return 200, self.resigned_without_eku(query)
        if path == "/rejection":
            return 200, der_sequence(der_sequence(b"\x02\x01\x02"))
        if path == "/garbage":
            return 200, b"\x30\x03\x01\x01\xff"
        if path == "/error500":
            return 500, b"internal error"
        if path == "/hang":
            return None
        return 404, b"unknown path"


class Handler(http.server.BaseHTTPRequestHandler):
    authority = None

    def do_POST(self):
        path = self.path
        proxied = path.startswith("http://")
        if proxied:
            path = "/" + path.split("/", 3)[3] if path.count("/") >= 3 else "/"
        with open(os.path.join(self.authority.folder, "requests.log"), "a") as f:
            f.write("%s %s\n" % (path, "proxied" if proxied else "direct"))
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            answer = self.authority.answer(path, query)
        except Exception as e:  # noqa: BLE001 - a failed reply is an HTTP 500, reported on stderr
            sys.stderr.write("local TSA: %s\n" % e)
            answer = 500, b"reply failed"
        if answer is None:
            time.sleep(3600)
            return
        status, body = answer
        self.send_response(status)
        self.send_header("Content-Type", "application/timestamp-reply" if status == 200 else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(folder):
    make_certificates(folder)
    Handler.authority = Authority(folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("port %d\n" % server.server_address[1])
    sys.stdout.flush()
    sys.stdin.read()  # until whoever started this server is gone
    os._exit(0)


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("serve", "certs"):
        folder = os.path.abspath(sys.argv[2])
        os.makedirs(folder, exist_ok=True)
        if sys.argv[1] == "serve":
            serve(folder)
        make_certificates(folder)
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "extract-cms":
        with open(sys.argv[2], "rb") as f:
            token, value = extract_cms(f.read())
        if token is None:
            sys.stderr.write("the signature has no signature time-stamp token\n")
            return 1
        with open(sys.argv[3], "wb") as f:
            f.write(token)
        with open(sys.argv[4], "wb") as f:
            f.write(value)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
