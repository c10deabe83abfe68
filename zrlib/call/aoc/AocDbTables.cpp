// The charging tables: columns (record members in upper case), keys and queries.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#include "zrlib/call/aoc/AocDbTables.h"

#include <cstddef>
#include <cstdio>
#include <initializer_list>

#include "zrlib/db/db/DbGen.h"

namespace {

// Column descriptors keep the address of their default, not its value, so these must be named
// objects that live as long as the tables.
const int32_t kZero = 0, kMinusOne = -1, kOne = 1, kPrefix = 2;
// LASTRELOADTIME is eight bytes wide and points its default here; kZero holds only four.
const int64_t kZero64 = 0;

// The initializer is positional and must follow the member order of DbColumn. Note that kind and
// flags change places between the parameter list and the initializer.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}

// Taking the array by reference keeps its type, so sizeof covers all elements: kTarifNameCols
// gives 2. A pointer would also compile but give a wrong count.
template <typename A>
constexpr uint32_t Count(const A& a) {
  return uint32_t(sizeof a / sizeof a[0]);
}

// A lookup value is a 4-byte integer. A nonzero sort marks a column that orders the rows, as
// PRIORITY does in kPrior.
constexpr DbCursorParam P(const char* name, uint32_t sort = 0) {
  return {name, DB_KIND_VALUE, DB_COL_INTEGER, 4, sort, 0};
}

}  // namespace

// The size is fixed at 4, so the member must be an int32_t. No default is given because the value
// is generated.
#define AOC_SERIAL(R, m, N) \
  Col(DB_COL_INTEGER, N, offsetof(R, m), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED)
// D must be the name of a static object, since its address is stored; a literal such as 0 does not
// compile.
#define AOC_INT(R, m, N, D) Col(DB_COL_INTEGER, N, offsetof(R, m), 4, DB_KIND_DEFAULT, &D)
// The offset is that of a char* member, while 255 is the column's text length and not the size of
// the member.
#define AOC_TEXT(R, m, N) Col(DB_COL_VARCHAR, N, offsetof(R, m), 255, DB_KIND_VALUE)

