// The audio tables in the order the DB layer creates them (each table's triggers and stored functions
// right after it), and the empty AFTER body of the session queue items.
#include "qov/db/QovDbInternal.h"
#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/core/siptypes/SipTypes.h"
#include "zrlib/core/util/KerUtil.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/sec/secitf/SecItf.h"

namespace qovdb {
namespace {

// The queue items carry no notify flag, yet their subscribers must see every change: an AFTER body
// that adds nothing makes the layer raise the plain notification.
void EmptyAfter(DbGen*, int, uint32_t) {}

}  // namespace

// A callback list with one entry that writes nothing: its presence is what matters, not its work.
// A const array at namespace scope is local to its file unless an extern declaration comes before
// it, so that declaration must be visible here if tables defined elsewhere are to point to the
// list. EmptyAfter can stay in the unnamed namespace because it is reached through this pointer.
const DbGenCallback kQovEmptyAfter[] = {EmptyAfter};

namespace {
// The check writes each item's state: the items are not const. Values come from the C enumerations.
// clang-format off
#undef KER_DEF_ENUM_BEGIN
#undef KER_DEF_ENUM_VALUE
#undef KER_DEF_ENUM_END
#undef KER_DEF_RECORD_BEGIN
#undef KER_DEF_FIELD
#undef KER_DEF_FIELD_ARRAY
#undef KER_DEF_RECORD_END
// First pass over types.def, which writes one item array per enumeration. An enumeration E with
// the values A and B becomes DbEnumItem g_items_E[] = { DB_ENUM_ITEM(E, A), DB_ENUM_ITEM(E, B),
// };. The record and field macros stay undefined, as the records are not wanted here. The #undef
// lines above drop definitions left by earlier includes, since defining a macro again with a
// different body is an error.
#define KER_DEF_ENUM_BEGIN(ENUM) DbEnumItem g_items_##ENUM[] = {
// The number given in types.def is dropped and only the name is used. The comma after each item
// also follows the last one, which an initializer list allows.
#define KER_DEF_ENUM_VALUE(ENUM, NAME, value) DB_ENUM_ITEM(ENUM, NAME),
#define KER_DEF_ENUM_END(ENUM) };
#include "qov/db/types.def"
// clang-format on
DbEnumItem g_items_APP_E_RESULT_TYPE[] = {
    DB_ENUM_ITEM(APP_E_RESULT_TYPE, GENERAL),  DB_ENUM_ITEM(APP_E_RESULT_TYPE, ERRNO),
    DB_ENUM_ITEM(APP_E_RESULT_TYPE, WINERR),   DB_ENUM_ITEM(APP_E_RESULT_TYPE, HRESULT),
    DB_ENUM_ITEM(APP_E_RESULT_TYPE, CDRI),     DB_ENUM_ITEM(APP_E_RESULT_TYPE, NET),
    DB_ENUM_ITEM(APP_E_RESULT_TYPE, MEDIA),    DB_ENUM_ITEM(APP_E_RESULT_TYPE, FS),
    DB_ENUM_ITEM(APP_E_RESULT_TYPE, CP_CAUSE), DB_ENUM_ITEM(APP_E_RESULT_TYPE, QOV)};
// This enumeration and the others written out by hand do not come from types.def, so a value added
// to the C enumeration does not appear here by itself and needs its own entry. The array must be
// called g_items_ followed by the exact enumeration name, because QOV_ENUM_DESC builds that name
// from its argument.
DbEnumItem g_items_MEDIA_E_AUDIO_CODING[] = {
    DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, PCM),       DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, G711_ULAW),
    DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, G711_ALAW), DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, G722),
    DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, G723),      DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, G726),
    DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, G728),      DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, G729),
    DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, GSM),       DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, MP2),
    DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, MP3),       DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, AAC),
    DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, OPUS),      DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, VORBIS),
    DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, FLAC),      DB_ENUM_ITEM(MEDIA_E_AUDIO_CODING, WMA)};
// The descriptor takes its item count from the array, so an entry added or removed here needs no
// second change further down.
DbEnumItem g_items_MEDIA_E_SAMPLE_FORMAT[] = {
    DB_ENUM_ITEM(MEDIA_E_SAMPLE_FORMAT, S8),    DB_ENUM_ITEM(MEDIA_E_SAMPLE_FORMAT, S16),
    DB_ENUM_ITEM(MEDIA_E_SAMPLE_FORMAT, S24),   DB_ENUM_ITEM(MEDIA_E_SAMPLE_FORMAT, S32),
    DB_ENUM_ITEM(MEDIA_E_SAMPLE_FORMAT, FLOAT), DB_ENUM_ITEM(MEDIA_E_SAMPLE_FORMAT, DOUBLE)};
