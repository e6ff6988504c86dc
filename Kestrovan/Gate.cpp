// The request gate.
#include "Gate.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KestrovanSession/Session.h"
#include "KestrovanUtil/Holder.h"
#include "KestrovanUtil/Json.h"
#include "KestrovanUtil/Log.h"
#include "KestrovanUtil/PelLog.h"
#include "KestrovanUtil/Text.h"
#include "KestrovanUtil/Tool.h"
#include "Response.h"
#include "platform/crash.h"
#include "platform/heapwipe.h"
#include "platform/nettable.h"
#include "platform/peer.h"

namespace {

std::mutex gRequestLock;
uint32_t gProcessId = 0;
bool gClosed = false;  // written and read under the request lock
size_t gParameterLimit = kParameterTextLimit;

constexpr const char* kSeparatorLine =
    "===============================================================================";

// Whether the text begins with the prefix, ASCII letters compared without regard to case.
bool startsWithIgnoringCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        char a = (*text >= 'A' && *text <= 'Z') ? static_cast<char>(*text - 'A' + 'a') : *text;
        char b = (*prefix >= 'A' && *prefix <= 'Z') ? static_cast<char>(*prefix - 'A' + 'a') : *prefix;
        if (a != b) return false;
    }
    return true;
}

void directLine(const char* text) {
    if (isLogOn()) PelLogWrite(5, "%s", text);
}

// The bytes that all parameter texts hold together (their capacities).
std::atomic<size_t> gParameterHeld{0};
std::atomic<size_t> gParameterBudget{kParameterTextBudget};

// Takes room for a text growing to the capacity (by the difference to what it holds);
// a large text only while everything held stays within three quarters of the budget.
bool takeParameterRoom(size_t capacity, size_t grownBy) {
    size_t budget = gParameterBudget.load(std::memory_order_relaxed);
    size_t limit = capacity > budget / 128 ? budget - budget / 4 : budget;
    size_t held = gParameterHeld.load(std::memory_order_relaxed);
    do {
        if (grownBy > limit || held > limit - grownBy) return false;
    } while (!gParameterHeld.compare_exchange_weak(held, held + grownBy, std::memory_order_relaxed));
    return true;
}

void giveParameterRoom(size_t size) { gParameterHeld.fetch_sub(size, std::memory_order_relaxed); }

void dropParameterText(ConnectionContext* context) {
    // The parameter text carries PIN codes and values: wiped before it goes.
    if (context->parameterText != nullptr) {
        secureZero(context->parameterText, context->parameterCapacity);
        std::free(context->parameterText);
        giveParameterRoom(context->parameterCapacity);
    }
    context->parameterText = nullptr;
    context->parameterLength = 0;
    context->parameterCapacity = 0;
}

// The parameter text decoded from base64 where it stands (the decoded bytes take its
// place and the rest is cleared) and handed over: the context holds none afterwards,
// and the text keeps its share of the budget until the request's state is released.
void takeDecodedParameter(ConnectionContext* context, RequestState* state) {
    state->decodedLength = 0;
    if (context->parameterText == nullptr) {
        state->decodedText = duplicateText("");
        return;
    }
    state->decodedLength = base64DecodeInPlace(context->parameterText);
    state->decodedText = context->parameterText;
    state->heldRoom = context->parameterCapacity;
    context->parameterText = nullptr;
    context->parameterLength = 0;
    context->parameterCapacity = 0;
}

// Decoding and reading the parameters take time in proportion to what a page sends, so
// they are done before the request lock: one large request does not hold up the
// others. With logging on the map is read under the lock, where its error lines stay
// inside the request's own block of the log.
void prepareParameters(ConnectionContext* context, RequestState* state) {
    takeDecodedParameter(context, state);
    if (state->decodedText == nullptr || isLogOn()) return;
    state->requestMap = ParseKestrovanJsonMap(state->decodedText);
    state->parsed = true;
}

void freeContext(ConnectionContext* context) {
    if (context == nullptr) return;
    if (context->post != nullptr) MHD_destroy_post_processor(context->post);
    dropParameterText(context);
    std::free(context);
}

enum class Append { Done, OverLimit, OverBudget, NoMemory };

