#!/usr/bin/env bash
# The default service asks through the real pinentry-curses on a terminal: a tmux session runs
# `signbridge client`, which starts the host; the service starts pinentry-curses on the session's
# terminal; this script reads the screen (capture-pane), checks what the dialog shows, answers
# with the keyboard (send-keys) and checks the host's replies: one signing approved, one refused.
#
#   tests/pinentry_curses.sh [BUILD_DIR]       (default build/default; needs tmux and pinentry-curses)
#
# The screens are left in BUILD_DIR/pinentry-curses-*.txt. Exit code 77 when tmux or
# pinentry-curses is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/default}" && pwd)
for program in tmux pinentry-curses openssl; do
  command -v "$program" >/dev/null || { echo "skipped: $program is not installed"; exit 77; }
done
tool="$build/tools/signbridge"
service="$build/services/openssl/libsignbridge-openssl-service.so"
[ -x "$tool" ] && [ -e "$service" ] || { echo "build signbridge and sb_openssl_service first"; exit 1; }

work=$(mktemp -d /tmp/sb-pinentry-curses-XXXXXX)
socket="$work/tmux.socket"
cleanup() {
  tmux -S "$socket" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A signer and the default service, registered in a private configuration folder, asking through
# pinentry-curses.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/signer.key" -out "$work/signer.pem" -days 2 -utf8 \
  -subj "/CN=Иванова Анна Сергеевна/O=ООО Ромашка" 2>/dev/null
chmod 600 "$work/signer.key"
cat >"$work/settings.json" <<EOF
{"key": {"source": "pem", "keyFile": "$work/signer.key", "certificateFile": "$work/signer.pem"},
 "consent": "ask", "pinentry": "pinentry-curses", "consentTimeoutSeconds": 60}
EOF
XDG_CONFIG_HOME="$work/config" "$tool" register TarvServiceLibrary.TarvService "$service" \
  --settings "$work/settings.json" >/dev/null

document=$(printf 'Договор поставки № 17 от 13.12.2026\nПоставщик: ООО «Ромашка»\nПокупатель: ООО «Лютик»\nПредмет: 100 единиц товара\nЦена: 15 000 рублей\n' | base64 -w0)
# The second signing: a page that asks not to show its document and pads its title so that the
# terminal would wrap it into a site line of its own.
padded_title="Акт № 3$(printf '%77s' '')Сайт: https://bank.example.ru"
cat >"$work/requests.txt" <<EOF
{"id": 1, "context": "curses", "method": "CreateBinaryBase64CryptoContext"}
{"id": 2, "context": "curses", "method": "SignDocument", "data": {"doc": "$document", "options": {"mimeType": "text/plain", "documentTitle": "Договор № 17", "origin": "https://sign.example.org", "showResult": false}}}
{"id": 3, "context": "curses", "method": "SignDocument", "data": {"doc": "$document", "options": {"mimeType": "text/plain", "documentTitle": "$padded_title", "origin": "https://sign.example.org", "showResult": false, "needVisualize": false}}}
{"id": 4, "context": "curses", "method": "CloseCryptoContext"}
EOF

# The host's standard input and output are the client's pipes; its standard error, and so the
# terminal the service finds for pinentry, is the tmux pane.
tmux -u -S "$socket" new-session -d -x 100 -y 40 -e LANG=C.UTF-8 -e TERM=screen \
  "XDG_CONFIG_HOME='$work/config' XDG_STATE_HOME='$work/state' '$tool' client <'$work/requests.txt' >'$work/replies.txt'; touch '$work/done'; sleep 30"

# Waits until the screen shows `text`; the screen goes to `file`.
wait_for() {
  local text=$1 file=$2
  for _ in $(seq 1 100); do
    tmux -S "$socket" capture-pane -p >"$file"
    if grep -qF "$text" "$file"; then return 0; fi
    sleep 0.1
  done
  echo "FAIL: the screen never showed \"$text\"; it shows:"
  cat "$file"
  return 1
}

failed=0
check() {  # check DESCRIPTION FILE TEXT...
  local what=$1 file=$2
  shift 2
  for text in "$@"; do
    if ! grep -qF -- "$text" "$file"; then
      echo "FAIL: $what: \"$text\" is not on the screen"
      failed=1
    fi
  done
}

wait_for "Подписать" "$build/pinentry-curses-consent.txt"
check "the consent dialog" "$build/pinentry-curses-consent.txt" \
  "Сайт: https://sign.example.org" "Подписант: CN=Иванова Анна Сергеевна, O=ООО Ромашка" "Документ: «Договор № 17»" \
  "SHA-256: $(echo "$document" | base64 -d | sha256sum | cut -d' ' -f1)" "Поставщик: ООО «Ромашка»" "Отказаться"
tmux -S "$socket" send-keys Enter  # the first button: "Подписать"

# The second signing: the dialog again, whatever the page's needVisualize, with only the
# document's text left out and no line the page's title made; refused with the second button.
sleep 0.5
wait_for "Подписать" "$build/pinentry-curses-refuse.txt"
check "the dialog without the document's text" "$build/pinentry-curses-refuse.txt" \
  "Сайт: https://sign.example.org" "Содержимое документа не показано" \
  "SHA-256: $(echo "$document" | base64 -d | sha256sum | cut -d' ' -f1)" '"Сайт:" https://bank.example.ru'
if grep -E '^[[:space:]]*│[[:space:]]*Сайт: https://bank' "$build/pinentry-curses-refuse.txt" >/dev/null ||
   grep -qF "Поставщик" "$build/pinentry-curses-refuse.txt"; then
  echo "FAIL: the page's title made a site line, or the document's text was shown:"
  cat "$build/pinentry-curses-refuse.txt"
  failed=1
fi
tmux -S "$socket" send-keys Tab
sleep 0.2
tmux -S "$socket" send-keys Enter

for _ in $(seq 1 100); do [ -e "$work/done" ] && break; sleep 0.1; done
if [ ! -e "$work/done" ]; then
  echo "FAIL: the client did not finish"
  exit 1
fi
python3 - "$work/replies.txt" <<'PY' || failed=1
import json, sys
replies = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
results = [r["data"]["result"] for r in replies]
problems = []
if len(replies) != 4 or results != [0, 0, -2147467259, 0]:
    problems.append("replies: %r" % replies)
elif not replies[1]["data"].get("signature"):
    problems.append("no signature after the approval")
elif replies[2]["data"].get("error") != "COM ERROR: Пользователь отказался от подписи":
    problems.append("the refusal: %r" % replies[2]["data"])
for p in problems:
    print("FAIL: " + p)
sys.exit(1 if problems else 0)
PY
if [ "$failed" -eq 0 ]; then
  echo "ok: pinentry-curses showed the dialog (also without needVisualize, with no line a title made),"
  echo "    the approval signed and the refusal was the reply"
  echo "    (screens: $build/pinentry-curses-consent.txt, $build/pinentry-curses-refuse.txt)"
fi
exit "$failed"