namespace {

using Tn = AOCT_S_TARIF_NAME;
const DbColumn kTarifNameCols[] = {AOC_SERIAL(Tn, Id, "ID"), AOC_TEXT(Tn, Name, "NAME")};

using Co = AOCT_S_CREDIT_OBJ;
const DbColumn kCreditObjCols[] = {AOC_SERIAL(Co, Id, "ID"), AOC_INT(Co, ObjType, "OBJTYPE", kZero),
                                   AOC_INT(Co, ObjId, "OBJID", kMinusOne),
                                   AOC_INT(Co, TarifNameId, "TARIFNAMEID", kMinusOne)};

using Tc = AOCT_S_TARIF_CROSS;
const DbColumn kCrossCols[] = {AOC_SERIAL(Tc, Id, "ID"),
                               AOC_INT(Tc, TarifNameId, "TARIFNAMEID", kMinusOne),
                               AOC_INT(Tc, PrefixType, "PREFIXTYPE", kPrefix),
                               AOC_INT(Tc, PrefixId, "PREFIXID", kMinusOne),
                               AOC_TEXT(Tc, Prefix, "PREFIX"),
                               AOC_INT(Tc, TarifId, "TARIFID", kMinusOne)};

using Tz = AOCT_S_TARIF_ZONE;
// SUBID is the row key, while ID may repeat: the rows sharing an ID form one list, which the
// cursor fetches by ID in SUBID order.
const DbColumn kListCols[] = {AOC_SERIAL(Tz, SubId, "SUBID"), AOC_INT(Tz, Id, "ID", kMinusOne),
                              AOC_TEXT(Tz, Prefix, "PREFIX")};
// Keep this in step with kListCols, because both tables use the record AOCT_S_TARIF_ZONE.
const DbColumn kVipCols[] = {AOC_SERIAL(Tz, SubId, "SUBID"), AOC_INT(Tz, Id, "ID", kMinusOne),
                             AOC_TEXT(Tz, Prefix, "PREFIX")};

using Tf = AOCT_S_TARIF;
const DbColumn kTarifCols[] = {AOC_SERIAL(Tf, Id, "ID"),
                               AOC_INT(Tf, TimeCond, "TIMECOND", kMinusOne),
                               AOC_INT(Tf, TarifNameId, "TARIFNAMEID", kMinusOne),
                               AOC_INT(Tf, Notation, "NOTATION", kZero),
                               AOC_INT(Tf, TarifDescId, "TARIFDESCID", kMinusOne),
                               AOC_INT(Tf, CreditId, "CREDITID", kMinusOne),
                               AOC_INT(Tf, MaxCallLen, "MAXCALLLEN", kZero)};

using Td = AOCT_S_TARIF_DESC;
// As in the prefix lists, SUBID identifies the row and ID groups several rows; PRIORITY orders
// them within the group.
const DbColumn kDescCols[] = {AOC_SERIAL(Td, SubId, "SUBID"),
                              AOC_INT(Td, Id, "ID", kMinusOne),
                              AOC_INT(Td, Priority, "PRIORITY", kZero),
                              AOC_INT(Td, MinutePriceMult, "MINUTEPRICEMULT", kZero),
                              AOC_INT(Td, PayTimeMinimal, "PAYTIMEMINIMAL", kZero),
                              AOC_INT(Td, PayInterval, "PAYINTERVAL", kZero),
                              AOC_INT(Td, ValidTime, "VALIDTIME", kZero),
                              AOC_TEXT(Td, Note, "NOTE"),
                              AOC_INT(Td, UnitTime, "UNITTIME", kZero)};

using Cn = AOCT_S_CREDIT_NAME;
const DbColumn kCreditNameCols[] = {AOC_SERIAL(Cn, CreditId, "CREDITID"),
                                    AOC_INT(Cn, TarifNameId, "TARIFNAMEID", kMinusOne),
                                    AOC_TEXT(Cn, CreditName, "CREDITNAME")};

using Cr = AOCT_S_CREDIT;
// LIMITSEC, LIMITPRICEMULT and LIMITSMS default to -1, which the trigger rules treat as no limit.
// A default of 0 would instead mean that nothing may be spent.
const DbColumn kCreditCols[] = {
    AOC_SERIAL(Cr, Id, "ID"),
    AOC_INT(Cr, ObjType, "OBJTYPE", kZero),
    AOC_INT(Cr, ObjId, "OBJID", kMinusOne),
    AOC_INT(Cr, CreditId, "CREDITID", kMinusOne),
    AOC_INT(Cr, TarifNameId, "TARIFNAMEID", kMinusOne),
    AOC_INT(Cr, LimitSecMon, "LIMITSECMON", kMinusOne),
    AOC_INT(Cr, LimitSec, "LIMITSEC", kMinusOne),
    AOC_INT(Cr, SpentSec, "SPENTSEC", kZero),
    AOC_INT(Cr, LimitPriceMultMon, "LIMITPRICEMULTMON", kZero),
    AOC_INT(Cr, LimitPriceMult, "LIMITPRICEMULT", kMinusOne),
    AOC_INT(Cr, SpentPriceMult, "SPENTPRICEMULT", kZero),
    AOC_INT(Cr, LimitSmsMon, "LIMITSMSMON", kMinusOne),
    AOC_INT(Cr, LimitSms, "LIMITSMS", kMinusOne),
    AOC_INT(Cr, SpentSms, "SPENTSMS", kZero),
    AOC_INT(Cr, ReloadMonthDay, "RELOADMONTHDAY", kOne),
    AOC_INT(Cr, Mode, "MODE", kZero),
    AOC_INT(Cr, MaxSecReload, "MAXSECRELOAD", kMinusOne),
    AOC_INT(Cr, MaxSmsReload, "MAXSMSRELOAD", kMinusOne),
    AOC_INT(Cr, MinSecToNewCall, "MINSECTONEWCALL", kMinusOne),
    Col(DB_COL_BIGINT, "LASTRELOADTIME", offsetof(Cr, LastReloadTime), 8, DB_KIND_DEFAULT, &kZero64)};

// The order here is the order in which callers pass their values: AocDbPortCreditObject gives the
// object type first, then the port.
const DbCursorParam kObj[] = {P("OBJTYPE"), P("OBJID")};
const DbCursorParam kTnid[] = {P("TARIFNAMEID")};
const DbCursorParam kList[] = {P("ID")};
// The PRIORITY entry is there for sorting but still counts as an element, so Count yields 2 for
// this cursor.
const DbCursorParam kPrior[] = {P("ID"), P("PRIORITY", 1)};
const DbCursorParam kCreditObj[] = {P("OBJTYPE"), P("OBJID"), P("CREDITID")};

}  // namespace

