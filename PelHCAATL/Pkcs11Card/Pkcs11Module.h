#pragma once
// The one PKCS#11 module of the process, shared by every card object: loaded and
// initialised when the first object is made, finalised and unloaded when the last
// one goes. Every use of it happens under moduleLock().
#include <mutex>
#include <string>

#include <p11-kit/pkcs11.h>

namespace p11card {

// Held by a card method for as long as it uses the module.
std::mutex& moduleLock();

// A new user of the module (a card object); loads and initialises it first when
// there is none yet. False, with the reason in *why, when the module cannot be had.
bool moduleAttach(std::string* why);
// The user goes; the last one finalises and unloads the module.
void moduleDetach();

// The module's functions; null when it is not loaded.
CK_FUNCTION_LIST* moduleFunctions();

// Finalises and initialises the module again, so that a module that reads its tokens
// only at start-up sees tokens added or removed since. Done only while no sign
// session holds a session of the module (that would end it); false then.
bool moduleRefresh();

// Sign sessions that keep a session of the module open across calls.
void signSessionOpened();
void signSessionClosed();

}  // namespace p11card
