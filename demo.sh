#!/usr/bin/env bash
# A short session through the host, as a browser would run it: builds what is missing, then
# sends framed requests to signbridge-host and shows each reply.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" >/dev/null

config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
export XDG_CONFIG_HOME="$config"

python3 - build/default/host/signbridge-host <<'PY'
import json, struct, subprocess, sys
host = sys.argv[1]
requests = [
    {"id": 1, "context": "demo", "method": "SignHashDocument", "data": {"hash": "00"}},
]
def frame(obj):
    data = json.dumps(obj, ensure_ascii=False).encode()
    return struct.pack("<I", len(data)) + data
proc = subprocess.run([host], input=b"".join(frame(r) for r in requests), stdout=subprocess.PIPE)
out = proc.stdout
pos = 0
for request in requests:
    print("request:", json.dumps(request, ensure_ascii=False))
    if pos + 4 > len(out):
        print("  (no reply)")
        break
    (n,) = struct.unpack_from("<I", out, pos)
    print("reply:  ", json.dumps(json.loads(out[pos + 4:pos + 4 + n]), ensure_ascii=False))
    pos += 4 + n
print("host exit code:", proc.returncode)
PY
