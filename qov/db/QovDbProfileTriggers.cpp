// The trigger bodies of display, light and text profiles, text sources and device displays. The
// BEFORE bodies bring every value into the range the devices take; a display's own profile tells by
// ProfileUse whether it differs from what the display would inherit, and taking ProfileUse away copies
// the inherited values back; text profiles and sources tell the owner of the prop that uses them.
#include <string>

#include "qov/db/QovDbInternal.h"

namespace qovdb {
namespace {

constexpr int kSchedPropSource = 983041;
constexpr const char kDisplayFields[] =
    "Enable,Detect,StandbyTime,Date,Hours24,Secs,Language,FontColour,BackColour,BrightLevel,BrightAdapt,"
    "BrightMin,BrightMax";

void Clamp(DbGen* gen, const char* column, const char* low, const char* high) {
  DbGenPrintf(gen, "\t#set_column(%s,least(greatest(NEW.%s,%s),%s))", column, column, low, high);
}
// Colours are 0xRRGGBB: the bits above are dropped.
void MaskColours(DbGen* gen) {
  DbGenPrintf(gen, "\t#set_column(FontColour,NEW.FontColour&16777215)");
  DbGenPrintf(gen, "\t#set_column(BackColour,NEW.BackColour&16777215)");
}

void DisplayProfileBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF NOT #delete THEN");
  MaskColours(gen);
  Clamp(gen, "StandbyTime", "1", "60");
  Clamp(gen, "BrightLevel", "1", "7");
  Clamp(gen, "BrightMin", "1", "7");
  Clamp(gen, "BrightMax", "1", "7");
  DbGenPrintf(gen, "END IF;");
}

// The display keeps its own profile in use only while it differs from the inherited one (none
// inherited: it differs).
void DisplayProfileAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "vDevDisplayId integer;");
    DbGenPrintf(gen, "var_use boolean;");
    return;
  }
  DbGenPrintf(gen, "IF #update THEN");
  DbGenPrintf(gen, "\tFOR vDevDisplayId IN select d.Id from QOV_DEV_DISPLAY d where d.ProfileId=NEW.Id LOOP");
  DbGenPrintf(
      gen,
      "\t\tvar_use=EXISTS((select NEW.Enable,NEW.Detect,NEW.StandbyTime,NEW.Date,NEW.Hours24,NEW.Secs,"
      "NEW.Language,NEW.FontColour,NEW.BackColour,NEW.BrightLevel,NEW.BrightAdapt,NEW.BrightMin,"
      "NEW.BrightMax) except (select * from zrf_QOV_GET_DISPLAY_PROFILE(vDevDisplayId,false)));");
  DbGenPrintf(gen,
              "\t\tupdate QOV_DEV_DISPLAY set ProfileUse=var_use where Id=vDevDisplayId and ProfileUse is "
              "distinct from var_use;");
  DbGenPrintf(gen, "\tEND LOOP;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,Enable)");
}

void DevDisplayAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "VarStringId text;");
    return;
  }
  DbGenPrintf(gen, "IF #update THEN");
  DbGenPrintf(gen, "\tIF OLD.ProfileUse AND NOT NEW.ProfileUse THEN");
  std::string set;
  std::string fields = kDisplayFields;
  for (size_t at = 0; at <= fields.size();) {
    size_t end = fields.find(',', at);
    if (end == std::string::npos) end = fields.size();
    std::string f = fields.substr(at, end - at);
    set += (set.empty() ? "" : ",") + f + "=q." + f;
    at = end + 1;
  }
  DbGenPrintf(
      gen,
      "\t\tupdate QOV_DISPLAY_PROFILE p set %s from zrf_QOV_GET_DISPLAY_PROFILE(NEW.Id,false) q where "
      "p.Id=NEW.ProfileId;",
      set.c_str());
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSIF #delete THEN");
  DbGenPrintf(gen, "\tdelete from QOV_DISPLAY_PROFILE where Id=OLD.ProfileId;");
  DbGenPrintf(gen, "\t#set_parint(OLD.EndpointId)");
  DbGenPrintf(gen, "\tselect d.StringId into VarStringId from QOV_DEV d where d.Id=OLD.DevId;");
  DbGenPrintf(gen, "\tIF VarStringId IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t#set_parstring(VarStringId)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id)");
}

void LightProfileBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF NOT #delete THEN");
  Clamp(gen, "Intensity", "1", "5");
  // A steady light has one speed.
  DbGenPrintf(
      gen,
      "\t#set_column(StrobeSpeed,least(greatest(NEW.StrobeSpeed,1),case when NEW.Pattern=1 then 1 else "
      "5 end))");
  Clamp(gen, "Priority", "1", "10");
  Clamp(gen, "Duration", "1", "259200");
  DbGenPrintf(gen, "END IF;");
}

void LightProfileAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,SiteId,Type)");
}

void TextProfileBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF NOT #delete THEN");
  MaskColours(gen);
  Clamp(gen, "ScrollSpeed", "0", "10");
  DbGenPrintf(gen, "\t#set_column(Duration,greatest(NEW.Duration,1))");
  DbGenPrintf(gen, "\t#set_column(Repetition,greatest(NEW.Repetition,1))");
  DbGenPrintf(gen, "END IF;");
}

// The owner of the first prop that carries column = value (a prop, else a prop category's prop, else
// the prop of a prop source whose schedule event carries it) into var_t, var_i.
void FindOwner(DbGen* gen, const char* lead, const char* column, const char* value) {
  DbGenPrintf(gen,
              "%sselect p.ObjectType,p.ObjectId into var_t,var_i from QOV_PROP p where p.%s=%s order by p.Id "
              "limit 1;",
              lead, column, value);
  DbGenPrintf(gen, "%sIF NOT FOUND THEN", lead);
  DbGenPrintf(
      gen,
      "%s\tselect p.ObjectType,p.ObjectId into var_t,var_i from QOV_PROP_CATEGORY c join QOV_PROP p on "
      "p.Id=c.PropId where c.%s=%s order by c.Id limit 1;",
      lead, column, value);
  DbGenPrintf(gen, "%sEND IF;", lead);
  DbGenPrintf(gen, "%sIF NOT FOUND THEN", lead);
  DbGenPrintf(
      gen,
      "%s\tselect p.ObjectType,p.ObjectId into var_t,var_i from QOV_SCHED_EVENT e join QOV_PROP_SOURCE "
      "ps on ps.Id=e.ObjectId join QOV_PROP p on p.Id=ps.PropId where e.ObjectType=%d and e.%s=%s order "
      "by e.Id limit 1;",
      lead, kSchedPropSource, column, value);
  DbGenPrintf(gen, "%sEND IF;", lead);
}

// A site's profile tells the site; a private one the site, zone or source that owns the prop using it.
void OwnerEvents(DbGen* gen) {
  DbGenPrintf(gen, "\tIF NEW.SiteId IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t#set_parint(NEW.SiteId)");
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\tELSIF var_t IS NOT NULL AND var_i IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t#set_parint(var_i)");
  DbGenPrintf(gen, "\t\tIF var_t=1 THEN");
  DbGenPrintf(gen, "\t\t\t#set_event(256)");
  DbGenPrintf(gen, "\t\tELSIF var_t=2 THEN");
  DbGenPrintf(gen, "\t\t\t#set_event(512)");
  DbGenPrintf(gen, "\t\tELSIF var_t=3 THEN");
  DbGenPrintf(gen, "\t\t\t#set_event(1024)");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
}

void TextProfileAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_t integer;");
    DbGenPrintf(gen, "var_i integer;");
    return;
  }
  DbGenPrintf(gen, "IF NOT #delete THEN");
  DbGenPrintf(gen, "\tIF NEW.SiteId IS NULL THEN");
  FindOwner(gen, "\t\t", "TextProfileId", "NEW.Id");
  DbGenPrintf(gen, "\tEND IF;");
  OwnerEvents(gen);
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tdelete from QOV_LIGHT_PROFILE where Id=OLD.LightProfileId and SiteId is null;");
  DbGenPrintf(gen, "\tdelete from QOV_TEXT_SOURCE where Id=OLD.SourceId and SiteId is null;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,SiteId)");
}

// The layer cuts a payload that would exceed the channel's limit (a long Sentence).
void TextSourceAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_t integer;");
    DbGenPrintf(gen, "var_i integer;");
    DbGenPrintf(gen, "var_p integer;");
    return;
  }
  DbGenPrintf(gen, "IF NOT #delete THEN");
  DbGenPrintf(gen, "\tIF NEW.SiteId IS NULL THEN");
  DbGenPrintf(
      gen,
      "\t\tselect tp.Id into var_p from QOV_TEXT_PROFILE tp where tp.SourceId=NEW.Id and tp.SiteId is "
      "null order by tp.Id limit 1;");
  DbGenPrintf(gen, "\t\tIF var_p IS NOT NULL THEN");
  FindOwner(gen, "\t\t\t", "TextProfileId", "var_p");
  DbGenPrintf(gen, "\t\tELSE");
  FindOwner(gen, "\t\t\t", "TextSourceId", "NEW.Id");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  OwnerEvents(gen);
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,SiteId,Type,Sentence)");
}

}  // namespace

const DbGenCallback kQovDisplayProfileBefore[] = {DisplayProfileBefore};
const DbGenCallback kQovDisplayProfileAfter[] = {DisplayProfileAfter};
const DbGenCallback kQovDevDisplayAfter[] = {DevDisplayAfter};
const DbGenCallback kQovLightProfileBefore[] = {LightProfileBefore};
const DbGenCallback kQovLightProfileAfter[] = {LightProfileAfter};
const DbGenCallback kQovTextProfileBefore[] = {TextProfileBefore};
const DbGenCallback kQovTextProfileAfter[] = {TextProfileAfter};
const DbGenCallback kQovTextSourceAfter[] = {TextSourceAfter};

}  // namespace qovdb
