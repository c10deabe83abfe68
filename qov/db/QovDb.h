// The audio application's data model in PostgreSQL: the descriptors of its 75 QOV_ tables and
// AUTO_UPDATES, from which the DB layer creates the tables, keys, foreign keys, indexes, triggers and
// stored functions at every start, and the client-side read of the installation's default site.
//
// Contract: QovDbTables() lists the tables in creation order (null-terminated); the tables that they
// reference by foreign key (the layer's own, security, network, media and the stand-ins below) must
// come earlier in the catalog. Stored functions hang on QOV_GLOBAL_PROP: zrf_QOV_GET_DEFAULT_SITE_ID,
// zrf_QOV_GET_DEFAULT_DEV_ID, zrf_QOV_VOLUME_TO_GAIN/_FROM_GAIN, and the UDP and TCP port owner,
// clash and suggestion functions; QOV_RTP_SOURCE allocates its port from the default site's container.
//
// Calls: the DB layer (descriptors, generator, iterator), and in SQL the zrf_NET_* port functions.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbSchema.h"
#include "zrlib/core/util/KerUtil.h"  // APP_E_RESULT_TYPE
#include "zrlib/ctrl/winupd/WinUpd.h"

#include "qov/db/QovDbTypes.h"

// The .def undefines the record macros at its end: the expansion comes right before it.
// clang-format off
#include "zrlib/core/kernel/KerDefRecords.inc"
#include "qov/db/QovDbRecords.def"
// clang-format on

// SRTP master keys and salts as other clients store them (bytea), cut to this many bytes in a record.
#define QOV_MASTER_KEY_SIZE 128
static_assert(sizeof(DRUMLT_S_QOV_RTP_SOURCE::MasterKey) == QOV_MASTER_KEY_SIZE);
static_assert(sizeof(DRUMLT_S_QOV_STREAM::MasterKey) == QOV_MASTER_KEY_SIZE);

struct DbItf;

// Owner and object type numbers of the audio application in other areas' tables.
enum : int32_t {
  QOV_OBJECT_TYPE_APP = 0xF0000,            // SEC_ROLE_MAPS of a folder, SEC_USERS of a site, interface binds
  QOV_OBJECT_TYPE_SITE_ROLE = 0xF0001,      // SEC_ROLE_MAPS of a site
  QOV_ADDR_CONTAINER_MCAST = 983040,        // NET_ADDR_CONTAINER owned by a prop: multicast addresses
  QOV_ADDR_CONTAINER_UDP_PORT = 983041,     // NET_ADDR_CONTAINER owned by a prop: UDP ports
  QOV_ADDR_RANGE_BIND_RTP_SOURCE = 983040,  // NET_ADDR_RANGE_BIND owned by an RTP source
};

