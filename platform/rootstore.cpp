// The portable part of the root store: PEM text and file names of certificates, the
// Firefox profile lists and the user's record of served stores.
#include "platform/rootstore.h"

#include <cstdio>

#include "platform/folders.h"
#include "platform/fs.h"

namespace platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char* kEnd = "-----END CERTIFICATE-----";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string certificatePem(const uint8_t* der, size_t length) {
    std::string body;
    for (size_t i = 0; der && i < length; i += 3) {
        uint32_t chunk = static_cast<uint32_t>(der[i]) << 16;
        if (i + 1 < length) chunk |= static_cast<uint32_t>(der[i + 1]) << 8;
        if (i + 2 < length) chunk |= der[i + 2];
        body += kAlphabet[(chunk >> 18) & 63];
        body += kAlphabet[(chunk >> 12) & 63];
        body += i + 1 < length ? kAlphabet[(chunk >> 6) & 63] : '=';
        body += i + 2 < length ? kAlphabet[chunk & 63] : '=';
    }
    std::string pem = std::string(kBegin) + "\n";
    for (size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
    pem += std::string(kEnd) + "\n";
    return pem;
}

bool certificateDer(const std::string& pem, std::string* der) {
    if (!der) return false;
    size_t begin = pem.find(kBegin);
    if (begin == std::string::npos) return false;
    begin += std::char_traits<char>::length(kBegin);
    size_t end = pem.find(kEnd, begin);
    if (end == std::string::npos) return false;
    der->clear();
    uint32_t bits = 0;
    int count = 0;
    bool padded = false;
    for (size_t i = begin; i < end; ++i) {
        char c = pem[i];
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            padded = true;
            continue;
        }
        int value = base64Value(c);
        if (value < 0 || padded) return false;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            der->push_back(static_cast<char>((bits >> 16) & 0xFF));
            der->push_back(static_cast<char>((bits >> 8) & 0xFF));
            der->push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    if (count == 1) return false;
    if (count == 2) der->push_back(static_cast<char>((bits >> 4) & 0xFF));
    if (count == 3) {
        der->push_back(static_cast<char>((bits >> 10) & 0xFF));
        der->push_back(static_cast<char>((bits >> 2) & 0xFF));
    }
    return !der->empty();
}

std::string certificateFileName(const uint8_t* der, size_t length) {
    // FNV-1a over the encoding: equal certificates share one file, others never collide
    // in practice within one small folder of roots.
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; der && i < length; ++i) {
        hash ^= der[i];
        hash *= 1099511628211ull;
    }
    char name[64];
    std::snprintf(name, sizeof name, "kestrovan-root-%016llx.crt", static_cast<unsigned long long>(hash));
    return name;
}

std::vector<std::string> certificatesDer(const std::string& pem) {
    static const std::string kEndMarker = kEnd;
    std::vector<std::string> found;
    size_t at = 0;
    while ((at = pem.find(kBegin, at)) != std::string::npos) {
        size_t stop = pem.find(kEndMarker, at);
        if (stop == std::string::npos) break;
        std::string der;
        if (certificateDer(pem.substr(at, stop + kEndMarker.size() - at), &der)) found.push_back(der);
        at = stop + kEndMarker.size();
    }
    return found;
}

std::vector<std::string> firefoxProfileFolders(const std::string& iniText, const std::string& base) {
    std::vector<std::string> folders;
    auto addFolder = [&](const std::string& folder) {
        if (folder.empty()) return;
        for (const auto& known : folders) {
            if (known == folder) return;
        }
        folders.push_back(folder);
    };
    std::string section, path;
    bool relative = true;
    auto endSection = [&] {
        if (section.rfind("Profile", 0) == 0 && !path.empty()) addFolder(relative ? base + "/" + path : path);
        path.clear();
        relative = true;
    };
    size_t start = 0;
    while (start <= iniText.size()) {
        size_t end = iniText.find('\n', start);
        if (end == std::string::npos) end = iniText.size();
        std::string line = iniText.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            endSection();
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (section.rfind("Profile", 0) == 0) {
            if (key == "Path") path = value;
            if (key == "IsRelative") relative = value != "0";
        } else if (key == "Default" && section != "General" && section.rfind("BackgroundTasks", 0) != 0) {
            // An install's default profile: always relative to the profile folder.
            addFolder(base + "/" + value);
        }
    }
    endSection();
    return folders;
}

namespace {

// The record lives in the copy folder, with the user's own state (the machine's only
// for root, whose runs serve the system store alone and keep no record).
std::string rootStoreRecordPath() {
    std::string state = knownFolder(KnownFolder::CommonAppData);
    if (state.empty()) return {};
    return state + "/TarvikKestrovan/RootStores";
}

}  // namespace

bool readRootStoreRecord(std::vector<std::string>* locations) {
    if (!locations) return false;
    locations->clear();
    std::string path = rootStoreRecordPath();
    std::string text;
    if (path.empty() || !readWholeFile(path.c_str(), &text)) return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) locations->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

bool writeRootStoreRecord(const std::vector<std::string>& locations) {
    std::string path = rootStoreRecordPath();
    if (path.empty()) return false;
    std::string folder = path.substr(0, path.find_last_of('/'));
    if (locations.empty()) return pathKind(path.c_str()) == PathKind::Missing || removeFile(path.c_str());
    if (!makeFolders(folder.c_str())) return false;
    std::string text;
    for (const auto& location : locations) text += location + "\n";
    return replaceFileContent(path.c_str(), text.data(), text.size());
}

}  // namespace platform
