#pragma once
// Where the component's 2File functions may write: one folder meant for signed files,
// "Kestrovan" in the user's documents folder. A page names a file in it, or a path
// inside it; nothing outside it is written, whatever links the path goes through.
// Shared by the adapter, which checks before it calls the component, and the card
// components, which check again before they write.
#include <string>

// The folder, made when missing; empty when it cannot be had.
std::string signedFileFolder();

// The full path to write for the name a page gave, or empty when it is refused. A
// relative name is taken inside the folder. The folders of the path are resolved
// through every link and must lie inside the folder; the file itself may be new or a
// plain file, never a link or anything else.
std::string signedFileTarget(const std::string& requested);

enum class SignedFileWrite { Written, Refused, Failed };

// Writes the content to the file a page named: refused unless signedFileTarget gives a
// path for it; written private and without following a link (platform::openPrivateFile),
// any old content replaced.
SignedFileWrite writeSignedFile(const std::string& requested, const std::string& content);
