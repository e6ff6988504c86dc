#pragma once
// The request gate: what libmicrohttpd calls for every HTTPS request of every daemon.
// It admits a POST whose form field "Parameter" carries the base64 of a JSON object,
// over TLS 1.2 or 1.3, to a loopback Host, from a page with an origin, and answers
// the Private Network Access preflight. Everything else is refused.
#include <microhttpd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "FormField.h"

struct KestrovanJsonMap;

// One per request, kept in libmicrohttpd's per-connection pointer.
struct ConnectionContext {
    int32_t kind;                 // kRequestKindPost or kRequestKindOther
    MHD_PostProcessor* post;      // kind 1 with a multipart body only
    FormFieldReader form;         // kind 1 with a url-encoded body: reads "Parameter"
    char* parameterText;          // the "Parameter" chunks joined, or null
    size_t parameterLength;
    size_t parameterCapacity;
    bool overLimit;               // the text passed the limit: the request is refused
};

constexpr int32_t kRequestKindPost = 1;
constexpr int32_t kRequestKindOther = 2;
constexpr size_t kPostBufferSize = 8192;
// A page's parameter text never comes near this; past it the request is refused
// rather than letting one connection take the memory of the machine.
constexpr size_t kParameterTextLimit = 64u * 1024u * 1024u;
// What the parameter texts of all connections together may hold: past it a request is
// refused. A text may grow beyond a 128th of it (1 MiB) only while all of them together
// stay within three quarters of it, so that large uploads stalled mid-way always leave a
// quarter (32 MiB) for the pages' everyday requests of a few KiB, and one text can still
// reach kParameterTextLimit.
constexpr size_t kParameterTextBudget = 128u * 1024u * 1024u;

constexpr int32_t kCodeNotLocalHost = 61904;
constexpr int32_t kCodeNoOrigin = 61012;

// What the final call of the request being answered works on. Origin and Referer are
// read where libmicrohttpd keeps the request's headers (they live as long as the
// request); only an origin rebuilt from the Referer is a text of our own.
struct RequestState {
    char* decodedText;
    size_t decodedLength;  // bytes, which may include zero bytes before the end
    size_t heldRoom;       // the parameter budget the decoded text still takes
    bool parsed;           // the map was read before the request lock
    KestrovanJsonMap* requestMap;
    const char* origin;
    const char* referer;
    char* ownOrigin;  // the origin taken from the Referer, or null
    KestrovanJsonMap* replyMap;
};

MHD_Result AccessHandler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char* uploadData, size_t* uploadDataSize, void** conCls);
MHD_Result ParameterIterator(void* cls, MHD_ValueKind kind, const char* key, const char* filename,
                             const char* contentType, const char* transferEncoding, const char* data,
                             uint64_t offset, size_t size);
void RequestCompleted(void* cls, MHD_Connection* connection, void** conCls, MHD_RequestTerminationCode code);
// Every daemon's accept policy: on IPv4 admits 127.0.0.1 and nothing else; on both
// families only a client whose socket belongs to the service's own user. The closure is
// acceptPolicyClosure() of the daemon's listening port (the owner is found by the
// connection's address pair); without it every connection is refused.
MHD_Result AcceptPolicy(void* cls, const struct sockaddr* address, socklen_t addressLength);
void* acceptPolicyClosure(uint16_t listenPort);

// The service-wide request lock: one final call at a time across all daemons, and
// the final handler releases sessions under it.
std::mutex& requestLock();
// The service's process id handed to the session layer with every request.
void setGateProcessId(uint32_t processId);
// Once set (under the request lock, by the final handler) every later request is
// refused, so that no session is opened after they were all released.
void closeGate();
// The limit of the parameter text; tests lower it (0 restores the default).
void setParameterTextLimit(size_t limit);
// The budget of all parameter texts together; tests lower it (0 restores the default).
void setParameterTextBudget(size_t budget);
// What the parameter texts of all connections hold now, in bytes.
size_t parameterTextHeld();

// The first request header of that name (compared without regard to case), or null.
const char* requestHeader(MHD_Connection* connection, const char* name);