extern const DbTable QOV_FOLDER;
extern const DbTable QOV_SITE;
extern const DbTable QOV_AUDIO_EQ_PROFILE;
extern const DbTable QOV_AUDIO_PROFILE;
extern const DbTable QOV_CATEGORY;
extern const DbTable QOV_COLOUR;
extern const DbTable QOV_COLOUR_MAP;
extern const DbTable QOV_CONTACT;
extern const DbTable QOV_DEV;
extern const DbTable QOV_DEV_ACCESSORY;
extern const DbTable QOV_DEV_ACCESSORY_CONTROL;
extern const DbTable QOV_DEV_ACCESSORY_STAT;
extern const DbTable QOV_DIS_DEV;
extern const DbTable QOV_DEV_APP;
extern const DbTable QOV_DISPLAY_PROFILE;
extern const DbTable QOV_DEV_DISPLAY;
extern const DbTable QOV_DEV_HISTORY;
extern const DbTable QOV_DEV_SCREENING_HISTORY;
extern const DbTable QOV_DEV_SCREENING_STAT;
extern const DbTable QOV_DEV_SINK;
extern const DbTable QOV_DEV_SINK_HISTORY;
extern const DbTable QOV_LIGHT_PROFILE;
extern const DbTable QOV_TEXT_SOURCE;
extern const DbTable QOV_TEXT_PROFILE;
extern const DbTable QOV_DEV_SOURCE;
extern const DbTable QOV_PROP;
extern const DbTable QOV_DEV_SINK_STAT;
extern const DbTable QOV_DEV_SOURCE_INPUT;
extern const DbTable QOV_DIS_DEV_SITE;
extern const DbTable QOV_GLOBAL_PROP;
extern const DbTable QOV_GROUP;
extern const DbTable QOV_LIBRARY;
extern const DbTable QOV_LIBRARY_ITEM;
extern const DbTable QOV_MAINTENANCE;
extern const DbTable QOV_PG_ANN;
extern const DbTable QOV_PG_ANN_BIND;
extern const DbTable QOV_PG_ANN_ITEM;
extern const DbTable QOV_PLAYLIST;
extern const DbTable QOV_PLAYLIST_ITEM;
extern const DbTable QOV_PROP_CATEGORY;
extern const DbTable QOV_PROP_CATEGORY_STAT;
extern const DbTable QOV_PROP_SET;
extern const DbTable QOV_PROP_SOURCE;
extern const DbTable QOV_PROP_SET_SOURCE;
extern const DbTable QOV_PROP_SOURCE_STAT;
extern const DbTable QOV_PROP_STAT;
extern const DbTable QOV_RTP_SOURCE;
extern const DbTable QOV_RTP_SOURCE_PT;
extern const DbTable QOV_SESSION_QUEUE;
extern const DbTable QOV_SCHED_EVENT;
extern const DbTable QOV_SESSION;
extern const DbTable QOV_SESSION_HISTORY;
extern const DbTable QOV_SESSION_QUEUE_ITEM;
extern const DbTable QOV_SESSION_SOURCE_STAT;
extern const DbTable QOV_STREAM;
extern const DbTable QOV_SYSTEM_HISTORY;
extern const DbTable QOV_TEMPORARY;
extern const DbTable QOV_TMPL;
extern const DbTable QOV_TMPL_BIND;
extern const DbTable QOV_TMPL_SET;
extern const DbTable QOV_TMPL_SET_SOURCE;
extern const DbTable QOV_TMPL_SET_TARGET;
extern const DbTable QOV_ZONE;
extern const DbTable QOV_TMPL_ZONE_EXCEPTION;
extern const DbTable QOV_UPDATE_HISTORY;
extern const DbTable QOV_USER;
extern const DbTable QOV_USER_BIND;
extern const DbTable QOV_USER_LOGIN_HISTORY;
extern const DbTable QOV_USER_NOTIFY;
extern const DbTable QOV_USER_NOTIFY_CONFIRM;
extern const DbTable QOV_USER_NOTIFY_UNSUBSCRIBE;
extern const DbTable QOV_WEB_ENDPOINT;
extern const DbTable QOV_ZONE_ACCESSORY;
extern const DbTable QOV_ZONE_BIND;
extern const DbTable QOV_ZONE_SINK;

// The audio tables in creation order, null-terminated; the last is AUTO_UPDATES of zrlib/ctrl/winupd, which
// owns that table and its module (list it once: this list replaces WinUpdTables() in a catalog).
const DbTable* const* QovDbTables();
// The SIP stack tables that the audio tables and functions read (zrlib/sip/db, SipDbTables() lists
// them for a catalog).
extern const DbTable SIP_STACK_USERS;
extern const DbTable SIP_STACK_CFG;
extern const DbTable SIP_STACK_REGISTRAR;

// The id of the installation's default site (the QOV_SITE row carrying the global Uuid), read with
// "select zrf_QOV_GET_DEFAULT_SITE_ID() as Id"; -1 when there is none. Runs inside a DB request.
int32_t QovDbDefaultSiteId(DbItf* itf);
