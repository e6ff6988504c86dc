#pragma once
// Cards over PKCS#11, in the card component's terms: a reader is a slot, named by its
// description; a card is the token in it; the holder's certificate and key are the
// first certificate with a key of the same CKA_ID; records are data objects found by
// their label. Every routine runs under moduleLock() and answers a card code.
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "PelHCAATL/SoftCard/CardCrypto.h"
#include "PelHCAATL/SoftCard/CardStore.h"

namespace p11card {

using softcard::kBadInput;
using softcard::kCardOk;
using softcard::kCryptoFailed;
using softcard::kNoCard;
using softcard::kNoReader;
using softcard::kNoSession;
using softcard::kPinLocked;
using softcard::kWrongPin;

struct Reader {
    CK_SLOT_ID slot = 0;
    std::string name;  // the slot's description, trimmed; a repeated one gets " (2)", " (3)" ...
    bool hasCard = false;  // an initialised token is present
};

struct Token {
    CK_SLOT_ID slot = 0;
    std::string reader;
    std::string serial;  // trimmed
    CK_FLAGS flags = 0;
};

// Every reader in the module's order; kNoReader when there is none.
long listReaders(std::vector<Reader>* readers);
// The card in the named reader, or with an empty name the first card that holds a
// holder's certificate. kNoReader for a name never seen, kNoCard for a reader that is
// empty now or went away with its card (a token that is its own reader).
long findToken(const std::string& reader, Token* token);
// The token's flags read again (they change with every login); false when it is gone.
bool refreshFlags(Token* token);
// PIN tries left by the token's flags: 0 locked, 1 final try, 2 fewer than all, else 3.
long triesLeft(const Token& token);

// A read-only session of the module, closed by closeSession (also when never opened).
struct Session {
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
};
long openSession(const Token& token, Session* session);
void closeSession(Session* session);
// True while the session is open and its token present.
bool sessionAlive(const Session& session);

// Logs the user in: with the PIN, or through the reader's own PIN pad when the token
// has one (the PIN is then not used). kWrongPin, kPinLocked or kNoCard otherwise; an
// empty PIN is refused without spending a try.
long login(const Session& session, const Token& token, const std::string& pin);

struct Holder {
    std::string certDer;
    std::string id;  // CKA_ID
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;  // the private key, once it can be seen
    CK_KEY_TYPE keyType = CKK_RSA;
    bool alwaysAuthenticate = false;  // the key asks for the PIN at each use
};
// The holder's certificate, and its private key when the session sees it; kNoCard when
// the token holds no certificate paired with a key (or needKey and no private key).
long findHolder(const Session& session, bool needKey, Holder* holder);
// The private key of the holder's CKA_ID, looked up again: a module may renumber its
// private objects when the token is logged out and in. kWrongPin when the session lost
// its login, kNoCard when the token went.
long findKey(const Session& session, Holder* holder);
// Value of the data object with the label; false when the token has none.
bool readData(const Session& session, const std::string& label, std::string* value);

// A signature of a ready digest with the holder's key: PKCS#1 v1.5 for RSA, ECDSA for
// EC keys, encoded as X.509 and CMS encode it (a DER SEQUENCE of r and s). pin is for
// a key that asks for it at each use (null: only a PIN pad can answer then).
long signDigest(const Session& session, const Holder& holder, softcard::Hash hash, const std::string& digest,
                const std::string* pin, std::string* signature);
// PKCS#1 v1.5 decryption with the holder's key; the caller wipes plain.
long decrypt(const Session& session, const Holder& holder, const std::string& cipher, std::string* plain);

// The digest of data under the hash; false when it cannot be made.
bool digestOf(softcard::Hash hash, const std::string& data, std::string* digest);

}  // namespace p11card
