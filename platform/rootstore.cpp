// The portable part of the root store: PEM text and file names of certificates.
#include "platform/rootstore.h"

#include <cstdio>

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

}  // namespace platform
