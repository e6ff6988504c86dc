// The session dispatcher takes whatever map the gate parsed from a page: any keys, any
// values, any function name, session ids that match, contain or miss live sessions.
// Sessions persist from one input to the next, as they do in the service.
// Input: the origin on the first line ("-" alone: no origin), then one "key=value" per
// line (a line without "=" is a key with an empty value).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KestrovanSession/Session.h"
#include "KestrovanUtil/Json.h"
#include "KestrovanUtil/Text.h"
#include "support/session_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    prepareFuzzSessions();
    std::string input(reinterpret_cast<const char*>(data), size);
    // Texts end at their first NUL byte in the service; keep them whole here.
    for (char& c : input)
        if (c == '\0') c = ' ';

    size_t end = input.find('\n');
    std::string origin = input.substr(0, end);
    KestrovanJsonMap* request = NewKestrovanJsonMap();
    if (request == nullptr) return 0;
    while (end != std::string::npos) {
        size_t start = end + 1;
        end = input.find('\n', start);
        std::string line = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t equals = line.find('=');
        std::string key = line.substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 1);
        SetKestrovanJsonValue(request, key.c_str(), value.c_str());
    }

    KestrovanJsonMap* reply =
        dispatchSessionRequest(request, origin == "-" ? nullptr : origin.c_str(), fuzzProcessId());
    if (reply != nullptr) {
        // What the response composition does with it.
        char* text = KestrovanJsonMapToText(reply);
        FreeKestrovanJsonMap(reply);
        if (text != nullptr) {
            secureZero(text, std::strlen(text));
            std::free(text);
        }
    }
    FreeKestrovanJsonMap(request);
    return 0;
}
