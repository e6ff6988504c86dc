// Whatever a client sends after the TLS handshake reaches the request gate: the input
// is written as the request bytes (request line, headers, body) on a fresh TLS
// connection to a live daemon on a loopback port of its own, with the gate's handlers
// and the session layer behind it. The connection is then closed from our side and
// whatever the daemon answers is read and dropped.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Kestrovan/Gate.h"
#include "support/session_fixture.h"

namespace {

MHD_Daemon* gateDaemon = nullptr;
uint16_t port = 0;
gnutls_certificate_credentials_t clientCredentials = nullptr;

void fail(const char* what) {
    std::fprintf(stderr, "fuzz gate: %s\n", what);
    std::abort();
}

// PEM text of an exported credential; the datum is GnuTLS's to free.
std::string takePem(int rc, gnutls_datum_t* out) {
    if (rc != 0) fail("cannot export a credential");
    std::string pem(reinterpret_cast<const char*>(out->data), out->size);
    gnutls_free(out->data);
    return pem;
}

// A throw-away ECDSA key and a self-signed certificate for localhost.
void makeCredentials(std::string* certificate, std::string* key) {
    gnutls_x509_privkey_t privateKey;
    gnutls_x509_crt_t crt;
    if (gnutls_x509_privkey_init(&privateKey) != 0 ||
        gnutls_x509_privkey_generate(privateKey, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
                                     0) != 0)
        fail("cannot make a key");
    if (gnutls_x509_crt_init(&crt) != 0) fail("cannot make a certificate");
    unsigned char serial[] = {1};
    time_t now = std::time(nullptr);
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 86400);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
    gnutls_x509_crt_set_key(crt, privateKey);
    if (gnutls_x509_crt_sign2(crt, crt, privateKey, GNUTLS_DIG_SHA256, 0) != 0) fail("cannot sign the certificate");
    gnutls_datum_t out{};
    *certificate = takePem(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), &out);
    *key = takePem(gnutls_x509_privkey_export2(privateKey, GNUTLS_X509_FMT_PEM, &out), &out);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(privateKey);
}

// The daemon as the service starts it, on 127.0.0.1 and a port the system picks.
void startDaemon() {
    prepareFuzzSessions();
    static std::string certificate, key;
    makeCredentials(&certificate, &key);
    // The policy looks the client up by the listening port, so the socket is bound first.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        fail("no listening socket");
    port = ntohs(address.sin_port);
    gateDaemon = MHD_start_daemon(MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD, 0, AcceptPolicy,
                              acceptPolicyClosure(port), AccessHandler, nullptr, MHD_OPTION_LISTEN_SOCKET, listener,
                              MHD_OPTION_HTTPS_MEM_CERT, certificate.c_str(), MHD_OPTION_HTTPS_MEM_KEY, key.c_str(),
                              MHD_OPTION_HTTPS_PRIORITIES, "NORMAL:!VERS-TLS-ALL:!SHA1:+VERS-TLS1.2:+VERS-TLS1.3",
                              MHD_OPTION_NOTIFY_COMPLETED, RequestCompleted, nullptr, MHD_OPTION_END);
    if (gateDaemon == nullptr) fail("the daemon did not start");
    if (gnutls_certificate_allocate_credentials(&clientCredentials) != 0) fail("no client credentials");
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
}

// One TLS connection carrying the bytes; the daemon's answer is read until it closes.
void sendOnce(const uint8_t* data, size_t size) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("no socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // Small writes go at once: waiting for delayed acknowledgements would cost 40 ms an input.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail("cannot connect");

    gnutls_session_t session;
    gnutls_init(&session, GNUTLS_CLIENT);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, clientCredentials);
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, 5000);
    int rc;
    do {
        rc = gnutls_handshake(session);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) fail("handshake failed");

    size_t at = 0;
    while (at < size) {
        ssize_t n = gnutls_record_send(session, data + at, size - at);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) break;  // the daemon closed the connection: it refused the request
        at += static_cast<size_t>(n);
    }
    gnutls_bye(session, GNUTLS_SHUT_WR);
    // Whatever comes back, until the daemon closes or goes quiet.
    char buffer[16384];
    for (int reads = 0; reads < 1024; ++reads) {
        if (gnutls_record_check_pending(session) == 0 && !waitReadable(fd, 2000)) break;
        ssize_t n = gnutls_record_recv(session, buffer, sizeof buffer);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) break;
    }
    gnutls_deinit(session);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gateDaemon == nullptr) startDaemon();
    sendOnce(data, size);
    return 0;
}
