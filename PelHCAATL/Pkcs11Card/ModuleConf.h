#pragma once
// Which PKCS#11 module the card component loads, and whether it may: the one named by
// "module=<path>" in <CommonAppData>/PelHCAATL/pkcs11.conf, else the proxy module of
// p11-kit, which reaches every module the system has registered.
#include <string>

#include "platform/fs.h"

namespace p11card {

// The module path of the conf file's first "module=" line; false when there is none.
// Blank lines and lines starting with "#" are skipped, blanks around the path trimmed.
bool parseModuleLine(const std::string& conf, std::string* module);

// True when the real path lies in one of the system's library folders, which only the
// administrator can change.
bool inSystemLibraryFolder(const std::string& realPath);

// Why a module may not be loaded, null when it may. realPath is the module with its
// links resolved, kind what it names, changers who can change it or a folder above it
// (platform::whoCanChange). A module outside the system's library folders is loaded
// only when the administrator named it (the conf file is root's); whatever is loaded,
// no one but root or the user may be able to change it, and a system library only root.
const char* moduleRefusal(const std::string& realPath, platform::PathKind kind, platform::FileOwner changers,
                          bool confIsRoots);

// The module to load, with its links resolved, checked as above; the conf file is read
// only when it is trusted as every configuration file is (platform::readTrustedFile),
// and not through a link. False with the reason in *why otherwise.
bool chooseModule(std::string* path, std::string* why);

// Where the conf file lives.
std::string confPath();

}  // namespace p11card