// The symbol itself becomes the table's name, so renaming one renames the other. &COLS[0] is
// handed over separately from the column list, which is why each column array starts with its
// AOC_SERIAL column.
#define AOC_TABLE(NAME, R, COLS)                            \
  const DbTable NAME = {#NAME,     DB_TABLE_F_SUBSCRIBABLE, \
                        0,         0,                       \
                        sizeof(R), &COLS[0],                \
                        nullptr,   nullptr,                 \
                        nullptr,   0,                       \
                        nullptr,   Count(COLS),             \
                        COLS,      0,                       \
                        nullptr,   0,                       \
                        nullptr,   0,                       \
                        nullptr,   {}};

// The extern declarations in the header give these const objects external linkage; without them
// each would be local to this file.
AOC_TABLE(AOCT_TARIF_NAMES, Tn, kTarifNameCols)
AOC_TABLE(AOCT_CREDIT_OBJS, Co, kCreditObjCols)
AOC_TABLE(AOCT_TARIF_CROSSS, Tc, kCrossCols)
AOC_TABLE(AOCT_TARIF_ZONES, Tz, kListCols)
AOC_TABLE(AOCT_TARIF_VIPS, Tz, kVipCols)
AOC_TABLE(AOCT_TARIFS, Tf, kTarifCols)
AOC_TABLE(AOCT_TARIF_DESCS, Td, kDescCols)
AOC_TABLE(AOCT_CREDIT_NAMES, Cn, kCreditNameCols)
namespace {
const DbGenCallback kCreditsAfter[] = {AocCreditsTrig};
}  // namespace
// Written out because AOC_TABLE stops before the callback members. The closing 1 is the number of
// entries in kCreditsAfter and must change with it; the other members follow the macro's pattern.
const DbTable AOCT_CREDITS = {"AOCT_CREDITS",
                              DB_TABLE_F_SUBSCRIBABLE,
                              0,
                              0,
                              sizeof(Cr),
                              &kCreditCols[0],
                              nullptr,
                              nullptr,
                              nullptr,
                              0,
                              nullptr,
                              Count(kCreditCols),
                              kCreditCols,
                              0,
                              nullptr,
                              0,
                              nullptr,
                              0,
                              nullptr,
                              {},
                              1,
                              kCreditsAfter};

