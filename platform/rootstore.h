#pragma once
// Stores of trusted root certificates that a root import reaches: the machine's store,
// which every program of the machine reads; the user's own certificate database, which
// the Chromium family reads; and the certificate database of each Firefox profile of
// the user, since Firefox reads only its own. A store is described by the listing, then
// opened, given or relieved of encoded certificates, and closed. Failures come back as
// the system's error number (or a helper's exit status) for the caller's log line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Bit values, so that a caller can sum up in one number which stores failed.
enum class RootStoreKind : uint32_t {
    System = 1,          // the machine's store
    UserDatabase = 2,    // the user's certificate database
    BrowserProfile = 4,  // one Firefox profile's certificate database
};

struct RootStore {
    RootStoreKind kind;
    char location[1024];     // the CA folder of the system store, else the database folder
    char trustFolder[1024];  // system store: where the trust list (and its bundle) is rebuilt
    char confFile[1024];     // system store: the list of distributed roots the rebuild reads
    char certsFolder[1024];  // system store: the distributed roots themselves
    bool sandboxed;          // every path above lies inside the sandbox
    bool open;
};

// The stores of the calling user, the system store first, then the user's database,
// then the profiles found through the profile lists of the Firefox folders in the
// user's home (the classic one, the XDG one, and those of the snap and flatpak
// builds). Under a sandbox everything lies below it. The administrator's run outside a
// sandbox gets the system store only: its own databases are no desktop user's.
std::vector<RootStore> rootStoresOfUser();

// "system store", "user database" or "Firefox profile", for log lines.
const char* rootStoreKindName(RootStoreKind kind);

// Prepares the store for changes; false with *errorCode set when it cannot be changed
// (not writable, its tool missing).
bool rootStoreOpen(RootStore* store, int* errorCode);
// Adds one DER-encoded certificate, trusted for servers. An identical certificate
// already in the store stays as it is and counts as added; a database that does not
// exist yet is created. False with *errorCode set on failure.
bool rootStoreAdd(RootStore* store, const uint8_t* der, size_t length, int* errorCode);
// Takes the certificate out again; one that is not there counts as removed.
bool rootStoreRemove(RootStore* store, const uint8_t* der, size_t length, int* errorCode);
void rootStoreClose(RootStore* store);
// Whether the store trusts the certificate now; needs no opening, so a store that the
// caller cannot change can still be asked.
bool rootStoreHolds(const RootStore* store, const uint8_t* der, size_t length);

// The bundle of every trusted root of the system store, for clients that read one file.
std::string rootStoreBundlePath();
// The user's certificate database folder (without the "sql:" prefix).
std::string rootStoreNssDatabase();

// The user's record of the stores that took the roots, one location a line. A store
// that is in the record is not served again by the automatic import at log-in, so a
// root the user took out of it stays out; a new store (a new Firefox profile) is.
// Writing an empty record removes it.
bool readRootStoreRecord(std::vector<std::string>* locations);
bool writeRootStoreRecord(const std::vector<std::string>& locations);

// Portable helpers of the store, exposed for its tests.
// PEM text of a DER certificate: marker lines, 64-character base64 lines, "\n" endings.
std::string certificatePem(const uint8_t* der, size_t length);
// DER bytes of the first certificate in a PEM text; false when there is none.
bool certificateDer(const std::string& pem, std::string* der);
// DER bytes of every certificate in a PEM text (a bundle), in order.
std::vector<std::string> certificatesDer(const std::string& pem);
// A stable file name for the certificate in the CA folder; without its ".crt" it is
// the certificate's nickname in the databases.
std::string certificateFileName(const uint8_t* der, size_t length);
// The profile folders that a Firefox profile list names (profiles.ini and
// installs.ini share the format): "Path=" of the [Profile*] sections, relative to base
// unless "IsRelative=0", and "Default=" of the install sections, relative to base.
// Each folder once, in the order met.
std::vector<std::string> firefoxProfileFolders(const std::string& iniText, const std::string& base);

}  // namespace platform
