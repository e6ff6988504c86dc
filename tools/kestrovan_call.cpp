// kestrovan-call: sends one request to the service the way a page does and prints the
// reply with its values decoded.
//
//   kestrovan-call [options] key=value ...
//
// The pairs become a flat JSON object of text values, its base64 goes into the form
// field "Parameter" of a POST over TLS, and every value of the JSON reply is printed
// base64-decoded as key=value, one per line, in the order of the reply.
#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "KestrovanUtil/Text.h"
#include "platform/fs.h"

#ifndef KESTROVAN_DEFAULT_CA
#define KESTROVAN_DEFAULT_CA ""
#endif

namespace {

const char kUsage[] =
    "usage: kestrovan-call [options] key=value ...\n"
    "  --url URL       service address (default https://127.0.0.1:56452/)\n"
    "  --origin TEXT   Origin header (default https://example.com; empty: none)\n"
    "  --referer TEXT  Referer header (none by default)\n"
    "  --cacert FILE   root certificate to trust (default: this build's root when it is\n"
    "                  there, else the system's trusted roots, as once installed)\n"
    "  --insecure, -k  do not check the service's certificate\n"
    "  --tls1.2        offer TLS 1.2 only (default: TLS 1.3 only)\n"
    "  --raw           print the reply body as received, before the decoded values\n"
    "  --json          print the request JSON to standard error before sending it\n"
    "Example: kestrovan-call FunctionName=HCA_GetCardSN SessionId=C4SNA8XX_SID ReaderName=\n";

// The build's root while the build is there; an installed copy trusts what the
// system trusts, which holds the roots once the package is installed.
std::string defaultCa() {
    return platform::pathKind(KESTROVAN_DEFAULT_CA) == platform::PathKind::File ? KESTROVAN_DEFAULT_CA : "";
}

struct Options {
    std::string url = "https://127.0.0.1:56452/";
    std::string origin = "https://example.com";
    std::string referer;
    std::string cacert = defaultCa();
    bool insecure = false;
    bool tls12 = false;
    bool raw = false;
    bool showJson = false;
    std::vector<std::pair<std::string, std::string>> pairs;
};

// Overwrites a string's bytes before it goes: request texts can carry a PIN.
void wipe(std::string& text) {
    if (!text.empty()) secureZero(text.data(), text.size());
    text.clear();
}

// Escapes what the service's parser reads back: quote, line feed, carriage return and
// tab. Any other byte goes as it is.
void appendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
}

bool startsWithFolded(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// True when the caller already flags how the key's value is written.
bool hasCompanion(const Options& options, const std::string& key) {
    for (const auto& pair : options.pairs)
        if (pair.first.size() > key.size() + 10 && startsWithFolded(pair.first, key + "_Kestrovan")) return true;
    return false;
}

// The service keeps a JSON backslash escape as it is, so a value with a backslash
// travels with the slash flag, which the service turns back into backslashes.
std::string requestJson(const Options& options) {
    std::string json = "{";
    std::vector<std::string> flagged;
    bool first = true;
    for (const auto& [key, value] : options.pairs) {
        if (!first) json += ",";
        first = false;
        appendJsonString(json, key);
        json += ":";
        if (value.find('\\') != std::string::npos && !hasCompanion(options, key)) {
            std::string slashed;
            for (char c : value) slashed += c == '\\' ? std::string("==KestrovanSlash==") : std::string(1, c);
            appendJsonString(json, slashed);
            wipe(slashed);
            flagged.push_back(key);
        } else {
            appendJsonString(json, value);
        }
    }
    for (const auto& key : flagged) {
        json += ",";
        appendJsonString(json, key + "_KestrovanSlashFlag");
        json += ":\"true\"";
    }
    return json + "}";
}

// 1 with the options filled, 0 for --help, -1 on a usage error.
int parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& target) {
            if (i + 1 >= argc) return false;
            target = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") return 0;
        if (arg == "--url") {
            if (!value(options.url)) return -1;
        } else if (arg == "--origin") {
            if (!value(options.origin)) return -1;
        } else if (arg == "--referer") {
            if (!value(options.referer)) return -1;
        } else if (arg == "--cacert") {
            if (!value(options.cacert)) return -1;
        } else if (arg == "--insecure" || arg == "-k") {
            options.insecure = true;
        } else if (arg == "--tls1.2") {
            options.tls12 = true;
        } else if (arg == "--raw") {
            options.raw = true;
        } else if (arg == "--json") {
            options.showJson = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg.find('=') == std::string::npos) {
            std::fprintf(stderr, "kestrovan-call: unknown option %s\n", arg.c_str());
            return -1;
        } else {
            size_t eq = arg.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "kestrovan-call: not a key=value pair: %s\n", arg.c_str());
                return -1;
            }
            options.pairs.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
        }
    }
    if (options.pairs.empty()) {
        std::fprintf(stderr, "kestrovan-call: no key=value pair given\n");
        return -1;
    }
    return 1;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Reads a JSON string starting at the quote at pos; pos ends after the closing quote.
