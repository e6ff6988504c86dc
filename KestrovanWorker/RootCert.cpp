// Root certificate import: the build's two roots, so that browsers trust the service,
// added to the machine's trusted root store through the platform layer.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KestrovanUtil/Log.h"
#include "RootCerts.h"
#include "Worker.h"
#include "platform/rootstore.h"

bool importRootCertificate(const char* pem) {
    if (!pem) {
        REPORT_NULL("inputCert");
        return false;
    }
    std::string decoded;
    if (!platform::certificateDer(pem, &decoded)) {
        logErrorNumber("Parse root CA failed: ", EINVAL);
        return false;
    }
    auto* der = static_cast<uint8_t*>(std::malloc(decoded.size()));
    if (!der) {
        REPORT_ALLOC();
        return false;
    }
    std::memcpy(der, decoded.data(), decoded.size());

    platform::RootStore store;
    int code = 0;
    if (!platform::rootStoreOpen(&store, &code)) {
        logErrorNumber("The CA system store did not open: ", code);
        std::free(der);
        return false;
    }
    bool added = platform::rootStoreAdd(&store, der, decoded.size(), &code);
    if (!added) logErrorNumber("Import root CA failed: ", code);
    platform::rootStoreClose(&store);
    std::free(der);
    return added;
}

void importRootCACertCommand() {
    if (!importRootCertificate(kRootCertEcc)) logError("Import root CA failed ", "ECC");
    if (!importRootCertificate(kRootCertRsa)) logError("Import root CA failed ", "RSA");
}
