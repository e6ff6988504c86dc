#pragma once
// One field of an application/x-www-form-urlencoded body, read as the body arrives in
// pieces of any size: the values of every field of that name, decoded ("+" is a blank,
// %XX a byte), joined in arrival order. It reads a body as the HTTP server's own form
// reader did, so that the same bodies give the same text:
// - fields are separated by "&"; a field without "=" has no value;
// - a "%" that two hex digits do not follow is kept as it is, but one among the last two
//   bytes of a value is dropped with the byte after it (an escape cut short);
// - a zero byte cuts a name or a value short: the rest of it up to the next "&" counts
//   for nothing;
// - a line break ends the form: what follows it counts for nothing;
// - an empty name, or a second "=" within a field, makes the body malformed: the value
//   being read is dropped and the rest of the body counts for nothing.
#include <cstddef>
#include <cstdint>

struct FormFieldReader {
    const char* name;         // the field's name, compared byte for byte
    uint32_t nameLength;
    uint32_t matched;         // bytes of the name being read that equal the field's name so far
    size_t valueWritten;      // decoded bytes of the current value handed out by earlier pieces
    uint8_t state;            // internal: where in a field the reader is
    uint8_t escape;           // internal: 0, or 1 after "%", or 2 after "%" and the byte held
    char escapeDigit;         // the byte held after "%"
    bool nameStarted;         // the name being read has at least one byte
    bool cut;                 // a zero byte cut the name or value being read
};

// What one piece gave.
struct FormPiece {
    size_t written;  // decoded bytes of the field written to the output
    size_t dropped;  // bytes written for earlier pieces that are no longer part of the text
};

// A reader for the field of that name (which must outlive it).
FormFieldReader formFieldReader(const char* name);
// Reads the next piece of the body; out receives the decoded bytes of the field's values
// in it, never more than size + kFormPieceSlack (bytes held from the piece before may
// come out with it). When dropped is not 0, written is 0 and the last dropped bytes of
// what the earlier pieces gave are to be taken back.
constexpr size_t kFormPieceSlack = 2;
FormPiece readFormPiece(FormFieldReader* reader, const char* piece, size_t size, char* out);
