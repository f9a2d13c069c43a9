#!/usr/bin/env python3
"""A local time-stamping authority (RFC 3161) for the tests and the demo: `openssl ts -reply`
behind a small HTTP server bound to 127.0.0.1. Nothing here ever reaches another machine.

  local_tsa.py serve DIR      makes the authority's certificates in DIR (when missing), serves on
                              127.0.0.1 at a free port and prints "port N"; ends when its standard
                              input closes (so it never outlives the process that started it)
  local_tsa.py certs DIR      only makes the certificates
  local_tsa.py reply DIR PATH QUERY.tsq OUT
                              writes the body the authority would send for a request to PATH
                              (a misbehaving one too) without serving; for tokens over data the
                              test chose itself, e.g. a query `openssl ts -query -sha1` made
  local_tsa.py extract-cms SIGNATURE.der TOKEN.der VALUE.bin
                              from a CMS signature: its signature time-stamp token and the
                              signature value the token covers (for `openssl ts -verify -data`)

Certificates (EC P-256, valid 30 days from when they are made) in DIR: tsa-ca.pem (the root the
signing service is told to trust), tsa.pem (the authority: extended key usage timeStamping,
critical), tsa-noeku.pem (issued by the same root, no timeStamping usage), rogue-ca.pem and
tsa-rogue.pem (an authority issued by a root nobody trusts); tsa-old-ca.pem (a root valid from 90
days ago for 120 days) and tsa-expired.pem (an authority it issued, valid from 60 to 30 days ago);
tsa-roots.pem holds both trusted roots, tsa-ca.pem and tsa-old-ca.pem.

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
A token that fails a check of its own:
  /bad-signature    a correct token with one bit of its signature value flipped
  /altered          a token whose TSTInfo changed after it was signed (its serial number)
  /other-policy     a token under the authority's other policy than the one asked for (when none
                    was asked for: under the non-default one)
  /sha1             a token with a SHA-1 message imprint: over the request's message when the
                    request is SHA-1 itself, else over the hash the request sent
  /backdated        a token dated two days back, signed with tsa.pem (which was not valid then)
  /expired-signer   a token dated 45 days back, signed with tsa-expired.pem (valid then, not now)
A reply that fails as a whole:
  /status-N         status N (1: granted with modifications, 4: revocation warning, ...) with a
                    correct token
  /no-token         status granted without a token
  /trailing         a correct reply followed by two more bytes
  /empty            200 with an empty body
  /wrong-type       a correct reply as text/html
  /no-type          a correct reply without a Content-Type
  /oversized        a body one byte over 1 MiB, with its Content-Length
  /oversized-unannounced
                    the same without Content-Length (it ends when the connection closes)
Every request is written to DIR/requests.log as "<path> direct" or "<path> proxied" (a request
whose target is an absolute URI came through a proxy; this server answers those too, which lets a
test stand in for a proxy).
"""

import hashlib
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
[ tsa_weak ]
serial = {serial}
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.10.1
digests = sha1, sha256
accuracy = secs:1
ordering = no
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""

POLICIES = ("1.3.6.1.4.1.99999.10.1", "1.3.6.1.4.1.99999.10.2")  # default, other
SHA1_ALGORITHM = bytes.fromhex("300906052b0e03021a0500")  # AlgorithmIdentifier sha1, NULL parameters

OLD_CA = """[ ca ]
default_ca = old
[ old ]
database = old-index.txt
new_certs_dir = .
serial = old-serial
default_md = sha256
policy = anything
unique_subject = no
[ anything ]
commonName = supplied
"""


