// "-KeyToByte": a key file as a byte array of source text, appended to "Cert.h" in the
// current folder, for preparing the programs' embedded keys.
#include <cstdio>
#include <string>

#include "KestrovanUtil/Holder.h"
#include "KestrovanUtil/Log.h"
#include "KestrovanUtil/Text.h"
#include "KestrovanUtil/Tool.h"
#include "Worker.h"
#include "platform/fs.h"

std::string keyToByteText(const std::string& fileName, const std::string& content) {
    const bool rsa = fileName.find("_RSA.") != std::string::npos;
    std::string text;
    text.reserve(content.size() * 6 + 128);
    char hex[8];
    for (size_t i = 0; i < content.size(); ++i) {
        std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(static_cast<unsigned char>(content[i])));
        if (i == 0) text += rsa ? "byte RSAKey[] = { 0x" : "byte ECKey[] = { 0x";
        else text += ", 0x";
        text += hex;
    }
    text += "};";
    return text;
}

void keyToByteCommand(const char* commandText) {
    logNormal("KeyToByte area", "");
    TextHolder removed(replaceAll(commandText, "-KeyToByte", ""));
    std::string fileName = removed ? removed.get() : "";
    // The blank between the word and the name separates them; it is not part of the name.
    fileName.erase(0, fileName.find_first_not_of(' '));
    logNormal("FileName: ", fileName.c_str());
    TextHolder content(readTextFile(fileName.c_str()));
    if (!content) return;
    std::string text = keyToByteText(fileName, content.get());
    std::string existing;
    if (platform::pathKind("Cert.h") == platform::PathKind::File && !platform::readWholeFile("Cert.h", &existing)) {
        logError("Write Cert.h: ", "Fail");
        return;
    }
    existing += text;
    if (!platform::replaceFileContent("Cert.h", existing.data(), existing.size())) logError("Write Cert.h: ", "Fail");
}
