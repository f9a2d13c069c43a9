// The demo's whole use of the page API: one session per signature (create a binary context,
// sign, close), the document sent as base64. The result shows who signed (from the certificate
// the signature carries, else from the certificate given for verification), the time of each
// phase, and lets the signature be copied or saved as a detached .p7s file.
const sb = new SignBridge({ timeoutMs: 5 * 60 * 1000 });
const $ = (id) => document.getElementById(id);
const { signerOfSignature, subjectOfCertificate, bytesOfBase64 } = window.SignBridgeDemoCertificates;
let downloadUrl = null;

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
             mimeType: file.type || 'application/octet-stream', title: file.name, fileName: file.name };
  }
  return { doc: base64OfBytes(new TextEncoder().encode($('text').value)), mimeType: 'text/plain',
           title: 'Text', fileName: 'text.txt' };
}

function seconds(value) {
  return typeof value === 'number' ? value.toFixed(3) + ' s' : '—';
}

function showResult(data, fileName, certificate) {
  const fromSignature = signerOfSignature(data.signature);
  const signer = fromSignature || (certificate ? subjectOfCertificate(certificate) : null);
  $('signer').textContent = signer ? signer.name : 'not named: the signature carries no certificate';
  $('organisation').textContent = signer && signer.organisation && signer.organisation !== signer.name
    ? '(' + signer.organisation + ')' : '';
  $('subject').textContent = signer
    ? signer.text + (fromSignature ? ' — from the certificate in the signature' : ' — from the certificate given')
    : '';
  $('times').textContent = `Times: preparing ${seconds(data.tprepare)}, signing ${seconds(data.tsign)}, ` +
    (certificate ? `verifying ${seconds(data.tverify)}` : 'not verified') + `, in all ${seconds(data.tall)}.`;
  $('output').textContent = data.signature;

  if (downloadUrl) URL.revokeObjectURL(downloadUrl);
  downloadUrl = URL.createObjectURL(new Blob([bytesOfBase64(data.signature)], { type: 'application/pkcs7-signature' }));
  $('download').href = downloadUrl;
  $('download').download = fileName + '.p7s';
  $('copied').textContent = '';
  $('result').hidden = false;
}

$('copy').addEventListener('click', async () => {
  const text = $('output').textContent;
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    // Without the clipboard API (or its permission) copy through a selection.
    const area = document.createElement('textarea');
    area.value = text;
    document.body.append(area);
    area.select();
    const copied = document.execCommand('copy');
    area.remove();
    if (!copied) {
      $('copied').textContent = 'Could not copy: select the signature below and copy it by hand.';
      return;
    }
  }
  $('copied').textContent = 'Copied.';
});

$('sign').addEventListener('click', async () => {
  $('sign').disabled = true;
  $('verdict').textContent = 'Signing…';
  $('verdict').className = '';
  $('result').hidden = true;
  try {
    const { doc, mimeType, title, fileName } = await documentToSign();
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
    showResult(signed.data, fileName, certificate);
  } catch (e) {
    // SignBridgeError: e.code says why (EXTENSION_MISSING, ORIGIN_NOT_ALLOWED, TIMEOUT, ...); its
    // message says what to do (for a refused origin: which one, and where to allow it).
    $('verdict').textContent = (e.code ? e.code + ': ' : '') + e.message;
    $('verdict').className = 'bad';
    sb.disconnect();
  } finally {
    $('sign').disabled = false;
  }
});
