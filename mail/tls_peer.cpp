/*
 * Notes the certificate a server presents in its TLS handshake into a PeerCertificate, installed
 * through curl's OpenSSL context. NotePeerCertificate puts VerifyNotingPeer on each new context as
 * its verify callback; the callback notes the subject and key fingerprint, then hands over to
 * OpenSSL's own chain check, so the verdict itself is unchanged.
 */
#include "mail/tls_peer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "mail/smtp_dialogue.h"

namespace larvesta {

namespace {

// The SHA-256 of the DER SubjectPublicKeyInfo in base64, after "sha256//":
// the form CURLOPT_PINNEDPUBLICKEY compares.
std::string KeyFingerprint(X509* certificate) {
    unsigned char* der = nullptr;
    // i2d allocates `der`; a length of zero or less means nothing was encoded, and the fingerprint
    // is then empty.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (length <= 0) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool hashed =
        EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
    // Freed before the hash result is checked, so both paths release it.
    OPENSSL_free(der);
    if (!hashed) return {};
    // Fits the base64 of the largest digest: (64 + 2) / 3 * 4 + 1 = 89 bytes; SHA-256's 32 bytes
    // take 44 characters plus the terminator.
    unsigned char base64[(EVP_MAX_MD_SIZE + 2) / 3 * 4 + 1];
    const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(digestLength));
    return "sha256//" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(written));
}

// The subject as RFC 2253 writes it, in UTF-8 rather than escaped bytes.
std::string SubjectText(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()), &BIO_free);
    if (!text || X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0,
                                    XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(text.get(), &data);
    return size > 0 ? ServerText(std::string_view(data, static_cast<std::size_t>(size))) : std::string();
}

// OpenSSL's verification of the server's chain, noting the server's own
// certificate first.
int VerifyNotingPeer(X509_STORE_CTX* store, void* argument) {
    auto& peer = *static_cast<PeerCertificate*>(argument);
    // The certificate under verification, the server's own, overwrites whatever an earlier
    // handshake noted.
    if (X509* certificate = X509_STORE_CTX_get0_cert(store)) {
        peer.seen = true;
        peer.subject = SubjectText(certificate);
        peer.key = KeyFingerprint(certificate);
    }
    // Its result is the verdict: 1 lets the handshake go on.
    return X509_verify_cert(store);
}

}  // namespace

CURLcode NotePeerCertificate(CURL*, void* sslContext, void* peer) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &VerifyNotingPeer, peer);
    return CURLE_OK;
}

}  // namespace larvesta
