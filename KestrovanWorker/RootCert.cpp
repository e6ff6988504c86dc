// Root certificate import: the build's two roots, so that browsers trust the service,
// go into every store the user's browsers read (the system store, the user's own
// database, each Firefox profile); and out of them again at uninstall. One store that
// cannot be changed does not keep the roots from the others; the log has a line per
// store, and the exit code sums up the kinds of the stores that failed.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "KestrovanUtil/Log.h"
#include "RootCerts.h"
#include "Worker.h"
#include "platform/rootstore.h"

namespace {

struct RootCertificate {
    const char* label;  // "ECC" or "RSA", as the log names them
    std::string der;
    bool parsed;
    bool failed;  // some store did not take (or give up) this root
};

std::vector<RootCertificate> buildRoots() {
    std::vector<RootCertificate> roots{{"ECC", {}, false, false}, {"RSA", {}, false, false}};
    const char* pems[] = {kRootCertEcc, kRootCertRsa};
    for (size_t i = 0; i < roots.size(); ++i) {
        roots[i].parsed = platform::certificateDer(pems[i], &roots[i].der);
        if (!roots[i].parsed) {
            logErrorNumber("Parse root CA failed: ", EINVAL);
            roots[i].failed = true;
        }
    }
    return roots;
}

const uint8_t* bytesOf(const RootCertificate& root) { return reinterpret_cast<const uint8_t*>(root.der.data()); }

std::string describe(const platform::RootStore& store) {
    return std::string(platform::rootStoreKindName(store.kind)) + " " + store.location;
}

bool holdsAll(const platform::RootStore& store, const std::vector<RootCertificate>& roots) {
    for (const auto& root : roots) {
        if (!root.parsed || !platform::rootStoreHolds(&store, bytesOf(root), root.der.size())) return false;
    }
    return true;
}

bool isUserStore(const platform::RootStore& store) { return store.kind != platform::RootStoreKind::System; }

// The open failure, per root as the system store's import has always logged it.
void logOpenFailure(const platform::RootStore& store, int code, size_t roots) {
    const char* line = store.kind == platform::RootStoreKind::System ? "The CA system store did not open: "
                                                                     : "The CA store did not open: ";
    for (size_t i = 0; i < roots; ++i) logErrorNumber(line, code);
}

// Adds (or removes) every root in one store; true when the store ends as asked.
bool serveStore(platform::RootStore* store, std::vector<RootCertificate>* roots, bool adding) {
    int code = 0;
    if (!platform::rootStoreOpen(store, &code)) {
        // A store this user cannot change is fine as long as it already is as asked:
        // the system store that the package filled, seen by a desktop user.
        bool holds = holdsAll(*store, *roots);
        if (adding && holds) {
            logNormal("Root CA store already holds the roots: ", describe(*store).c_str());
            return true;
        }
        bool holdsAny = false;
        for (const auto& root : *roots)
            holdsAny = holdsAny || (root.parsed && platform::rootStoreHolds(store, bytesOf(root), root.der.size()));
        if (!adding && !holdsAny) return true;
        logOpenFailure(*store, code, roots->size());
        for (auto& root : *roots) root.failed = true;
        logError(adding ? "Root CA store did not take the roots: " : "Root CA store did not give up the roots: ",
                 describe(*store).c_str());
        return false;
    }
    bool ok = true;
    for (auto& root : *roots) {
        if (!root.parsed) {
            ok = false;
            continue;
        }
        bool done = adding ? platform::rootStoreAdd(store, bytesOf(root), root.der.size(), &code)
                           : platform::rootStoreRemove(store, bytesOf(root), root.der.size(), &code);
        if (!done) {
            logErrorNumber(adding ? "Import root CA failed: " : "Remove root CA failed: ", code);
            root.failed = true;
            ok = false;
        }
    }
    platform::rootStoreClose(store);
    if (adding) {
        if (ok) logNormal("Root CA store took the roots: ", describe(*store).c_str());
        else logError("Root CA store did not take the roots: ", describe(*store).c_str());
    } else {
        if (ok) logNormal("Root CA store gave up the roots: ", describe(*store).c_str());
        else logError("Root CA store did not give up the roots: ", describe(*store).c_str());
    }
    return ok;
}

}  // namespace

int32_t importRootCertificates() {
    std::vector<RootCertificate> roots = buildRoots();
    std::vector<platform::RootStore> stores = platform::rootStoresOfUser();
    uint32_t failedKinds = 0;
    std::vector<std::string> served;
    platform::readRootStoreRecord(&served);
    for (auto& store : stores) {
        if (!serveStore(&store, &roots, true)) {
            failedKinds |= static_cast<uint32_t>(store.kind);
            continue;
        }
        if (!isUserStore(store)) continue;
        bool known = false;
        for (const auto& location : served) known = known || location == store.location;
        if (!known) served.emplace_back(store.location);
    }
    for (const auto& root : roots) {
        if (root.failed) logError("Import root CA failed ", root.label);
    }
    bool anyUserStore = false;
    for (const auto& store : stores) anyUserStore = anyUserStore || isUserStore(store);
    if (anyUserStore && !platform::writeRootStoreRecord(served)) logWarning("Root CA store record: ", "Fail");
    return static_cast<int32_t>(failedKinds);
}

int32_t removeRootCertificates() {
    std::vector<RootCertificate> roots = buildRoots();
    std::vector<platform::RootStore> stores = platform::rootStoresOfUser();
    uint32_t failedKinds = 0;
    bool anyUserStore = false;
    for (auto& store : stores) {
        anyUserStore = anyUserStore || isUserStore(store);
        if (!serveStore(&store, &roots, false)) failedKinds |= static_cast<uint32_t>(store.kind);
    }
    for (const auto& root : roots) {
        if (root.failed) logError("Remove root CA failed ", root.label);
    }
    // The user's record goes with the roots, so a new installation serves the stores again.
    if (anyUserStore && !platform::writeRootStoreRecord({})) logWarning("Root CA store record: ", "Fail");
    return static_cast<int32_t>(failedKinds);
}

void importRootCACertCommand(WorkerRun* run) { run->exitCode = importRootCertificates(); }

void removeRootCACertCommand(WorkerRun* run) { run->exitCode = removeRootCertificates(); }
