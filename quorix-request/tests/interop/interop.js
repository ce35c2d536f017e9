// The other side of the interoperability test: http-message-signatures (an
// RFC 9421 implementation on Node's crypto) signs or verifies one request.
// Reads one JSON job on standard input and writes one JSON answer:
//   {"mode": "verify", method, url, headers, keyid, x}  -> {"verified": bool, "error"?}
//   {"mode": "sign", method, url, headers, body, keyid, d, x, fields,
//    created, expires, nonce, tag}                       -> {"headers": {...}}
// x and d are the raw Ed25519 public key and seed in base64url.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const { httpbis, createSigner, createVerifier } = require('http-message-signatures');

async function verify(job) {
    const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: job.x }, format: 'jwk' });
    const request = { method: job.method, url: job.url, headers: job.headers };
    try {
        const verified = await httpbis.verifyMessage({
            keyLookup: async (params) => (params.keyid === job.keyid
                ? { id: job.keyid, algs: ['ed25519'], verify: createVerifier(key, 'ed25519') }
                : null),
            requiredFields: job.requiredFields || [],
            tolerance: 30,
        }, request);
        return { verified: verified === true };
    } catch (error) {
        return { verified: false, error: String(error && error.message) };
    }
}

async function sign(job) {
    const key = crypto.createPrivateKey({ key: { kty: 'OKP', crv: 'Ed25519', d: job.d, x: job.x }, format: 'jwk' });
    const headers = Object.assign({}, job.headers);
    if (job.body) {
        headers['Content-Digest'] = 'sha-256=:' + crypto.createHash('sha256').update(job.body).digest('base64') + ':';
    }
    const signed = await httpbis.signMessage({
        key: createSigner(key, 'ed25519', job.keyid),
        name: 'quorix',
        fields: job.fields,
        params: ['created', 'expires', 'nonce', 'alg', 'keyid', 'tag'],
        paramValues: {
            created: new Date(job.created * 1000),
            expires: new Date(job.expires * 1000),
            nonce: job.nonce,
            tag: job.tag,
        },
    }, { method: job.method, url: job.url, headers });
    return { headers: signed.headers };
}

async function main() {
    const job = JSON.parse(fs.readFileSync(0, 'utf8'));
    const answer = job.mode === 'verify' ? await verify(job) : await sign(job);
    process.stdout.write(JSON.stringify(answer));
}

main().catch((error) => {
    process.stderr.write(String(error && error.stack) + '\n');
    process.exit(1);
});