// Appends a chunk; a grown buffer is a fresh block so the old one can be wiped
// (realloc would leave the earlier chunks behind in freed memory).
Append appendParameter(ConnectionContext* context, const char* data, size_t size) {
    if (size > gParameterLimit - context->parameterLength) return Append::OverLimit;
    size_t needed = context->parameterLength + size + 1;
    if (needed > context->parameterCapacity) {
        size_t capacity = context->parameterCapacity < 1024 ? 1024 : context->parameterCapacity;
        while (capacity < needed) capacity *= 2;
        size_t grownBy = capacity - context->parameterCapacity;
        if (!takeParameterRoom(capacity, grownBy)) return Append::OverBudget;
        char* grown = static_cast<char*>(std::malloc(capacity));
        if (grown == nullptr) {
            giveParameterRoom(grownBy);
            return Append::NoMemory;
        }
        if (context->parameterLength > 0) std::memcpy(grown, context->parameterText, context->parameterLength);
        if (context->parameterText != nullptr) {
            secureZero(context->parameterText, context->parameterCapacity);
            std::free(context->parameterText);
        }
        context->parameterText = grown;
        context->parameterCapacity = capacity;
    }
    std::memcpy(context->parameterText + context->parameterLength, data, size);
    context->parameterLength += size;
    context->parameterText[context->parameterLength] = '\0';
    return Append::Done;
}

// Adds a decoded chunk of "Parameter" to the context's text; past the limit or the budget
// the text is dropped and the request is to be refused.
void takeParameterChunk(ConnectionContext* context, const char* data, size_t size) {
    if (size == 0 || context->overLimit) return;
    Append appended = appendParameter(context, data, size);
    if (appended == Append::Done) return;
    if (appended == Append::OverBudget)
        logWarningNumber("Parameter text refused, all connections hold bytes: ",
                         static_cast<int32_t>(gParameterHeld.load(std::memory_order_relaxed)));
    else
        logWarningNumber("Parameter text over limit, bytes: ", static_cast<int32_t>(context->parameterLength));
    dropParameterText(context);
    context->overLimit = true;
}

// A piece of a url-encoded body: the decoded bytes of "Parameter" go to the text, through
// a small buffer of our own that is cleared afterwards.
void readFormBody(ConnectionContext* context, const char* data, size_t size) {
    constexpr size_t kSlice = 4096;
    char decoded[kSlice + kFormPieceSlack];
    size_t used = 0;
    for (size_t at = 0; at < size && !context->overLimit;) {
        size_t slice = std::min(kSlice, size - at);
        FormPiece piece = readFormPiece(&context->form, data + at, slice, decoded);
        at += slice;
        used = std::max(used, piece.written);
        if (piece.dropped != 0) {
            // A malformed body took back a value that earlier pieces had given.
            size_t dropped = std::min(piece.dropped, context->parameterLength);
            if (dropped != 0) {
                context->parameterLength -= dropped;
                secureZero(context->parameterText + context->parameterLength, dropped);
                context->parameterText[context->parameterLength] = '\0';
            }
        }
        takeParameterChunk(context, decoded, piece.written);
    }
    secureZero(decoded, used);
}

void setReplyCode(RequestState* state, int32_t code) {
    if (state->replyMap == nullptr) state->replyMap = NewKestrovanJsonMap();
    if (state->replyMap != nullptr) SetKestrovanJsonResult(state->replyMap, code);
}

void releaseState(RequestState* state) {
    std::free(state->ownOrigin);
    // The decoded text may hold zero bytes before its end: cleared by its length.
    secureZero(state->decodedText, state->decodedLength);
    freeSecret(state->decodedText);
    if (state->requestMap != nullptr) FreeKestrovanJsonMap(state->requestMap);
    if (state->replyMap != nullptr) FreeKestrovanJsonMap(state->replyMap);
    giveParameterRoom(state->heldRoom);
    *state = RequestState{};
}

// Outcome of the TLS protocol check: the label for the log line and whether it passes.
bool protocolAccepted(int protocol) {
    switch (protocol) {
        case 2: logWarning("Insecure connection: ", "TLS 1.0"); return false;
        case 3: logWarning("Insecure connection: ", "TLS 1.1"); return false;
        case 4: logNormal("TLS version: ", "TLS 1.2"); return true;
        case 5: logNormal("TLS version: ", "TLS 1.3"); return true;
        case 200: logNormal("TLS version: ", "DTLS 0.9"); return true;
        case 201: logNormal("TLS version: ", "DTLS 1.0"); return true;
        case 202: logNormal("TLS version: ", "DTLS 1.2"); return true;
        default:
            logWarning("Insecure connection: ", "Unknow connection protocol");
            logWarningNumber("", protocol);
            return false;
    }
}

