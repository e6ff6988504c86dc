// Binding a request to a session: by the id the page sent, or under a new id.
#include <cstdlib>
#include <cstring>

#include "KestrovanSession/SessionInternal.h"
#include "KestrovanUtil/Holder.h"
#include "KestrovanUtil/Json.h"
#include "KestrovanUtil/Log.h"
#include "KestrovanUtil/Text.h"
#include "KestrovanUtil/Tool.h"

namespace {

// The live slot known by exactly the id the page sent. A looser match would let a
// page reach another page's session by sending a part of its id, or "_".
int findSessionById(const char* requestId) {
    SessionTable& table = sessionTable();
    for (int n = 0; n < kSessionCount; ++n) {
        if (slotIsLive(n) && std::strcmp(requestId, table.slots[n].sessionId) == 0) return n;
    }
    return -1;
}

// The first bytes of text that fit into buffer (with the terminator); returns buffer.
const char* copyCut(const char* text, char* buffer, size_t size) {
    size_t length = std::strlen(text);
    if (length >= size) length = size - 1;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return buffer;
}

char* generateSessionId() {
    SessionTable& table = sessionTable();
    for (;;) {
        char* id = newSID();
        if (!id) return nullptr;
        int collision = -1;
        for (int n = 0; n < kSessionCount && collision == -1; ++n) {
            const char* other = table.slots[n].sessionId;
            if (other && *other && std::strcmp(other, id) == 0) collision = n;
        }
        if (collision == -1) return id;
        logNormalNumber("Session id collision index: ", collision);
        std::free(id);
    }
}

}  // namespace

KestrovanJsonMap* dispatchSessionRequest(KestrovanJsonMap* request, const char* origin, uint32_t processId) {
    if (!request) {
        REPORT_NULL("JsonMap");
        return nullptr;
    }
    if (!origin) {
        REPORT_NULL("Origin");
        return nullptr;
    }
    KestrovanJsonMap* response = NewKestrovanJsonMap();
    if (!response) {
        REPORT_ALLOC();
        return nullptr;
    }
    DisplayKestrovanJsonMap(request);

    // The id and the function name are read in place and cut into buffers of this call.
    char* decodedId = nullptr;
    const char* sent = ReadKestrovanJsonValue(request, "SessionId", &decodedId);
    TextHolder decodedIdHeld(decodedId);
    char sentId[kSessionIdMax + 1];
    TextHolder generatedId;
    const char* sessionId = nullptr;
    int index = -1;
    if (sent && sent[0]) {
        sessionId = copyCut(sent, sentId, sizeof sentId);
        index = findSessionById(sessionId);
        // A session serves only the origin that opened it: another page's request is
        // refused before it can use, release or replace that session.
        if (index != -1 && !sessionOwnedBy(index, origin)) {
            logWarning("Session of another origin, refused: ", sessionId);
            logWarning("Refused origin: ", origin);
            return resetResponse(response, kCodeSessionOfOtherOrigin, __LINE__);
        }
    } else {
        logNormal("Generate new session id", "");
        generatedId.reset(generateSessionId());
        sessionId = generatedId.get();
        if (sessionId) SetKestrovanJsonValue(response, "SessionID", sessionId);
    }
    if (!sessionId) {
        REPORT_ALLOC();
        return response;
    }
    logNormal("Session id: ", sessionId);

    char* decodedName = nullptr;
    const char* name = ReadKestrovanJsonValue(request, "FunctionName", &decodedName);
    TextHolder decodedNameHeld(decodedName);
    char functionName[kFunctionNameMax + 1];
    copyCut(name ? name : "", functionName, sizeof functionName);
    return dispatchFunction(request, origin, processId, index, sessionId, functionName, response);
}
