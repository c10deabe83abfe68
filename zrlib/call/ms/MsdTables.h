// The short-message store's table MST_MESSAGES (one row per stored message of a user) and its
// queries. Column names are the record members in upper case, nested members joined by an
// underscore; USERID holds -1 for NULL and the texts null for NULL.
#pragma once

#include <cstdint>

#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/db/db/DbSchema.h"

struct MST_S_MESSAGE_FLAGS {
  int32_t READ, INCOMIG;
};
struct MST_S_MESSAGE {
  int32_t Id;
  MST_S_MESSAGE_FLAGS Flags;
  uint64_t Time;  // kernel time stamp
  int32_t UserId;
  char* pText;
  CP_S_DB_CALL_ADDRESS Address;
  int32_t Type;
};

// PTEXT and ADDRESS_PINFO hold at most this many characters.
constexpr uint32_t kMsdTextMax = 255;

extern const DbTable MST_MESSAGES;
extern const DbCursor MSI_MESSAGES_USER;       // UserId; by Id
extern const DbCursor MSI_MESSAGES_USER_DESC;  // UserId, Id <= $2; newest first
extern const DbCursor MSI_MESSAGES_USER_ASC;   // UserId, Id >= $2; oldest first
extern const DbCursor MSI_MESSAGES_READ;       // UserId, read rows; by Id
extern const DbCursor MSI_MESSAGES_UNREAD;     // UserId, unread rows; by Id
// Two and three integer parameters for the statements written out in full.
extern const DbCursor MSI_TWO_INTS;
extern const DbCursor MSI_THREE_INTS;
// The parameters of zrf_MST_MESSAGES_STORE: owner, MaxMessages, time, text, the address's five
// attributes and its text.
extern const DbCursor MSI_MESSAGES_STORE;

// Null-terminated.
const DbTable* const* MsdTables();