// Origin from the Referer: the part before the path ("https://host:port" of
// "https://host:port/page"). False, with the reply 61012, when there is none.
bool originFromReferer(RequestState* state) {
    logWarning("Empty origin: ", state->origin);
    logWarning("Extract origin from referer: ", "Start");
    const char* referer = state->referer;
    if (referer == nullptr || referer[0] == '\0' || std::strcmp(referer, "null") == 0) {
        logWarning("Empty Referer: ", referer);
        logWarning("Extract origin from referer: ", "Fail");
        setReplyCode(state, kCodeNoOrigin);
        return false;
    }
    TextListHolder pieces(splitText(referer, "/"));
    if (!pieces) {
        REPORT_ALLOC();
        setReplyCode(state, kCodeNoOrigin);
        return false;
    }
    size_t count = textListLength(pieces.get());
    char label[32];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(label, sizeof(label), "UrlList[%d]: ", static_cast<int>(i));
        logNormal(label, pieces.get()[i]);
    }
    if (count < 3) {
        logWarning("", "UrlList error: ");
        logWarning("Extract origin from referer: ", "Fail");
        setReplyCode(state, kCodeNoOrigin);
        return false;
    }
    char** p = pieces.get();
    size_t length = std::strlen(p[0]) + std::strlen(p[1]) + std::strlen(p[2]) + 3;
    char* origin = static_cast<char*>(std::malloc(length));
    if (origin == nullptr) {
        REPORT_ALLOC();
        setReplyCode(state, kCodeNoOrigin);
        return false;
    }
    std::snprintf(origin, length, "%s/%s/%s", p[0], p[1], p[2]);
    state->ownOrigin = origin;
    state->origin = origin;
    logNormal("New Origin: ", origin);
    return true;
}

// The checks and the session call of a POST; leaves the answer (or none) in state.
void examineRequest(MHD_Connection* connection, RequestState* state) {
    logNormal("", "Release Mode");
    if (gClosed) return;

    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL);
    if (info == nullptr) {
        logWarning("", "Get connection information error");
        setReplyCode(state, kCodeNoConnection);
        return;
    }
    if (!protocolAccepted(static_cast<int>(info->protocol))) return;

    // The value is cut to 63 characters, which the check (of its first ten) never reaches.
    const char* host = requestHeader(connection, "host");
    if (isLogOn()) {
        TextHolder shown(host != nullptr ? substring(host, 0, std::min<size_t>(std::strlen(host), 63)) : nullptr);
        logNormal("Host: ", shown ? shown.get() : "");
    }
    if (host == nullptr || !(startsWith(host, "localhost:") || startsWith(host, "127.0.0.1:"))) {
        logWarning("", "This connection is NOT from localhost");
        setReplyCode(state, kCodeNotLocalHost);
        return;
    }

    if (state->decodedText == nullptr) {
        REPORT_ALLOC();
        return;
    }

    if (!state->parsed) state->requestMap = ParseKestrovanJsonMap(state->decodedText);
    if (state->requestMap == nullptr) {
        REPORT_ALLOC();
        return;
    }

    state->referer = requestHeader(connection, "referer");
    logNormal("Referer: ", state->referer);
    state->origin = requestHeader(connection, "origin");
    if (state->origin == nullptr) state->origin = "";
    logNormal("Origin: ", state->origin);
    if (state->origin[0] == '\0' || std::strcmp(state->origin, "null") == 0) {
        if (!originFromReferer(state)) return;
    }

    if (state->replyMap != nullptr) {
        FreeKestrovanJsonMap(state->replyMap);
        state->replyMap = nullptr;
    }
    state->replyMap = dispatchSessionRequest(state->requestMap, state->origin, gProcessId);
}

MHD_Result finishPost(MHD_Connection* connection, ConnectionContext* context) {
    RequestState state{};
    prepareParameters(context, &state);
    MHD_Result result;
    {
        std::lock_guard<std::mutex> guard(gRequestLock);
        examineRequest(connection, &state);
        result = ComposeResponse(connection, false, &state);
        directLine(kSeparatorLine);
    }
    // Clearing the request's copies, like reading them, needs no lock.
    releaseState(&state);
    return result;
}

}  // namespace

std::mutex& requestLock() { return gRequestLock; }

void setGateProcessId(uint32_t processId) { gProcessId = processId; }

void closeGate() { gClosed = true; }

void setParameterTextLimit(size_t limit) { gParameterLimit = limit == 0 ? kParameterTextLimit : limit; }

void setParameterTextBudget(size_t budget) { gParameterBudget.store(budget == 0 ? kParameterTextBudget : budget); }

size_t parameterTextHeld() { return gParameterHeld.load(std::memory_order_relaxed); }

