// The server's certificate as its TLS handshake presents it, noted through
// curl's OpenSSL context before OpenSSL verifies the chain: when verification
// fails, curl no longer has the certificate, and the user is then asked
// whether to trust the server by its key.
#pragma once

#include <curl/curl.h>

#include <string>

namespace larvesta {

// The certificate the server presented at the latest TLS handshake.
struct PeerCertificate {
    bool seen = false;
    std::string subject;  // RFC 2253, UTF-8, made safe to show (ServerText)
    std::string
        key;  // "sha256//<base64>": the SHA-256 of the DER SubjectPublicKeyInfo, as CURLOPT_PINNEDPUBLICKEY takes it
};

// curl's CURLOPT_SSL_CTX_FUNCTION (curl here is built with OpenSSL): has each
// new TLS context note the server's certificate into the PeerCertificate
// given as CURLOPT_SSL_CTX_DATA.
CURLcode NotePeerCertificate(CURL* easy, void* sslContext, void* peer);

}  // namespace larvesta
