// A url-encoded form body read for "Parameter": cut into pieces at the points the input's
// first byte picks, it gives the same text as in one piece, and no piece writes past the
// room the reader asks for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kestrovan/FormField.h"

namespace {

std::string readAll(const char* body, size_t size, size_t step) {
    FormFieldReader reader = formFieldReader("Parameter");
    std::string text;
    std::vector<char> out;
    for (size_t at = 0; at < size;) {
        size_t piece = std::min(step, size - at);
        // The room asked for and not a byte more, so that the sanitizer sees any overrun.
        out.assign(piece + kFormPieceSlack, '\0');
        FormPiece got = readFormPiece(&reader, body + at, piece, out.data());
        if (got.written > piece + kFormPieceSlack) std::abort();
        if (got.dropped != 0) {
            if (got.written != 0 || got.dropped > text.size()) std::abort();
            text.resize(text.size() - got.dropped);
        }
        text.append(out.data(), got.written);
        at += piece;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t step = data[0] % 16 + 1;
    const char* body = reinterpret_cast<const char*>(data + 1);
    std::string whole = readAll(body, size - 1, size);
    // Decoding never makes a value longer.
    if (whole.size() > size - 1) std::abort();
    if (readAll(body, size - 1, step) != whole) std::abort();
    return 0;
}
