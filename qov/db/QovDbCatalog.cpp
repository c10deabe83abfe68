// The audio tables in the order the DB layer creates them (each table's triggers and stored functions
// right after it), and the empty AFTER body of the session queue items.
#include "qov/db/QovDbInternal.h"

namespace qovdb {
namespace {

// The queue items carry no notify flag, yet their subscribers must see every change: an AFTER body
// that adds nothing makes the layer raise the plain notification.
void EmptyAfter(DbGen*, int, uint32_t) {}

}  // namespace

const DbGenCallback kQovEmptyAfter[] = {EmptyAfter};

namespace {
// The check writes each item's state: the items are not const.
DbEnumItem g_defaultBoolItems[] = {DB_ENUM_ITEM(DRUMLT_E_QOV_DEFAULT_BOOL, DEFAULT),
                                   DB_ENUM_ITEM(DRUMLT_E_QOV_DEFAULT_BOOL, FALSE),
                                   DB_ENUM_ITEM(DRUMLT_E_QOV_DEFAULT_BOOL, TRUE)};
DbEnumItem g_sessionOwnerItems[] = {DB_ENUM_ITEM(DRUMLT_E_QOV_SESSION_OWNER_TYPE, UNKNOWN),
                                    DB_ENUM_ITEM(DRUMLT_E_QOV_SESSION_OWNER_TYPE, SCHEDULER),
                                    DB_ENUM_ITEM(DRUMLT_E_QOV_SESSION_OWNER_TYPE, SIP_ACCOUNT),
                                    DB_ENUM_ITEM(DRUMLT_E_QOV_SESSION_OWNER_TYPE, SIP_USER),
                                    DB_ENUM_ITEM(DRUMLT_E_QOV_SESSION_OWNER_TYPE, CONTROL),
                                    DB_ENUM_ITEM(DRUMLT_E_QOV_SESSION_OWNER_TYPE, QUEUE),
                                    DB_ENUM_ITEM(DRUMLT_E_QOV_SESSION_OWNER_TYPE, WEB)};
DbEnumItem g_resultTypeItems[] = {
    DB_ENUM_ITEM(APP_E_RESULT_TYPE, GENERAL),  DB_ENUM_ITEM(APP_E_RESULT_TYPE, ERRNO),
    DB_ENUM_ITEM(APP_E_RESULT_TYPE, WINERR),   DB_ENUM_ITEM(APP_E_RESULT_TYPE, HRESULT),
    DB_ENUM_ITEM(APP_E_RESULT_TYPE, CDRI),     DB_ENUM_ITEM(APP_E_RESULT_TYPE, NET),
    DB_ENUM_ITEM(APP_E_RESULT_TYPE, MEDIA),    DB_ENUM_ITEM(APP_E_RESULT_TYPE, FS),
    DB_ENUM_ITEM(APP_E_RESULT_TYPE, CP_CAUSE), DB_ENUM_ITEM(APP_E_RESULT_TYPE, QOV)};
}  // namespace

const DbEnumDesc kEnumDefaultBool = {"DRUMLT_E_QOV_DEFAULT_BOOL", Count(g_defaultBoolItems),
                                     g_defaultBoolItems};
const DbEnumDesc kEnumSessionOwnerType = {"DRUMLT_E_QOV_SESSION_OWNER_TYPE", Count(g_sessionOwnerItems),
                                          g_sessionOwnerItems};
const DbEnumDesc kEnumResultType = {"APP_E_RESULT_TYPE", Count(g_resultTypeItems), g_resultTypeItems};

}  // namespace qovdb

const DbTable* const* QovDbTables() {
  static const DbTable* const kTables[] = {&QOV_FOLDER,
                                           &QOV_SITE,
                                           &QOV_AUDIO_EQ_PROFILE,
                                           &QOV_AUDIO_PROFILE,
                                           &QOV_CATEGORY,
                                           &QOV_COLOUR,
                                           &QOV_COLOUR_MAP,
                                           &QOV_CONTACT,
                                           &QOV_DEV,
                                           &QOV_DEV_ACCESSORY,
                                           &QOV_DEV_ACCESSORY_CONTROL,
                                           &QOV_DEV_ACCESSORY_STAT,
                                           &QOV_DIS_DEV,
                                           &QOV_DEV_APP,
                                           &QOV_DISPLAY_PROFILE,
                                           &QOV_DEV_DISPLAY,
                                           &QOV_DEV_HISTORY,
                                           &QOV_DEV_SCREENING_HISTORY,
                                           &QOV_DEV_SCREENING_STAT,
                                           &QOV_DEV_SINK,
                                           &QOV_DEV_SINK_HISTORY,
                                           &QOV_LIGHT_PROFILE,
                                           &QOV_TEXT_SOURCE,
                                           &QOV_TEXT_PROFILE,
                                           &QOV_DEV_SOURCE,
                                           &QOV_PROP,
                                           &QOV_DEV_SINK_STAT,
                                           &QOV_DEV_SOURCE_INPUT,
                                           &QOV_DIS_DEV_SITE,
                                           &QOV_GLOBAL_PROP,
                                           &QOV_GROUP,
                                           &QOV_LIBRARY,
                                           &QOV_LIBRARY_ITEM,
                                           &QOV_MAINTENANCE,
                                           &QOV_PG_ANN,
                                           &QOV_PG_ANN_BIND,
                                           &QOV_PG_ANN_ITEM,
                                           &QOV_PLAYLIST,
                                           &QOV_PLAYLIST_ITEM,
                                           &QOV_PROP_CATEGORY,
                                           &QOV_PROP_CATEGORY_STAT,
                                           &QOV_PROP_SET,
                                           &QOV_PROP_SOURCE,
                                           &QOV_PROP_SET_SOURCE,
                                           &QOV_PROP_SOURCE_STAT,
                                           &QOV_PROP_STAT,
                                           &QOV_RTP_SOURCE,
                                           &QOV_RTP_SOURCE_PT,
                                           &QOV_SESSION_QUEUE,
                                           &QOV_SCHED_EVENT,
                                           &QOV_SESSION,
                                           &QOV_SESSION_HISTORY,
                                           &QOV_SESSION_QUEUE_ITEM,
                                           &QOV_SESSION_SOURCE_STAT,
                                           &QOV_STREAM,
                                           &QOV_SYSTEM_HISTORY,
                                           &QOV_TEMPORARY,
                                           &QOV_TMPL,
                                           &QOV_TMPL_BIND,
                                           &QOV_TMPL_SET,
                                           &QOV_TMPL_SET_SOURCE,
                                           &QOV_TMPL_SET_TARGET,
                                           &QOV_ZONE,
                                           &QOV_TMPL_ZONE_EXCEPTION,
                                           &QOV_UPDATE_HISTORY,
                                           &QOV_USER,
                                           &QOV_USER_BIND,
                                           &QOV_USER_LOGIN_HISTORY,
                                           &QOV_USER_NOTIFY,
                                           &QOV_USER_NOTIFY_CONFIRM,
                                           &QOV_USER_NOTIFY_UNSUBSCRIBE,
                                           &QOV_WEB_ENDPOINT,
                                           &QOV_ZONE_ACCESSORY,
                                           &QOV_ZONE_BIND,
                                           &QOV_ZONE_SINK,
                                           &AUTO_UPDATES,
                                           nullptr};
  // The settings row belongs to the update module; the notification it raises is ours. A catalog
  // with these tables generates the row's body with our part.
  WinUpdSetAfterExtra(qovdb::kQovAutoUpdatesAfter);
  return kTables;
}
