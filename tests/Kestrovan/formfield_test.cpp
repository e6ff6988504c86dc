// The reader of "Parameter" in url-encoded bodies: the text it gives for well-formed and
// malformed bodies, whole and cut into pieces of every size.
#include <gtest/gtest.h>

#include <string>

#include "FormField.h"

namespace {

// The text the body gives when it arrives in pieces of that size (0: in one piece).
std::string read(const std::string& body, size_t pieceSize) {
    FormFieldReader reader = formFieldReader("Parameter");
    std::string text;
    for (size_t at = 0; at < body.size() || (body.empty() && at == 0);) {
        size_t size = pieceSize == 0 ? body.size() : std::min(pieceSize, body.size() - at);
        std::string out(size + kFormPieceSlack, '\0');
        FormPiece piece = readFormPiece(&reader, body.data() + at, size, out.data());
        EXPECT_LE(piece.written, size + kFormPieceSlack);
        if (piece.dropped != 0) {
            EXPECT_EQ(piece.written, 0u);
            EXPECT_LE(piece.dropped, text.size());
            text.resize(text.size() - piece.dropped);
        }
        text.append(out.data(), piece.written);
        at += size;
        if (size == 0) break;
    }
    return text;
}

TEST(FormField, ReadsTheFieldAsTheBodyGivesIt) {
    using namespace std::string_literals;
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {"Parameter=eyJhIjoiYiJ9", "eyJhIjoiYiJ9"},
        {"a=1&Parameter=x%2By%2Fz%3D&b=2", "x+y/z="},
        {"", ""},
        {"a=1&b=2", ""},
        // Escapes: both cases of hex, a zero byte, "+" as a blank, "%2B" as a plus.
        {"Parameter=%41%6a%6A%00b+c%2B", "Ajj\0b c+"s},
        // A "%" without two hex digits stands; one cut short at a value's end goes.
        {"Parameter=a%zz%4g%%41", "a%zz%4g%A"},
        {"Parameter=a%+1", "a% 1"},
        {"Parameter=ab%", "ab"},
        {"Parameter=ab%4", "ab"},
        {"Parameter=ab%4&Parameter=c", "abc"},
        // The name is decoded and compared byte for byte.
        {"P%61rameter=1&Param+eter=2&parameter=3&Parameter+=4&Parameterx=5", "1"},
        // Repeated fields join in order; fields without "=" or a value give nothing.
        {"Parameter=ab&x=1&Parameter=&Parameter&Parameter=cd", "abcd"},
        {"&&Parameter=1&&", "1"},
        // A zero byte cuts a name or a value; the next field counts again.
        {"Parameter=a\0b&Parameter=c"s, "ac"},
        {"Parameter\0xyz=1&Para\0meter=2"s, "1"},
        // A line break ends the form.
        {"Parameter=a\r\nb&Parameter=c", "a"},
        {"x=1\n&Parameter=2", ""},
        // An empty name or a second "=" makes the body malformed: the value being read
        // goes and nothing after it counts.
        {"Parameter=abc&=x&Parameter=def", "abc"},
        {"=abc&Parameter=def", ""},
        {"Parameter=abc&Parameter=d=ef&Parameter=g", "abc"},
        {"Parameter=eyJhIjoiYiJ9==", ""},
        {"x=1=2&Parameter=abc", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        for (size_t pieceSize : {0, 1, 2, 3, 5}) {
            SCOPED_TRACE(pieceSize);
            EXPECT_EQ(read(c.body, pieceSize), c.text);
        }
    }
}

// A value taken back by a malformed body after earlier pieces handed it out.
TEST(FormField, AMalformedValueIsTakenBackAcrossPieces) {
    FormFieldReader reader = formFieldReader("Parameter");
    char out[64];
    FormPiece first = readFormPiece(&reader, "Parameter=ok&Parameter=ab", 25, out);
    EXPECT_EQ(std::string(out, first.written), "okab");
    FormPiece second = readFormPiece(&reader, "c%4", 3, out);
    EXPECT_EQ(std::string(out, second.written), "c");
    FormPiece third = readFormPiece(&reader, "1=", 2, out);
    EXPECT_EQ(third.written, 0u);
    EXPECT_EQ(third.dropped, 3u) << "\"abc\" goes, \"ok\" stays";
    FormPiece after = readFormPiece(&reader, "&Parameter=z", 12, out);
    EXPECT_EQ(after.written, 0u);
    EXPECT_EQ(after.dropped, 0u);
}

}  // namespace