bool readJsonString(const std::string& text, size_t& pos, std::string& out) {
    if (pos >= text.size() || text[pos] != '"') return false;
    for (++pos; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c == '\\' && pos + 1 < text.size()) {
            char e = text[++pos];
            out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        } else {
            out += c;
        }
    }
    return false;
}

// The reply is a flat object of "key": "base64" pairs; false when it is not.
bool printReply(const std::string& body) {
    size_t pos = body.find('{');
    if (pos == std::string::npos) return false;
    ++pos;
    auto skipBlanks = [&] {
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\n' || body[pos] == '\r' || body[pos] == '\t'))
            ++pos;
    };
    for (;;) {
        skipBlanks();
        if (pos < body.size() && body[pos] == '}') return true;
        std::string key, value;
        if (!readJsonString(body, pos, key)) return false;
        skipBlanks();
        if (pos >= body.size() || body[pos] != ':') return false;
        ++pos;
        skipBlanks();
        if (!readJsonString(body, pos, value)) return false;
        size_t length = 0;
        char* decoded = base64Decode(value.c_str(), &length);
        if (decoded != nullptr) {
            std::printf("%s=", key.c_str());
            std::fwrite(decoded, 1, length, stdout);
            std::printf("\n");
            secureZero(decoded, length);
            std::free(decoded);
        } else {
            std::printf("%s=%s   (not base64)\n", key.c_str(), value.c_str());
        }
        wipe(value);
        skipBlanks();
        if (pos < body.size() && body[pos] == ',') ++pos;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int parsed = parseArguments(argc, argv, options);
    if (parsed <= 0) {
        std::fputs(kUsage, parsed == 0 ? stdout : stderr);
        return parsed == 0 ? 0 : 2;
    }
    std::string json = requestJson(options);
    for (auto& pair : options.pairs) wipe(pair.second);
    if (options.showJson) std::fprintf(stderr, "%s\n", json.c_str());

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        std::fprintf(stderr, "kestrovan-call: cannot start the HTTPS client\n");
        return 1;
    }
    char* encoded = base64Encode(json.c_str());
    wipe(json);
    char* escaped = encoded != nullptr ? curl_easy_escape(curl, encoded, 0) : nullptr;
    std::string form = std::string("Parameter=") + (escaped != nullptr ? escaped : "");
    if (escaped != nullptr) {
        secureZero(escaped, std::strlen(escaped));
        curl_free(escaped);
    }
    freeSecret(encoded);

    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    if (!options.origin.empty()) headers = curl_slist_append(headers, ("Origin: " + options.origin).c_str());
    if (!options.referer.empty()) headers = curl_slist_append(headers, ("Referer: " + options.referer).c_str());
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, options.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                     options.tls12 ? (long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_2})
                                   : (long{CURL_SSLVERSION_TLSv1_3} | long{CURL_SSLVERSION_MAX_TLSv1_3}));
    if (options.insecure) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!options.cacert.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.cacert.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    wipe(form);

    int exitCode = 0;
    if (code == CURLE_GOT_NOTHING) {
        std::fprintf(stderr, "kestrovan-call: the service closed the connection without an answer (request refused)\n");
        exitCode = 1;
    } else if (code != CURLE_OK) {
        std::fprintf(stderr, "kestrovan-call: %s\n", curl_easy_strerror(code));
        exitCode = 1;
    } else {
        if (options.raw) std::printf("%s\n", body.c_str());
        if (status != 200) {
            std::fprintf(stderr, "kestrovan-call: HTTP status %ld\n", status);
            exitCode = 1;
        } else if (!printReply(body)) {
            std::fprintf(stderr, "kestrovan-call: the reply is not a flat JSON object\n");
            exitCode = 1;
        }
    }
    wipe(body);
    return exitCode;
}
