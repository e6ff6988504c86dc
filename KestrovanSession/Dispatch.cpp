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

// Ends text after its first max bytes.
void cutAt(char* text, size_t max) {
    if (std::strlen(text) > max) text[max] = '\0';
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

    // Both texts below are this request's own copies, cut where they stand.
    TextHolder sessionId(GetKestrovanJsonValue(request, "SessionId"));
    int index = -1;
    if (sessionId && sessionId.get()[0]) {
        cutAt(sessionId.get(), kSessionIdMax);
        index = findSessionById(sessionId.get());
        // A session serves only the origin that opened it: another page's request is
        // refused before it can use, release or replace that session.
        if (index != -1 && !sessionOwnedBy(index, origin)) {
            logWarning("Session of another origin, refused: ", sessionId.get());
            logWarning("Refused origin: ", origin);
            return resetResponse(response, kCodeSessionOfOtherOrigin, __LINE__);
        }
    } else {
        logNormal("Generate new session id", "");
        sessionId.reset(generateSessionId());
        if (sessionId) SetKestrovanJsonValue(response, "SessionID", sessionId.get());
    }
    if (!sessionId) {
        REPORT_ALLOC();
        return response;
    }
    logNormal("Session id: ", sessionId.get());

    TextHolder functionName(GetKestrovanJsonValue(request, "FunctionName"));
    if (functionName) cutAt(functionName.get(), kFunctionNameMax);
    else functionName.reset(duplicateText(""));
    if (!functionName) {
        REPORT_ALLOC();
        return response;
    }
    return dispatchFunction(request, origin, processId, index, sessionId.get(), functionName.get(), response);
}