// ORDER names the column that settles the row order, after any sort column among the parameters.
#define AOC_CURSOR(NAME, TABLE, ORDER, PARAMS) \
  const DbCursor NAME = {#NAME, &TABLE, ORDER, nullptr, 0, Count(PARAMS), PARAMS, {}};

AOC_CURSOR(AOCI_CREDIT_OBJS_OBJ, AOCT_CREDIT_OBJS, "ID", kObj)
AOC_CURSOR(AOCI_TARIF_CROSSS_TNID, AOCT_TARIF_CROSSS, "ID", kTnid)
AOC_CURSOR(AOCI_TARIF_ZONES_PREFIX, AOCT_TARIF_ZONES, "SUBID", kList)
AOC_CURSOR(AOCI_TARIF_VIPS_PREFIX, AOCT_TARIF_VIPS, "SUBID", kList)
AOC_CURSOR(AOCI_TARIF_DESCS_PRIOR, AOCT_TARIF_DESCS, "SUBID", kPrior)
AOC_CURSOR(AOCI_CREDITS_OBJ, AOCT_CREDITS, "ID", kCreditObj)

namespace {

// One chain of the trigger: the first condition that holds marks its bit.
void Chain(DbGen* gen, std::initializer_list<std::pair<const char*, int>> rules) {
  // Only the first rule opens with #if; the rest become #elseif, so one chain marks at most one
  // bit and the order of the rules decides which. The list must not be empty, or a lone #endif
  // would be written.
  bool first = true;
  for (const auto& [cond, bit] : rules) {
    DbGenPrintf(gen, "%s(%s)", first ? "#if" : "#elseif", cond);
    DbGenPrintf(gen, "    #set_event(%d)", bit);
    first = false;
  }
  DbGenPrintf(gen, "#endif");
}

// The rules of a price or message allowance (limit L, spent S): exhausted and reloaded bits.
void AllowanceRules(DbGen* gen, const char* l, const char* s, int exhausted, int reloaded) {
  // snprintf cuts silently, and a cut condition would end up in the trigger. The longest one,
  // built with the 14-letter price names, takes 131 characters, so 320 leaves room for longer
  // column names.
  char c[6][320];
  // Tests the crossing, not the state: with a limit of 100, spending going from 90 to 105 marks
  // the bit, but 105 to 110 does not, since the old value was already past the limit.
  snprintf(c[0], sizeof c[0], "NEW.%s>0 and OLD.%s<NEW.%s and NEW.%s>=NEW.%s", l, s, l, s, l);
  // With a limit of 0 the first spending counts as the crossing.
  snprintf(c[1], sizeof c[1], "NEW.%s=0 and OLD.%s<=0 and NEW.%s>0", l, s, s);
  // The way back: with a limit of 100, spending reset from 105 to 0 marks the reload.
  snprintf(c[2], sizeof c[2], "NEW.%s>0 and OLD.%s>=NEW.%s and NEW.%s<NEW.%s", l, s, l, s, l);
  // "is distinct from" treats null as an ordinary value, where <> would yield null and skip the
  // branch. This branch handles a change of spending under an unchanged limit.
  DbGenPrintf(gen, "#if(OLD.%s is distinct from NEW.%s and OLD.%s is not distinct from NEW.%s)", s, s, l, l);
  Chain(gen, {{c[0], exhausted}, {c[1], exhausted}, {c[2], reloaded}});
  DbGenPrintf(gen, "#elseif(OLD.%s is distinct from NEW.%s)", l, l);
  // Once the limit has changed, old spending is measured against the old limit and new against the
  // new: lowering 100 to 50 with 60 spent marks exhaustion. The buffers can be reused because
  // Chain has already printed the first set.
  snprintf(c[0], sizeof c[0], "NEW.%s>0 and OLD.%s>=0 and NEW.%s>=NEW.%s and OLD.%s<OLD.%s", l, l, s, l, s,
           l);
  // A negative old limit could not be exhausted, so no test of the old spending is needed.
  snprintf(c[1], sizeof c[1], "NEW.%s>=0 and OLD.%s<0 and NEW.%s>=NEW.%s", l, l, s, l);
  // Raising the limit from 50 to 100 with 60 spent marks the reload.
  snprintf(c[2], sizeof c[2], "NEW.%s>0 and OLD.%s>=0 and NEW.%s<NEW.%s and OLD.%s>=OLD.%s", l, l, s, l, s,
           l);
  // Lifting the limit marks a reload whatever has been spent.
  snprintf(c[3], sizeof c[3], "NEW.%s<0 and OLD.%s>=0", l, l);
  Chain(gen, {{c[0], exhausted}, {c[1], exhausted}, {c[2], reloaded}, {c[3], reloaded}});
  DbGenPrintf(gen, "#endif");
}

}  // namespace

// Nothing is written in the declaration pass, as the rules need no variables of their own.
void AocCreditsTrig(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#if(#delete)");
  // These three columns are also the lookup key of AOCI_CREDITS_OBJ, so the event still identifies
  // a row that can no longer be read.
  DbGenPrintf(gen, "    #set_parstring_json_columns(OLD,ObjType,ObjId,CreditId)");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if(#update)");
  // MinSecToNewCall belongs to the limit because it moves the reload threshold down to
  // LimitSec-MinSecToNewCall. The text is used three times, so the branches below stay
  // complementary.
  const char* secLimitsSame =
      "OLD.LimitSec is not distinct from NEW.LimitSec and OLD.MinSecToNewCall is not distinct from "
      "NEW.MinSecToNewCall";
  DbGenPrintf(gen, "#if(OLD.SpentSec is distinct from NEW.SpentSec and %s)", secLimitsSame);
  // With LimitSec 600 and MinSecToNewCall 60, going from 590 to 610 marks exhaustion. Falling from
  // 610 to 560 marks nothing; the reload needs 540 or less.
  Chain(gen,
        {{"NEW.LimitSec>0 and OLD.SpentSec<NEW.LimitSec and NEW.SpentSec>=NEW.LimitSec", 256},
         {"NEW.LimitSec=0 and OLD.SpentSec<=0 and NEW.SpentSec>0", 256},
         {"NEW.LimitSec>0 and NEW.MinSecToNewCall<=0 and OLD.SpentSec>=NEW.LimitSec and "
          "NEW.SpentSec<NEW.LimitSec",
          32768},
         {"NEW.LimitSec>0 and NEW.MinSecToNewCall>0 and OLD.SpentSec>NEW.LimitSec-NEW.MinSecToNewCall and "
          "NEW.SpentSec<=NEW.LimitSec-NEW.MinSecToNewCall",
          32768}});
  // The comparison never yields null, so its negation covers exactly the remaining updates.
  DbGenPrintf(gen, "#elseif(not (%s))", secLimitsSame);
  // Old and new rows are each judged by their own limits. With LimitSec 600 and 560 spent, raising
  // MinSecToNewCall from 0 to 60 marks 256, as 620 exceeds 600. Raising LimitSec to 700 afterwards
  // marks 32768, because 560 is within 640 but was above 540.
  Chain(
      gen,
      {{"NEW.LimitSec>0 and OLD.LimitSec>=0 and NEW.MinSecToNewCall<=0 and NEW.SpentSec>=NEW.LimitSec and "
        "OLD.SpentSec<OLD.LimitSec",
        256},
       {"NEW.LimitSec>0 and OLD.LimitSec>=0 and NEW.MinSecToNewCall>0 and "
        "NEW.SpentSec+NEW.MinSecToNewCall>NEW.LimitSec and OLD.SpentSec+OLD.MinSecToNewCall<=OLD.LimitSec",
        256},
       {"NEW.LimitSec>=0 and OLD.LimitSec<0 and NEW.MinSecToNewCall<=0 and NEW.SpentSec>=NEW.LimitSec", 256},
       {"NEW.LimitSec>=0 and OLD.LimitSec<0 and NEW.MinSecToNewCall>0 and "
        "NEW.SpentSec+NEW.MinSecToNewCall>NEW.LimitSec",
        256},
       {"NEW.LimitSec=0 and OLD.LimitSec<>0", 256},
       {"NEW.LimitSec>0 and OLD.LimitSec>=0 and NEW.MinSecToNewCall<=0 and NEW.SpentSec<NEW.LimitSec and "
        "OLD.SpentSec>=OLD.LimitSec",
        32768},
       {"NEW.LimitSec>0 and OLD.LimitSec>=0 and NEW.MinSecToNewCall>0 and "
        "NEW.SpentSec<=NEW.LimitSec-NEW.MinSecToNewCall and OLD.SpentSec>OLD.LimitSec-OLD.MinSecToNewCall",
        32768},
       {"NEW.LimitSec<0 and OLD.LimitSec>=0", 32768}});
  DbGenPrintf(gen, "#endif");
  // Price rules are written inside this condition, so they apply only to updates that leave the
  // seconds and their limits alone. The message rules stand outside it.
  DbGenPrintf(gen, "#if(OLD.SpentSec is not distinct from NEW.SpentSec and %s)", secLimitsSame);
  AllowanceRules(gen, "LimitPriceMult", "SpentPriceMult", 1024, 131072);
  DbGenPrintf(gen, "#endif");
  AllowanceRules(gen, "LimitSms", "SpentSms", 512, 65536);
  // These bits depend on the named column alone and involve no thresholds, so they stand apart
  // from the chains.
  DbGenPrintf(gen, "#set_event_columns(2048,LimitSecMon)");
  DbGenPrintf(gen, "#set_event_columns(4096,LimitPriceMultMon)");
  DbGenPrintf(gen, "#set_event_columns(16384,LimitSmsMon)");
  DbGenPrintf(gen, "#set_event_columns(8192,ReloadMonthDay)");
  DbGenPrintf(gen, "#endif");
}
