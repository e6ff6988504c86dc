// Writing the JSON map as answer text: every value in base64, so nothing needs escaping.
#include <cstdlib>
#include <cstring>

#include "Json.h"
#include "JsonInternal.h"
#include "Log.h"
#include "Text.h"

char* KestrovanJsonMapToText(const KestrovanJsonMap* map) {
    if (!map) {
        REPORT_NULL("inputKestrovanJson");
        return nullptr;
    }
    // Sized first and written once: the values go into the answer as base64 directly,
    // with no copy of their own (they carry decrypted and stored values).
    int count = jsonmap::usedSlots(map->count);
    size_t total = 2;  // the braces
    for (int i = 0; i < count; ++i) {
        const KestrovanJsonEntry& entry = map->entries[i];
        if (!entry.value) continue;
        // ", " "\"" key "\": \"" base64 "\""
        total += 2 + 1 + std::strlen(entry.key ? entry.key : "") + 4 + base64Length(std::strlen(entry.value)) + 1;
    }
    char* text = static_cast<char*>(allocZero(total + 1));
    if (!text) {
        REPORT_ALLOC();
        return nullptr;
    }
    char* end = text;
    auto append = [&end](const char* piece) {
        size_t length = std::strlen(piece);
        std::memcpy(end, piece, length);
        end += length;
    };
    bool first = true;
    for (int i = 0; i < count; ++i) {
        const KestrovanJsonEntry& entry = map->entries[i];
        if (!entry.value) continue;
        append(first ? "{" : ", ");
        first = false;
        append("\"");
        append(entry.key ? entry.key : "");
        append("\": \"");
        end += base64EncodeTo(reinterpret_cast<const uint8_t*>(entry.value), std::strlen(entry.value), end);
        append("\"");
    }
    append(first ? "{}" : "}");
    return text;
}