// Host, Origin and Referer are taken from the request headers only. libmicrohttpd also
// keeps URL arguments and cookies under the same lookup, and a page controls those:
// "?origin=https://trusted.example" must not stand in for the browser's Origin.
const char* requestHeader(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

MHD_Result ParameterIterator(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                             const char* data, uint64_t, size_t size) {
    ConnectionContext* context = static_cast<ConnectionContext*>(cls);
    if (context == nullptr || key == nullptr || std::strcmp(key, "Parameter") != 0) return MHD_YES;
    takeParameterChunk(context, data, size);
    return MHD_YES;
}

MHD_Result AccessHandler(void*, MHD_Connection* connection, const char*, const char* method, const char*,
                         const char* uploadData, size_t* uploadDataSize, void** conCls) {
    // Requests run on the daemons' own threads: a crash there must leave a dump too.
    platform::prepareThreadForCrash();
    ConnectionContext* context = static_cast<ConnectionContext*>(*conCls);
    if (context == nullptr) {
        // malloc and a cleared record rather than calloc, which the allocator's per-thread
        // cache does not serve.
        context = static_cast<ConnectionContext*>(std::malloc(sizeof(ConnectionContext)));
        if (context == nullptr) return MHD_NO;
        *context = ConnectionContext{};
        if (std::strcmp(method, "POST") != 0) {
            context->kind = kRequestKindOther;
            *conCls = context;
            return MHD_YES;
        }
        // A url-encoded body is read here; libmicrohttpd's post processor takes the rest
        // (multipart bodies) and refuses any other content type, as it did for all.
        const char* type = requestHeader(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
        if (type != nullptr && startsWithIgnoringCase(type, MHD_HTTP_POST_ENCODING_FORM_URLENCODED)) {
            context->form = formFieldReader("Parameter");
        } else {
            context->post = MHD_create_post_processor(connection, kPostBufferSize, ParameterIterator, context);
            if (context->post == nullptr) {
                std::free(context);
                return MHD_NO;
            }
        }
        context->kind = kRequestKindPost;
        *conCls = context;
        return MHD_YES;
    }

    if (std::strcmp(method, "POST") == 0 && context->kind == kRequestKindPost) {
        if (*uploadDataSize != 0) {
            if (context->post != nullptr)
                MHD_post_process(context->post, uploadData, *uploadDataSize);
            else
                readFormBody(context, uploadData, *uploadDataSize);
            *uploadDataSize = 0;
            if (context->overLimit) return MHD_NO;
            return MHD_YES;
        }
        // The post processor hands over the last value of a multipart body only when it ends.
        if (context->post != nullptr) {
            MHD_destroy_post_processor(context->post);
            context->post = nullptr;
        }
        if (context->overLimit) return MHD_NO;
        return finishPost(connection, context);
    }

    if (std::strcmp(method, "OPTIONS") == 0) {
        const char* requested = requestHeader(connection, "Access-Control-Request-Method");
        const char* privateNetwork = requestHeader(connection, "Access-Control-Request-Private-Network");
        if (requested != nullptr && privateNetwork != nullptr && std::strcmp(requested, "POST") == 0 &&
            std::strcmp(privateNetwork, "true") == 0)
            return ComposeResponse(connection, true, nullptr);
    }

    logError("Request method error: ", method);
    return MHD_NO;
}

void RequestCompleted(void*, MHD_Connection*, void** conCls, MHD_RequestTerminationCode) {
    if (conCls == nullptr) return;
    freeContext(static_cast<ConnectionContext*>(*conCls));
    *conCls = nullptr;
}

void* acceptPolicyClosure(uint16_t listenPort) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(listenPort));
}

MHD_Result AcceptPolicy(void* cls, const struct sockaddr* address, socklen_t addressLength) {
    // Runs on the daemon's own thread before any byte of a connection is read there.
    platform::wipeFreedBlocksOfThisThread();
    if (address != nullptr && platform::addressFamily(address) == platform::familyIPv4() &&
        !platform::isIPv4LocalHost(address, addressLength)) {
        signed char data[14] = {};
        platform::addressDataBytes(address, data);
        char text[14 * 5 + 1];
        size_t used = 0;
        for (int i = 0; i < 14; ++i)
            used += static_cast<size_t>(
                std::snprintf(text + used, sizeof(text) - used, i == 0 ? "%d" : ".%d", static_cast<int>(data[i])));
        logWarning("Illegal connection ip: ", text);
        return MHD_NO;
    }
    // The loopback interface is open to every user of the machine: only the programs of
    // the service's own user (the browser among them) get in.
    uint16_t listenPort = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(cls));
    platform::PeerLookup peer = platform::loopbackPeerOwner(address, addressLength, listenPort);
    if (peer.owner == platform::PeerOwner::ThisUser) return MHD_YES;
    char text[80];
    uint16_t peerPort = address != nullptr ? platform::addressPort(address) : 0;
    if (peer.owner == platform::PeerOwner::OtherUser) {
        std::snprintf(text, sizeof text, "user %s, port %u", peer.user, static_cast<unsigned>(peerPort));
        logWarning("Connection of another user refused: ", text);
    } else {
        std::snprintf(text, sizeof text, "port %u", static_cast<unsigned>(peerPort));
        logWarning("Connection of an unknown owner refused: ", text);
    }
    return MHD_NO;
}
