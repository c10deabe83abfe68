// The trigger bodies of the six history tables and of the user notifications. Each history keeps
// itself bounded: an insert first prunes the rows older than the site's HistoryDays and then the
// oldest ones beyond HistoryItems, stamps the new row with the current time, and is dropped (no
// error, no row) when the site that gives the limits has history switched off or is not found.
#include "qov/db/QovDbInternal.h"

namespace qovdb {
namespace {

// The private site: the one carrying the Uuid of the first global settings row.
constexpr const char kPrivateSite[] =
    "from QOV_SITE s where s.Uuid=(select g.Uuid from QOV_GLOBAL_PROP g order by g.Id limit 1)";

struct History {
  const char* Table;
  const char* Limits;  // the statement that reads var_items and var_days (after any extra reads)
  const char* Scope;   // which rows of the table the limits bound (alias h)
  bool StampUpdates;   // an update stamps Time too
};

constexpr History kUpdate = {
    "QOV_UPDATE_HISTORY",
    "select s.Id,s.HistoryItems,s.HistoryDays into var_site,var_items,var_days from QOV_SITE s where "
    "s.Id=NEW.SiteId;",
    "h.SiteId=var_site", false};
constexpr History kSystem = {"QOV_SYSTEM_HISTORY", nullptr, "true", true};
constexpr History kSession = {
    "QOV_SESSION_HISTORY",
    "select s.HistoryItems,s.HistoryDays into var_items,var_days from QOV_DEV v join QOV_SITE s on "
    "s.Id=v.SiteId where v.Id=var_dev;",
    "true", false};
constexpr History kDev = {
    "QOV_DEV_HISTORY",
    "select s.HistoryItems,s.HistoryDays into var_items,var_days from QOV_DEV v join QOV_SITE s on "
    "s.Id=v.SiteId where v.Id=NEW.DevId;",
    "true", false};
constexpr History kScreening = {
    "QOV_DEV_SCREENING_HISTORY",
    "select s.HistoryItems,s.HistoryDays into var_items,var_days from QOV_SITE s where s.Id=(case "
    "NEW.ObjectType when 0 then NEW.ObjectId when 1 then (select z.SiteId from QOV_ZONE z where "
    "z.Id=NEW.ObjectId) when 2 then (select v.SiteId from QOV_DEV v where v.Id=NEW.ObjectId) end);",
    "true", false};
constexpr History kLogin = {"QOV_USER_LOGIN_HISTORY", nullptr, "true", true};

void PruneBefore(DbGen* gen, int declare, const History& t) {
  const bool session = &t == &kSession;
  if (declare) {
    DbGenPrintf(gen, "var_items integer;");
    DbGenPrintf(gen, "var_days integer;");
    DbGenPrintf(gen, "var_n integer;");
    if (&t == &kUpdate) DbGenPrintf(gen, "var_site integer;");
    if (session) {
      DbGenPrintf(gen, "var_dev integer;");
      DbGenPrintf(gen, "var_name text;");
    }
    return;
  }
  DbGenPrintf(gen, "IF #insert THEN");
  if (session)
    DbGenPrintf(
        gen, "\tselect d.DevId,d.Name into var_dev,var_name from QOV_DEV_SOURCE d where d.Id=NEW.SourceId;");
  if (t.Limits)
    DbGenPrintf(gen, "\t%s", t.Limits);
  else
    DbGenPrintf(gen, "\tselect s.HistoryItems,s.HistoryDays into var_items,var_days %s;", kPrivateSite);
  DbGenPrintf(gen, "\tIF var_items>0 AND var_days>0 THEN");
  DbGenPrintf(gen,
              "\t\tdelete from %s h where %s and extract(epoch from (localtimestamp-h.Time))/86400>var_days;",
              t.Table, t.Scope);
  DbGenPrintf(gen, "\t\tselect count(*) into var_n from %s h where %s;", t.Table, t.Scope);
  // Room for the new row: at most Items rows together with it.
  DbGenPrintf(gen, "\t\tIF var_n>=var_items THEN");
  DbGenPrintf(gen,
              "\t\t\tdelete from %s where Id in (select h.Id from %s h where %s order by h.Time limit "
              "var_n-var_items+1);",
              t.Table, t.Table, t.Scope);
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\t\t#set_column(Time,localtimestamp)");
  if (session) DbGenPrintf(gen, "\t\t#set_column(SourceName,var_name)");
  DbGenPrintf(gen, "\tELSE");
  DbGenPrintf(gen, "\t\tret=null;");
  DbGenPrintf(gen, "\tEND IF;");
  if (t.StampUpdates) {
    DbGenPrintf(gen, "ELSIF #update THEN");
    DbGenPrintf(gen, "\t#set_column(Time,localtimestamp)");
  }
  DbGenPrintf(gen, "END IF;");
}

}  // namespace

void QovHistoryPruneBody(DbGen* gen, int declare, const char* table, const char* limits) {
  const History t = {table, limits, "true", false};
  PruneBefore(gen, declare, t);
}

namespace {

void UpdateBefore(DbGen* gen, int declare, uint32_t) {
  PruneBefore(gen, declare, kUpdate);
}
void SystemBefore(DbGen* gen, int declare, uint32_t) {
  PruneBefore(gen, declare, kSystem);
}
void SessionBefore(DbGen* gen, int declare, uint32_t) {
  PruneBefore(gen, declare, kSession);
}
void DevBefore(DbGen* gen, int declare, uint32_t) {
  PruneBefore(gen, declare, kDev);
}
void ScreeningBefore(DbGen* gen, int declare, uint32_t) {
  PruneBefore(gen, declare, kScreening);
}
void LoginBefore(DbGen* gen, int declare, uint32_t) {
  PruneBefore(gen, declare, kLogin);
}

// The subscribers read the row themselves: the payload names its Id (null on a delete).
void IdAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parjava_json_columns(new,Id)");
}

// A new screening result raises the one DEV_SCREENING notification of the users.
void ScreeningAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #insert THEN");
  DbGenPrintf(
      gen,
      "\tinsert into QOV_USER_NOTIFY (Type,Time) values (1,localtimestamp) on conflict (Type) do update "
      "set Time=localtimestamp;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,Status)");
}

}  // namespace

const DbGenCallback kQovUpdateHistoryBefore[] = {UpdateBefore};
const DbGenCallback kQovSystemHistoryBefore[] = {SystemBefore};
const DbGenCallback kQovSessionHistoryBefore[] = {SessionBefore};
const DbGenCallback kQovDevHistoryBefore[] = {DevBefore};
const DbGenCallback kQovDevScreeningHistoryBefore[] = {ScreeningBefore};
const DbGenCallback kQovUserLoginHistoryBefore[] = {LoginBefore};
const DbGenCallback kQovHistoryIdAfter[] = {IdAfter};
const DbGenCallback kQovDevScreeningHistoryAfter[] = {ScreeningAfter};

}  // namespace qovdb
