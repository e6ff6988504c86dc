// Reading one field of a url-encoded form body.
#include "FormField.h"

#include <cstring>

namespace {

enum : uint8_t { kName, kValue, kOtherValue, kEnded };

constexpr uint32_t kMismatch = UINT32_MAX;

struct ByteTable {
    bool plain[256];
};

constexpr ByteTable plainBytes(const char* special, size_t count) {
    ByteTable table{};
    for (int c = 0; c < 256; ++c) table.plain[c] = true;
    for (size_t i = 0; i < count; ++i) table.plain[static_cast<unsigned char>(special[i])] = false;
    return table;
}

// The bytes that stand for themselves within a value of the field (the zero byte ending
// the literal is one of the special ones), and those that another value passes over.
constexpr ByteTable kPlainInValue = plainBytes("%+&=\r\n", 7);
constexpr ByteTable kPlainInOther = plainBytes("&=\r\n", 4);

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void startField(FormFieldReader* reader) {
    reader->state = kName;
    reader->matched = 0;
    reader->nameStarted = false;
    reader->cut = false;
    reader->escape = 0;
    reader->valueWritten = 0;
}

// One decoded byte of the name being read.
void nameByte(FormFieldReader* reader, char byte) {
    if (reader->cut) return;
    if (byte == '\0') {
        reader->cut = true;
        return;
    }
    if (reader->matched == kMismatch) return;
    if (reader->matched < reader->nameLength && reader->name[reader->matched] == byte)
        ++reader->matched;
    else
        reader->matched = kMismatch;
}

// One byte of a value of the field (no separator); returns the new count of bytes written.
// After "%" the next byte is held, so that an escape cut short by the end of the value can
// be dropped; a "%" that two hex digits do not follow stands as it is, and the bytes after
// it are read anew.
size_t valueByte(FormFieldReader* reader, char c, char* out, size_t written) {
    if (reader->escape == 0) {
        if (c == '%')
            reader->escape = 1;
        else
            out[written++] = c == '+' ? ' ' : c;
        return written;
    }
    if (reader->escape == 1) {
        reader->escapeDigit = c;
        reader->escape = 2;
        return written;
    }
    reader->escape = 0;
    int high = hexValue(reader->escapeDigit);
    int low = hexValue(c);
    if (high >= 0 && low >= 0) {
        out[written++] = static_cast<char>(high * 16 + low);
        return written;
    }
    out[written++] = '%';
    written = valueByte(reader, reader->escapeDigit, out, written);
    return valueByte(reader, c, out, written);
}

}  // namespace

FormFieldReader formFieldReader(const char* name) {
    FormFieldReader reader{};
    reader.name = name;
    reader.nameLength = static_cast<uint32_t>(std::strlen(name));
    startField(&reader);
    return reader;
}

FormPiece readFormPiece(FormFieldReader* reader, const char* piece, size_t size, char* out) {
    size_t written = 0;
    // Where the value being read starts in out: 0 when it began in an earlier piece.
    size_t valueStart = 0;
    for (size_t i = 0; i < size && reader->state != kEnded; ++i) {
        // Runs of bytes that mean nothing special go in one step: copied in a value of the
        // field, passed over in any other value.
        if (reader->state != kName && reader->escape == 0) {
            const bool* plain = reader->state == kValue && !reader->cut ? kPlainInValue.plain : kPlainInOther.plain;
            size_t run = i;
            while (run < size && plain[static_cast<unsigned char>(piece[run])]) ++run;
            if (reader->state == kValue && !reader->cut) {
                std::memcpy(out + written, piece + i, run - i);
                written += run - i;
            }
            i = run;
            if (i == size) break;
        }
        char c = piece[i];
        if (c == '\r' || c == '\n') {
            // The end of the form; an escape it cuts off is dropped, as at the end of the body.
            reader->state = kEnded;
            break;
        }
        if (c == '=' && (reader->state != kName || !reader->nameStarted)) {
            // A malformed body: the value being read goes, and nothing after it counts.
            FormPiece result{0, 0};
            if (reader->state == kValue) {
                if (valueStart == 0) result.dropped = reader->valueWritten;
                written = valueStart;
            }
            result.written = written;
            reader->state = kEnded;
            reader->valueWritten = 0;
            return result;
        }
        switch (reader->state) {
            case kName:
                if (c == '&') {
                    startField(reader);
                } else if (c == '=') {
                    if (reader->escape >= 1) nameByte(reader, '%');
                    if (reader->escape == 2) nameByte(reader, reader->escapeDigit);
                    bool match = reader->matched == reader->nameLength;
                    reader->state = match ? kValue : kOtherValue;
                    reader->cut = false;
                    reader->escape = 0;
                    reader->valueWritten = 0;
                    valueStart = written;
                } else {
                    reader->nameStarted = true;
                    if (c == '\0') {
                        reader->cut = true;
                    } else if (reader->escape == 0) {
                        if (c == '%')
                            reader->escape = 1;
                        else
                            nameByte(reader, c == '+' ? ' ' : c);
                    } else {
                        int digit = hexValue(c);
                        if (digit >= 0 && reader->escape == 1) {
                            reader->escapeDigit = c;
                            reader->escape = 2;
                        } else if (digit >= 0) {
                            nameByte(reader, static_cast<char>(hexValue(reader->escapeDigit) * 16 + digit));
                            reader->escape = 0;
                        } else {
                            // Not an escape: "%" and any digit stand as they are, and c is read anew.
                            nameByte(reader, '%');
                            if (reader->escape == 2) nameByte(reader, reader->escapeDigit);
                            reader->escape = 0;
                            --i;
                        }
                    }
                }
                break;
            case kValue:
                if (c == '&') {
                    // An escape that the end of its value cuts short is dropped.
                    startField(reader);
                } else if (reader->cut) {
                } else if (c == '\0') {
                    reader->cut = true;
                    reader->escape = 0;
                } else {
                    written = valueByte(reader, c, out, written);
                }
                break;
            case kOtherValue:
                if (c == '&') startField(reader);
                break;
        }
    }
    if (reader->state == kValue) reader->valueWritten += written - valueStart;
    return FormPiece{written, 0};
}
