#include "platform/com/com.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/dynlib.h"
#include "platform/folders.h"
#include "platform/fs.h"

namespace {

thread_local int apartmentDepth = 0;

// Servers loaded so far in this process. Kept loaded while they have live objects;
// a library is loaded once and shared by every thread.
struct LoadedServer {
    std::string path;
    platform::DynamicLibrary library;
};
std::mutex serversLock;
std::vector<LoadedServer> servers;

void* serverSymbol(const std::string& path, const char* name, HRESULT* hr) {
    std::lock_guard<std::mutex> guard(serversLock);
    for (auto& server : servers) {
        if (server.path == path) {
            void* address = platform::librarySymbol(&server.library, name);
            *hr = address != nullptr ? S_OK : CO_E_ERRORINDLL;
            return address;
        }
    }
    LoadedServer server{path, {nullptr}};
    if (!platform::libraryOpen(&server.library, path.c_str())) {
        *hr = CO_E_DLLNOTFOUND;
        return nullptr;
    }
    void* address = platform::librarySymbol(&server.library, name);
    servers.push_back(server);
    *hr = address != nullptr ? S_OK : CO_E_ERRORINDLL;
    return address;
}

void freeUnusedServers() {
    std::lock_guard<std::mutex> guard(serversLock);
    for (size_t i = 0; i < servers.size();) {
        auto canUnload = reinterpret_cast<DllCanUnloadNowFunction>(
            platform::librarySymbol(&servers[i].library, "DllCanUnloadNow"));
        if (canUnload != nullptr && canUnload() == S_OK) {
            platform::libraryClose(&servers[i].library);
            servers.erase(servers.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    if (line.size() > 4096) line.resize(4096);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

// The library path of a registered class, empty when not registered: the user's own
// registration first, as HKEY_CURRENT_USER goes before HKEY_LOCAL_MACHINE, then the
// installation's in the machine's configuration folder. Either decides which library
// the service loads, so each counts only when nobody but its owner (the user, or root)
// can change it; a registration that cannot be trusted is passed over as if missing.
std::string registeredPath(REFCLSID clsid) {
    std::string text;
    std::string file = comRegistryPath(clsid);
    if (!file.empty() && platform::readTrustedFile(file.c_str(), &text)) return firstLine(text);
    std::string machine = comMachineRegistryPath(clsid);
    if (machine.empty() || !platform::readTrustedFile(machine.c_str(), &text)) return {};
    return firstLine(text);
}

}  // namespace

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(void*, DWORD) {
    ++apartmentDepth;
    return apartmentDepth == 1 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (apartmentDepth == 0) return;
    if (--apartmentDepth == 0) freeUnusedServers();
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (apartmentDepth == 0) return CO_E_NOTINITIALIZED;
    if ((context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) return REGDB_E_CLASSNOTREG;
    std::string path = registeredPath(clsid);
    if (path.empty()) return REGDB_E_CLASSNOTREG;
    HRESULT hr = S_OK;
    auto getClassObject = reinterpret_cast<DllGetClassObjectFunction>(serverSymbol(path, "DllGetClassObject", &hr));
    if (getClassObject == nullptr) return hr;
    IClassFactory* factory = nullptr;
    hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (factory == nullptr) return E_UNEXPECTED;
    hr = factory->CreateInstance(outer, riid, object);
    factory->Release();
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

HRESULT OleRun(IUnknown* object) { return object == nullptr ? E_INVALIDARG : S_OK; }

namespace {

// "<known folder><below>/Registry/CLSID/{guid}"; empty when the folder cannot be had.
std::string registryFile(platform::KnownFolder folder, const char* below, REFCLSID clsid) {
    std::string base = platform::knownFolder(folder);
    if (base.empty()) return {};
    char name[39];
    formatGuid(clsid, name);
    return base + below + "/Registry/CLSID/" + name;
}

}  // namespace

std::string comRegistryPath(REFCLSID clsid) { return registryFile(platform::KnownFolder::CommonAppData, "", clsid); }

std::string comMachineRegistryPath(REFCLSID clsid) { return registryFile(platform::KnownFolder::Windows, "/tarvik", clsid); }

HRESULT comRegisterClass(REFCLSID clsid, const char* libraryPath) {
    if (libraryPath == nullptr || libraryPath[0] == 0) return E_INVALIDARG;
    std::string file = comRegistryPath(clsid);
    if (file.empty()) return SELFREG_E_CLASS;
    // The user's registration: a private file in folders of the user's own, replaced whole.
    std::string folder = file.substr(0, file.rfind('/'));
    std::string line = std::string(libraryPath) + "\n";
    if (!platform::makeFolders(folder.c_str()) ||
        !platform::replaceFileContent(file.c_str(), line.data(), line.size()))
        return SELFREG_E_CLASS;
    return S_OK;
}

HRESULT comUnregisterClass(REFCLSID clsid) {
    std::string file = comRegistryPath(clsid);
    if (file.empty()) return SELFREG_E_CLASS;
    std::error_code error;
    std::filesystem::remove(file, error);
    return error ? SELFREG_E_CLASS : S_OK;
}