EXTENSIONS = """[tsa]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
[noeku]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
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


def der_value(tag, body):
    return bytes([tag]) + der_length(len(body)) + body


def der_oid(dotted):
    numbers = [int(n) for n in dotted.split(".")]
    body = bytearray([40 * numbers[0] + numbers[1]])
    for n in numbers[2:]:
        groups = [n & 0x7F]
        while n > 0x7F:
            n >>= 7
            groups.append(0x80 | (n & 0x7F))
        body += bytes(reversed(groups))
    return der_value(0x06, bytes(body))


def generalized_time(seconds):
    return der_value(0x18, time.strftime("%Y%m%d%H%M%SZ", time.gmtime(seconds)).encode())


def utc_date(seconds):
    """A date as `openssl ca -startdate` takes it."""
    return time.strftime("%y%m%d%H%M%SZ", time.gmtime(seconds))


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


def with_fields(query, change):
    """The TimeStampReq `query` with its fields (DER values, in order) replaced by change(fields)."""
    _, contents, end = der_item(query, 0)
    fields = [query[f[1]:f[3]] for f in der_children(query, contents, end)]
    return der_sequence(*change(fields))


def response_parts(response):
    """(status info, token) of a TimeStampResp, as DER."""
    _, contents, end = der_item(response, 0)
    children = der_children(response, contents, end)
    return response[children[0][1]:children[0][3]], response[children[1][1]:children[1][3]]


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
    # A root valid since 90 days ago and an authority it issued whose certificate expired 30 days ago.
    now = time.time()
    day = 86400
    with open(os.path.join(folder, "old-ca.cnf"), "w") as f:
        f.write(OLD_CA)
    open(os.path.join(folder, "old-index.txt"), "w").close()
    with open(os.path.join(folder, "old-serial"), "w") as f:
        f.write("01\n")
    for name, subject in (("tsa-old-ca", "Signbridge Test TSA Old Root"), ("tsa-expired", "Signbridge Expired TSA")):
        run(folder, "openssl", "req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + subject)
    run(folder, "openssl", "ca", "-batch", "-notext", "-config", "old-ca.cnf", "-selfsign", "-keyfile", "tsa-old-ca.key",
        "-in", "tsa-old-ca.csr", "-startdate", utc_date(now - 90 * day), "-enddate", utc_date(now + 30 * day),
        "-extfile", "tsa-ext.cnf", "-extensions", "ca", "-out", "tsa-old-ca.pem")
    run(folder, "openssl", "ca", "-batch", "-notext", "-config", "old-ca.cnf", "-cert", "tsa-old-ca.pem",
        "-keyfile", "tsa-old-ca.key", "-in", "tsa-expired.csr", "-startdate", utc_date(now - 60 * day),
        "-enddate", utc_date(now - 30 * day), "-extfile", "tsa-ext.cnf", "-extensions", "tsa", "-out", "tsa-expired.pem")
    with open(os.path.join(folder, "tsa-roots.pem"), "w") as out:
        for root in ("tsa-ca.pem", "tsa-old-ca.pem"):
            with open(os.path.join(folder, root)) as f:
                out.write(f.read())
    with open(os.path.join(folder, "tsa.cnf"), "w") as f:
        f.write(TSA_CONFIG.format(serial=os.path.join(folder, "tsa-serial")))
    with open(os.path.join(folder, "tsa-certs-complete"), "w") as f:
        f.write("made\n")


# --- the authority --------------------------------------------------------------------------

class Authority:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()  # one `openssl ts -reply` at a time: they share the serial file

    def reply(self, query, signer="tsa", chain="tsa-ca", section="tsa_config"):
        with self.lock, tempfile.TemporaryDirectory(dir=self.folder) as scratch:
            with open(os.path.join(scratch, "q.tsq"), "wb") as f:
                f.write(query)
            run(self.folder, "openssl", "ts", "-reply", "-config", "tsa.cnf", "-section", section, "-queryfile",
                os.path.join(scratch, "q.tsq"), "-signer", signer + ".pem", "-inkey", signer + ".key",
                "-chain", chain + ".pem", "-out", os.path.join(scratch, "r.tsr"))
            with open(os.path.join(scratch, "r.tsr"), "rb") as f:
                return f.read()

    def resigned(self, query, signer, change=lambda fields: fields):
        """A correct token's TSTInfo, its fields changed by change(fields), signed again as CMS with
        `signer`: `openssl ts -reply` itself signs only what it made, now, with a certificate fit
        for it."""
        _, token = response_parts(self.reply(query))
        tstinfo = tstinfo_of(token)
        _, contents, end = der_item(tstinfo, 0)
        fields = [tstinfo[f[1]:f[3]] for f in der_children(tstinfo, contents, end)]
        token = run(self.folder, "openssl", "cms", "-sign", "-binary", "-nodetach", "-econtent_type", TSTINFO_OID,
                    "-signer", signer + ".pem", "-inkey", signer + ".key", "-md", "sha256", "-nosmimecap",
                    "-cades", "-outform", "DER", data=der_sequence(*change(fields)))
        return der_sequence(der_sequence(b"\x02\x01\x00"), token)

    def resigned_without_eku(self, query):
        return self.resigned(query, "tsa-noeku")

    def dated(self, query, signer, seconds_back):
        """A token whose genTime (the TSTInfo's fifth field) lies `seconds_back` in the past."""

        def change(fields):
            fields[4] = generalized_time(time.time() - seconds_back)
            return fields
        return self.resigned(query, signer, change)

    def other_policy(self, query):
        default, other = der_oid(POLICIES[0]), der_oid(POLICIES[1])

        def change(fields):
            for i, field in enumerate(fields):
                if field[0] == 0x06:  # reqPolicy
                    fields[i] = default if field == other else other
                    return fields
            return fields[:2] + [other] + fields[2:]
        return self.reply(with_fields(query, change))

    def sha1(self, query):

        def change(fields):
            _, contents, end = der_item(fields[1], 0)
            algorithm, hashed = der_children(fields[1], contents, end)
            if fields[1][algorithm[1]:algorithm[3]] != SHA1_ALGORITHM:
                digest = hashlib.sha1(fields[1][hashed[2]:hashed[3]]).digest()
                fields[1] = der_sequence(SHA1_ALGORITHM, der_value(0x04, digest))
            return fields
        return self.reply(with_fields(query, change), section="tsa_weak")

    def answer(self, path, query):
        """(HTTP status, body, content type or None, whether Content-Length is sent) for a request
        to `path`; None: never answer."""
        kind = "application/timestamp-reply"
        if path == "/tsa":
            return 200, self.reply(query), kind, True
        if path == "/wrong-nonce":
            _, nonce = request_fields(query)
            return 200, self.reply(flip_last_byte(query, *nonce)), kind, True
        if path == "/wrong-imprint":
            hashed, _ = request_fields(query)
            return 200, self.reply(flip_last_byte(query, *hashed)), kind, True
        if path == "/untrusted":
            return 200, self.reply(query, signer="tsa-rogue", chain="rogue-ca"), kind, True
        if path == "/no-eku":
            return 200, self.resigned_without_eku(query), kind, True
        if path == "/rejection":
            return 200, der_sequence(der_sequence(b"\x02\x01\x02")), kind, True
        if path == "/garbage":
            return 200, b"\x30\x03\x01\x01\xff", kind, True
        if path == "/error500":
            return 500, b"internal error", "text/plain", True
        if path == "/hang":
            return None
        if path == "/bad-signature":
            # openssl ts adds no unsigned attributes: the reply ends with the signature value.
            response = bytearray(self.reply(query))
            response[-1] ^= 0x01
            return 200, bytes(response), kind, True
        if path == "/altered":
            status, token = response_parts(self.reply(query))
            tstinfo = tstinfo_of(token)
            _, contents, end = der_item(tstinfo, 0)
            serial = der_children(tstinfo, contents, end)[3]
            at = token.find(tstinfo) + serial[3] - 1
            changed = bytearray(token)
            changed[at] ^= 0x01
            return 200, der_sequence(status, bytes(changed)), kind, True
        if path == "/other-policy":
            return 200, self.other_policy(query), kind, True
        if path == "/sha1":
            return 200, self.sha1(query), kind, True
        if path == "/backdated":
            return 200, self.dated(query, "tsa", 2 * 86400), kind, True
        if path == "/expired-signer":
            return 200, self.dated(query, "tsa-expired", 45 * 86400), kind, True
        if path.startswith("/status-") and path[8:].isdigit():
            _, token = response_parts(self.reply(query))
            return 200, der_sequence(der_sequence(der_value(0x02, bytes([int(path[8:])]))), token), kind, True
        if path == "/no-token":
            return 200, der_sequence(der_sequence(b"\x02\x01\x00")), kind, True
        if path == "/trailing":
            return 200, self.reply(query) + b"\x00\x00", kind, True
        if path == "/empty":
            return 200, b"", kind, True
        if path == "/wrong-type":
            return 200, self.reply(query), "text/html", True
        if path == "/no-type":
            return 200, self.reply(query), None, True
        if path in ("/oversized", "/oversized-unannounced"):
            body = der_sequence(b"\x04" + der_length(1 << 20) + bytes(1 << 20))[: (1 << 20) + 1]
            return 200, body, kind, path == "/oversized"
        return 404, b"unknown path", "text/plain", True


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
            answer = 500, b"reply failed", "text/plain", True
        if answer is None:
            time.sleep(3600)
            return
        status, body, kind, announced = answer
        self.send_response(status)
        if kind is not None:
            self.send_header("Content-Type", kind)
        if announced:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # a client that stopped reading (a body over its limit)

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
    if len(sys.argv) == 6 and sys.argv[1] == "reply":
        folder = os.path.abspath(sys.argv[2])
        make_certificates(folder)
        with open(sys.argv[4], "rb") as f:
            answer = Authority(folder).answer(sys.argv[3], f.read())
        if answer is None or answer[0] != 200:
            sys.stderr.write("no reply for %s\n" % sys.argv[3])
            return 1
        with open(sys.argv[5], "wb") as f:
            f.write(answer[1])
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