// The descriptor covers the values that have an entry here, eight suites in this case; a suite
// without one has no item to be found by.
DbEnumItem g_items_SDP_E_CRYPTO_SUITE[] = {DB_ENUM_ITEM(SDP_E_CRYPTO_SUITE, AES_CM_128_HMAC_SHA1_80),
                                           DB_ENUM_ITEM(SDP_E_CRYPTO_SUITE, AES_CM_128_HMAC_SHA1_32),
                                           DB_ENUM_ITEM(SDP_E_CRYPTO_SUITE, AES_192_CM_HMAC_SHA1_80),
                                           DB_ENUM_ITEM(SDP_E_CRYPTO_SUITE, AES_192_CM_HMAC_SHA1_32),
                                           DB_ENUM_ITEM(SDP_E_CRYPTO_SUITE, AES_256_CM_HMAC_SHA1_80),
                                           DB_ENUM_ITEM(SDP_E_CRYPTO_SUITE, AES_256_CM_HMAC_SHA1_32),
                                           DB_ENUM_ITEM(SDP_E_CRYPTO_SUITE, F8_128_HMAC_SHA1_80),
                                           DB_ENUM_ITEM(SDP_E_CRYPTO_SUITE, SEED_CTR_128_HMAC_SHA1_80)};
// Like the other item arrays it is local to this file, and other code gets to it through the
// descriptor's pointer. It lives as long as the program, so that pointer stays valid.
DbEnumItem g_items_NET_E_PTP_STATUS[] = {
    DB_ENUM_ITEM(NET_E_PTP_STATUS, DISABLED), DB_ENUM_ITEM(NET_E_PTP_STATUS, ZRLIB_BRIDGE),
    DB_ENUM_ITEM(NET_E_PTP_STATUS, ZRLIB_HOAX), DB_ENUM_ITEM(NET_E_PTP_STATUS, IEEE_1588_SOFTWARE),
    DB_ENUM_ITEM(NET_E_PTP_STATUS, IEEE_1588_HARDWARE)};
}  // namespace

// Joins an item array to its name and length. For NET_E_PTP_STATUS it gives kEnum_NET_E_PTP_STATUS
// = {"NET_E_PTP_STATUS", 5, g_items_NET_E_PTP_STATUS};. The descriptor is const but its items are
// not, so the check can still write their state through it. These definitions stand after the
// unnamed namespace has closed, so that they can be named from other files, which is why they
// cannot be written in the same pass as the arrays.
#define QOV_ENUM_DESC(ENUM) const DbEnumDesc kEnum_##ENUM = {#ENUM, Count(g_items_##ENUM), g_items_##ENUM};
// clang-format off
#undef KER_DEF_ENUM_BEGIN
#undef KER_DEF_ENUM_VALUE
#undef KER_DEF_ENUM_END
#undef KER_DEF_RECORD_BEGIN
#undef KER_DEF_FIELD
#undef KER_DEF_FIELD_ARRAY
#undef KER_DEF_RECORD_END
// Second pass over the same types.def, now one descriptor per enumeration. The end macro is enough
// because it carries the enumeration's name; the values were dealt with in the first pass. An
// enumeration added to types.def thus gets its array and its descriptor with no change here, while
// one written out by hand needs both an array above and a QOV_ENUM_DESC line below.
#define KER_DEF_ENUM_END(ENUM) QOV_ENUM_DESC(ENUM)
#include "qov/db/types.def"
// clang-format on
QOV_ENUM_DESC(APP_E_RESULT_TYPE)
QOV_ENUM_DESC(MEDIA_E_AUDIO_CODING)
QOV_ENUM_DESC(MEDIA_E_SAMPLE_FORMAT)
QOV_ENUM_DESC(SDP_E_CRYPTO_SUITE)
QOV_ENUM_DESC(NET_E_PTP_STATUS)
#undef QOV_ENUM_DESC

}  // namespace qovdb

// Besides returning the list, each call registers this application's parts of two triggers that
// belong to other modules. A catalog that takes its audio tables from here therefore gets those
// parts too, whereas one that names the tables directly does not. Calling it again is harmless to
// the list, which is built once, and hands over the same two parts.
const DbTable* const* QovDbTables() {
  // The order is by dependency, not by name: a table must stand after those its foreign keys refer
  // to. That is why QOV_ZONE comes between the template tables, ahead of QOV_TMPL_ZONE_EXCEPTION,
  // and not with the other zone tables at the end. Put a new table behind the ones it refers to
  // and before the closing nullptr, which is the only mark of the end, as no count is returned.
  // The array is static, so the returned pointer stays valid after the call.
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
  // The user rows belong to the security module; the web sessions that name them are ours.
  SecItfSetUserAfterExtra(qovdb::kQovSecUsersAfter);
  // Both parts are registered by this point, so a caller that generates the tables from the
  // returned list does so with them in place.
  return kTables;
}
