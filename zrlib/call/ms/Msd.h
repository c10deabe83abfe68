// The short-message DB module "MS" (message group MSD 62, parallel), hosted in the "DBItf" thread:
// it stores the messages of users in MST_MESSAGES, decides which of a user's stations take a message
// directly and whether it is stored, answers message lists, set-read, delete and bulk-delete
// requests, looks up the station behind a port's calling number, and tells the short-message thread
// of every stored message (MSD_MSG_NOTIFICATION_IND).
//
// Requests come only from senders of this process (ApiDbItfSenderIsLocal); others are dropped
// unanswered. A request without its key field is not answered. Every handler runs all its
// statements before it posts anything.
//
// Calls: the DB layer (zrlib/db/db), the telephony helpers (zrlib/call/ccd) and the credit question
// of the charging module (zrlib/call/aoc).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "zrlib/call/ms/MsTypes.h"
#include "zrlib/call/ms/MsdTables.h"
#include "zrlib/db/db/DbItf.h"

// Listener: the thread that last sent MSD_MSG_LISTEN_REQ; notifications of stored messages go there.
struct MsdContext {
  std::atomic<KER_T_HANDLE> Listener;
};

// Bulk deletes remove at most this many rows per handling and hand the rest to a new request.
constexpr int32_t kMsdDeletePass = 10;
// MaxMessages where neither the user nor a group sets it.
constexpr int32_t kMsdDefaultMaxMessages = 10;

const DbModDesc* MsdModuleDesc();
void MsdHandler(DbItf* itf, void* ctx);
void MsdInit(DbItf* itf, void* ctx);

// The stored form of a text: at most kMsdTextMax whole UTF-8 characters; a byte that starts no
// valid character becomes U+FFFD, so the stored text is always valid UTF-8.
std::string MsdTextCut(const char* text, size_t length);

// Served in MsdStore.cpp: MSD_STORE_MESSAGE_REQ and MSD_GET_PORT_PROPERTIES_REQ.
void MsdStore(DbItf* itf, KerMess* m);
void MsdPortProperties(DbItf* itf, KerMess* m);
