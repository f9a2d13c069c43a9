// The demo's whole use of the page API: one session per signature (create a binary context,
// sign, close), the document sent as base64.
const sb = new SignBridge({ timeoutMs: 5 * 60 * 1000 });
const $ = (id) => document.getElementById(id);

sb.isAvailable().then((present) => {
  $('status').textContent = present
    ? 'The signbridge extension is present.'
    : 'The signbridge extension is not installed in this browser (see the README).';
});

function base64OfBytes(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

async function documentToSign() {
  if (document.querySelector('input[name=what]:checked').value === 'file') {
    const file = $('file').files[0];
    if (!file) throw new Error('Choose a file first.');
    return { doc: base64OfBytes(new Uint8Array(await file.arrayBuffer())),
             mimeType: file.type || 'application/octet-stream', title: file.name };
  }
  return { doc: base64OfBytes(new TextEncoder().encode($('text').value)), mimeType: 'text/plain',
           title: 'Text' };
}

$('sign').addEventListener('click', async () => {
  $('sign').disabled = true;
  $('verdict').textContent = 'Signing…';
  $('verdict').className = '';
  $('output').textContent = '';
  try {
    const { doc, mimeType, title } = await documentToSign();
    const certificate = $('certificate').value.trim();
    const options = { mimeType, documentTitle: title };
    if (certificate) options.certificate = certificate;

    const created = await sb.request('CreateBinaryBase64CryptoContext');
    if (created.data.result !== 0) throw new Error(created.data.error);
    const signed = await sb.request('SignDocument', { doc, options });
    await sb.request('CloseCryptoContext').catch(() => {});

    if (signed.data.result !== 0) {
      $('verdict').textContent = 'Failed: ' + signed.data.error;
      $('verdict').className = 'bad';
      return;
    }
    $('verdict').textContent = certificate
      ? 'Signed, and the signature verifies against the certificate.'
      : 'Signed (no certificate given, so not verified).';
    $('verdict').className = 'ok';
    $('output').textContent = 'Signature (base64 CMS, detached):\n' + signed.data.signature +
      `\n\nTimes: sign ${signed.data.tsign} s, verify ${signed.data.tverify} s, total ${signed.data.tall} s`;
  } catch (e) {
    // SignBridgeError: e.code says why (EXTENSION_MISSING, HOST_NOT_FOUND, TIMEOUT, ...).
    $('verdict').textContent = (e.code ? e.code + ': ' : '') + e.message;
    $('verdict').className = 'bad';
    sb.disconnect();
  } finally {
    $('sign').disabled = false;
  }
});
