// The call-control data DB module "CCD" (message group CCD 60, parallel), hosted in the "DBItf"
// thread: port registration (created ports and logged-in ports). Its context holds one thread
// handle, the subscriber that change notifications go to. Every handler runs all its statements
// before it posts anything, so a request the layer runs again never answers twice.
//
// Calls: the DB layer (zrlib/db/db) and the telephony helpers (CcDb.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "zrlib/call/cc/CcTypes.h"
#include "zrlib/db/db/DbItf.h"

enum CCD_MESS_ID : uint16_t {
  CCD_PORT_CREATE_REQ = 0,
  CCD_PORT_CREATE_CONF = 1,
  CCD_PORT_LOGIN_REQ = 2,
  CCD_PORT_LOGIN_CONF = 3,
  CCD_PORT_LOGOUT_REQ = 4,
  CCD_PORT_LOGOUT_CONF = 5,
  CCD_PORT_CAC_IND = 8,
  CCD_GLOBAL_DATA_REQ = 9,
  // CCD_GLOBAL_DATA_IND (10) is declared with the call records (zrlib/call/cc), which its clients read.
  // CCD_GET_IDENTIFY_NUM_REQ (11) and its answer (13) are declared with the call records (zrlib/call/cc).
  CCD_GET_QUEUE_IDENTIFY_NUM_REQ = 14,
  CCD_GET_QUEUE_IDENTIFY_NUM_CONF = 15,
  CCD_UPDATE_PROFILE_TIME_REQ = 33,
  CCD_INIT_REQ = 34,
  CCD_GET_USER_STATUS_REQ = 35,
  CCD_USER_STATUS_IND = 36,
  CCD_IN_MSG_CHECK_REQ = 40,
  CCD_IN_MSG_ACCEPT_CONF = 41,
  CCD_IN_MSG_DENY_CONF = 42,
  CCD_GET_RESERVE_USER_PROP_REQ = 46,
  CCD_GET_RESERVE_USER_PROP_CONF = 47,
};

// The supplementary services' DB module and its profile activation request.
constexpr uint16_t kCcdSsdGroup = 54;
constexpr uint16_t kCcdSsdProfileActivateReq = 91;
// The user event the telephony triggers set when a user's presence changes.
constexpr uint32_t kCcdEventUserStatus = 2048;

// Subscriber: the thread that last sent CCD_GLOBAL_DATA_REQ; indications the module sends on its
// own initiative go there. Written and read whole; the last writer wins.
struct CcdContext {
  std::atomic<KER_T_HANDLE> Subscriber;
};

const DbModDesc* CcdModuleDesc();
void CcdModHandler(DbItf* itf, void* ctx);
// Serves the port requests of one message; false when the message is not one of them.
bool CcdPortRequest(DbItf* itf, KerMess* m);
// Serves global data, start-up, presence and profile-time messages; false for other ids.
bool CcdDataRequest(DbItf* itf, CcdContext* ctx, KerMess* m);
// Serves CCD_IN_MSG_CHECK_REQ; false for other ids.
bool CcdMsgRequest(DbItf* itf, KerMess* m);
void CcdUserStatusSend(DbItf* itf, CcdContext* ctx, int32_t userId);
