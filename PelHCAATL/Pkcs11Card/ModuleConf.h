#pragma once
// Which PKCS#11 module the card component loads, and whether it may: the one named by
// "module=<path>" in <CommonAppData>/PelHCAATL/pkcs11.conf, else the proxy module of
// p11-kit, which reaches every module the system has registered.
#include <string>
#include <vector>

#include "platform/filetrust.h"

namespace p11card {

// The module path of the conf file's first "module=" line; false when there is none.
// Blank lines and lines starting with "#" are skipped, blanks around the path trimmed.
bool parseModuleLine(const std::string& conf, std::string* module);

// True when the real path lies in one of the system's library folders, which only the
// administrator can change.
bool inSystemLibraryFolder(const std::string& realPath);

// Why a module may not be loaded, null when it may. realPath is the module with its
// links resolved; chain holds the facts of that file followed by each folder above it,
// up to "/". A module outside the system's library folders is loaded only when the
// administrator named it (the conf file is root's); whatever is loaded, no one but
// root or the user may be able to change it or a folder above it.
const char* moduleRefusal(const std::string& realPath, const std::vector<platform::FileFacts>& chain,
                          bool confIsRoots);

// The module to load, with its links resolved, checked as above; the conf file is
// read only when it is a regular file, no link, owned by the user or root and
// writable by no one else. False with the reason in *why otherwise.
bool chooseModule(std::string* path, std::string* why);

// Where the conf file lives.
std::string confPath();

}  // namespace p11card
