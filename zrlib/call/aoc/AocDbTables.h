// The charging tables (AOCT_): their row records, descriptors and queries.
//
// Calls: the DB layer's descriptors (zrlib/db/db).
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbSchema.h"

struct AOCT_S_TARIF_NAME {
  int32_t Id;
  char* Name;
};
struct AOCT_S_CREDIT_OBJ {
  int32_t Id, ObjType, ObjId, TarifNameId;
};
struct AOCT_S_TARIF_CROSS {
  int32_t Id, TarifNameId, PrefixType, PrefixId;
  char* Prefix;
  int32_t TarifId;
};
// AOCT_TARIF_ZONES and AOCT_TARIF_VIPS share the row form.
struct AOCT_S_TARIF_ZONE {
  int32_t SubId, Id;
  char* Prefix;
};
using AOCT_S_TARIF_VIP = AOCT_S_TARIF_ZONE;
struct AOCT_S_TARIF {
  int32_t Id, TimeCond, TarifNameId, Notation, TarifDescId, CreditId, MaxCallLen;
};
struct AOCT_S_TARIF_DESC {
  int32_t SubId, Id, Priority, MinutePriceMult, PayTimeMinimal, PayInterval, ValidTime;
  char* Note;
  int32_t UnitTime;
};
struct AOCT_S_CREDIT_NAME {
  int32_t CreditId, TarifNameId;
  char* CreditName;
};
struct AOCT_S_CREDIT {
  int32_t Id, ObjType, ObjId, CreditId, TarifNameId;
  int32_t LimitSecMon, LimitSec, SpentSec;
  int32_t LimitPriceMultMon, LimitPriceMult, SpentPriceMult;
  int32_t LimitSmsMon, LimitSms, SpentSms;
  int32_t ReloadMonthDay, Mode, MaxSecReload, MaxSmsReload, MinSecToNewCall;
  int64_t LastReloadTime;  // 100-ns units since 1601-01-01
};

extern const DbTable AOCT_TARIF_NAMES;
extern const DbTable AOCT_CREDIT_OBJS;
extern const DbTable AOCT_TARIF_CROSSS;
extern const DbTable AOCT_TARIF_ZONES;
extern const DbTable AOCT_TARIF_VIPS;
extern const DbTable AOCT_TARIFS;
extern const DbTable AOCT_TARIF_DESCS;
extern const DbTable AOCT_CREDIT_NAMES;
// Raises change events: 256/512/1024 seconds, messages, price exhausted; 32768/65536/131072 reloaded;
// 2048/4096/16384 a monthly allowance changed; 8192 the reload day changed; a delete carries the old
// row's {ObjType, ObjId, CreditId} as its JSON ParString.
extern const DbTable AOCT_CREDITS;
struct DbGen;
void AocCreditsTrig(DbGen* gen, int declare, uint32_t index);

extern const DbCursor AOCI_CREDIT_OBJS_OBJ;     // ObjType, ObjId
extern const DbCursor AOCI_TARIF_CROSSS_TNID;   // TarifNameId; by Id
extern const DbCursor AOCI_TARIF_ZONES_PREFIX;  // Id; by SubId
extern const DbCursor AOCI_TARIF_VIPS_PREFIX;   // Id; by SubId
extern const DbCursor AOCI_TARIF_DESCS_PRIOR;   // Id; by Priority, then SubId
extern const DbCursor AOCI_CREDITS_OBJ;         // ObjType, ObjId, CreditId
