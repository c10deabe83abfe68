// Back-off of failed logins per peer address, across channels: a peer that reconnects does not get a
// fresh set of attempts. From the third rejected login in a row from an address, a new challenge to
// that address waits 5000 ms, doubling with each further rejection up to 300000 ms; an accepted login
// clears the address. Every rejection is logged with the address and the login.
//
// Process-wide and thread-safe (one lock). At most 10000 addresses are kept; an address idle for
// longer than its hold plus 15 minutes is forgotten, and when the table is full the entry idle longest
// goes. Times are the caller's monotonic milliseconds.
//
// Calls: the kernel log.
#pragma once

#include <cstdint>

constexpr uint32_t kSecAuthBackoffFirstMs = 5000;
constexpr uint32_t kSecAuthBackoffMaxMs = 300000;
constexpr uint32_t kSecAuthBackoffFailures = 3;

// The milliseconds a challenge to the address must still wait (0: none).
uint32_t SecAuthBackoffDelayMs(const char* peer, uint64_t nowMs);
// Records a rejected login from the address; the hold that starts now (0 below the third rejection).
uint32_t SecAuthBackoffFailure(const char* peer, const char* login, uint64_t nowMs);
// An accepted login: the address starts afresh.
void SecAuthBackoffSuccess(const char* peer);
// Forgets every address (tests).
void SecAuthBackoffReset();
