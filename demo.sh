#!/usr/bin/env bash
# A session through the host, as a browser would run it, with the emulated signing service: builds
# what is missing, registers the emulator in a private configuration folder, then talks to
# signbridge-host through `signbridge client` and shows the replies and the service's calls.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" >/dev/null

config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
export XDG_CONFIG_HOME="$config"
tool=build/default/tools/signbridge

cat >"$config/emulator.json" <<JSON
{"journal": "$config/journal.jsonl", "script": {"SignData": {"signature": "TUlJQkVtdWxhdGVk"}}}
JSON
"$tool" register service build/default/services/emulator/libsb_emulator.so --settings "$config/emulator.json"

echo
echo "== requests and replies"
requests='{"id":1,"context":"demo","method":"CreateBinaryBase64CryptoContext"}
{"id":2,"context":"demo","method":"SignDocument","data":{"doc":"SGVsbG8=","options":{"certificate":"Q0VSVA==","documentTitle":"Договор №1"}}}
{"id":3,"context":"demo","method":"SignHashDocument","data":{"hash":"LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=","options":{"certificate":"Q0VSVA=="}}}
{"id":4,"context":"demo","method":"CloseCryptoContext"}'
while IFS= read -r line; do
  echo "> $line"
done <<<"$requests"
status=0
"$tool" client <<<"$requests" || status=$?

echo
echo "== calls the signing service received"
python3 - "$config/journal.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    args = ", ".join(str(a["value"]) if "value" in a else json.dumps(a["text"], ensure_ascii=False) for a in r["args"])
    print(f'{r["object"]}.{r["method"]}({args}) -> {r["hresult"]}')
PY
exit "$status"
