// Trigger bodies of the telephony tables: which changes raise which user event bits. The layer
// starts each AFTER trigger with INSERT 1, UPDATE 2 or DELETE 4 and publishes the change to the
// table's subscribers with the bits the body adds.
#include "zrlib/call/ccd/CcdTriggers.h"

#include "zrlib/db/db/DbGen.h"

namespace {

// The body of an update-only trigger from its lines.
void UpdateBody(DbGen* gen, int declare, std::initializer_list<const char*> lines) {
  if (declare) return;
  DbGenPrintf(gen, "#if(#update)");
  for (const char* line : lines) DbGenPrintf(gen, "%s", line);
  DbGenPrintf(gen, "#endif");
}

}  // namespace

void CcdStationsTrig(DbGen* gen, int declare, uint32_t) {
  UpdateBody(gen, declare,
             {"#set_event_columns(256,PropertiesId,Owner_Order,Owner_PortId,Owner_TerminalId,StationTypeId)",
              "#set_event_columns(2816,Name)",
              "#set_event_columns(2304,UserId,Contact_Scheme,Contact_Prefix,lower(Contact_pInfo))"});
}

void CcdPropertiesIdTrig(DbGen* gen, int declare, uint32_t) {
  UpdateBody(gen, declare, {"#set_event_columns(256,PropertiesId)"});
}

void CcdUsersTrig(DbGen* gen, int declare, uint32_t) {
  UpdateBody(gen, declare,
             {"#set_event_columns(256,GroupId,PropertiesId,ActiveProfileId)", "#set_event_columns(1536,Name)",
              "#set_event_columns(256,InternalNumber)", "#set_event_columns(2048,ActiveProfileId)",
              "#if(#new(ActiveProfileId)<>0)", "#set_event_columns(2048,pPresenceString,Status)", "#endif"});
  DbItfMonitoringCountTrigGen(gen, declare);
}

void CcdUserProfilesTrig(DbGen* gen, int declare, uint32_t) {
  UpdateBody(gen, declare,
             {"#set_event_columns(256,PropertiesId)", "#set_event_columns(256,Name)",
              "#set_event_columns(2048,pPresenceString,Status)"});
}

void CcdGroupsTrig(DbGen* gen, int declare, uint32_t) {
  UpdateBody(gen, declare, {"#set_event_columns(768,GroupId)", "#set_event_columns(256,PropertiesId)"});
  DbItfMonitoringCountTrigGen(gen, declare);
}

void CcdBundlesTrig(DbGen* gen, int declare, uint32_t) {
  DbItfMonitoringCountTrigGen(gen, declare);
}

void CcdPropertiesTrig(DbGen* gen, int declare, uint32_t) {
  UpdateBody(
      gen, declare,
      {"#set_event_columns(256,SpStationId,LanguageId,CFECDest_Type,CFNADest_Type,CFUDest_Type,CFWDest_Type,"
       "HoldLevel,Flags_CLIR_ENABLED)",
       "#set_event_columns(256,AOCHistoryMissed,AOCHistoryRecieved,AOCHistoryDialed)",
       "#set_event_columns(256,Flags_ME_TRANSFER,MonType)"});
}

// Every change of a membership names its group, also a delete, whose row is gone when the module
// reads the notification.
void CcdAcdGroupsRecordsTrig(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parint_from_column(AcdGroupId)");
}

void CcdPortsTrig(DbGen* gen, int declare, uint32_t) {
  UpdateBody(gen, declare, {"#set_event_columns(256,PortTypeId,PropertiesId)"});
}

void CcdGlobalTrig(DbGen* gen, int declare, uint32_t) {
  UpdateBody(
      gen, declare,
      {"#set_event_columns(256,Flags_PB_TELNUMS_GEN_USERS)", "#set_event_columns(256,DefaultLanguageId)"});
}

void CcdTermTypesBeforeTrig(DbGen* gen, int declare, uint32_t) {
  // Asking again for the delete of a terminal type that already waits for it withdraws the request.
  UpdateBody(gen, declare,
             {"#if(#old(DeleteReq) and #new(DeleteReq))", "#set_column(DeleteReq,FALSE)", "#endif"});
}

// Which rows of a ring table routing uses: a row's Row is 0 when used, -1 when a later DONT_ROUT
// cancels it or it can have no effect, else the earlier ROUT row a DONT_ROUT row refers to. Every
// change of a row that matters recomputes the whole table; the updates of Row it makes do not.
void CcdRingTabsRecordsTrig(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    for (const char* line :
         {"FirstItems bool;", "LastWait integer;", "Rec RECORD;", "selected RECORD;", "ring_tab_id integer;"})
      DbGenPrintf(gen, "%s", line);
    return;
  }
  static const char* const kBody[] = {
      "#if(#delete or #insert or #changed(RingTabId,Command,Dest_Type,Dest_Id,Par1))",
      "  #if(#delete)",
      "    ring_tab_id := OLD.RingTabId;",
      "  #else",
      "    ring_tab_id := NEW.RingTabId;",
      "  #endif",
      "  FirstItems := true;",
      "  LastWait := -1;",
      "  UPDATE CCT_RING_TABS_RECORDS SET Row = 0 WHERE RingTabId = ring_tab_id AND Row <> 0;",
      "  #iterate_select(rec,SELECT * FROM CCT_RING_TABS_RECORDS where RingTabId=ring_tab_id ORDER BY Id)",
      "    IF rec.Command IN (1, 2) THEN",
      "      FirstItems := false;",
      "    ELSIF rec.Command = 6 THEN",
      "      IF rec.Par1 > 0 THEN",
      "        FirstItems := false;",
      "        LastWait := rec.Id;",
      "      ELSE",
      "        UPDATE CCT_RING_TABS_RECORDS SET Row = -1 WHERE Id = rec.Id;",
      "      END IF;",
      "    ELSIF rec.Command IN (5, 7) THEN",
      "      IF FirstItems THEN",
      "        UPDATE CCT_RING_TABS_RECORDS SET Row = -1 WHERE Id = rec.Id;",
      "      ELSE",
      "        LastWait := rec.Id;",
      "      END IF;",
      "    ELSIF rec.Command = 4 THEN",
      "      IF FirstItems THEN",
      "        UPDATE CCT_RING_TABS_RECORDS SET Row = -1 WHERE Id = rec.Id;",
      "      ELSE",
      "        UPDATE CCT_RING_TABS_RECORDS SET Row = -1 WHERE RingTabId = ring_tab_id AND Command IN (1, 2, "
      "4)",
      "          AND Id < rec.Id AND Id >= LastWait;",
      "      END IF;",
      "    ELSIF rec.Command = 3 THEN",
      "      SELECT * INTO selected FROM CCT_RING_TABS_RECORDS WHERE RingTabId = ring_tab_id AND Id < rec.Id",
      "        AND (Command = 4 OR (Command IN (1, 2) AND Dest_Type = rec.Dest_Type AND Dest_Id = "
      "rec.Dest_Id))",
      "        ORDER BY Id LIMIT 1;",
      "      IF FOUND AND selected.Command IN (1, 2) THEN",
      "        IF selected.Id > LastWait THEN",
      "          UPDATE CCT_RING_TABS_RECORDS SET Row = -1 WHERE Id = selected.Id OR Id = rec.Id;",
      "        ELSE",
      "          UPDATE CCT_RING_TABS_RECORDS SET Row = selected.Id WHERE Id = rec.Id;",
      "        END IF;",
      "      ELSE",
      "        UPDATE CCT_RING_TABS_RECORDS SET Row = -1 WHERE Id = rec.Id;",
      "      END IF;",
      "    END IF;",
      "  #iterate_end",
      "#endif",
  };
  for (const char* line : kBody) DbGenPrintf(gen, "%s", line);
}

// 256: at least one setting of a station got a value of its own; 512: settings only went back to
// their defaults.
void CcdSptStationsTrig(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  static const char* const kMinusOne[] = {
      "KeysVolume",     "RingVolume",      "HandsFreeVolume", "HeadSetVolume", "DisplayContrast",
      "TimeFormatIsUS", "DateFormat",      "HangupTimeout",   "KeyTimeout",    "OutSlotsCount",
      "CallListType",   "PhoneListType",   "InfoType",        "IncomingType",  "MessageListType",
      "DefaultMelody",  "MessageRingTone", "IntercomRingTone"};
  auto setting = [gen](const char* column, int def) {
    DbGenPrintf(gen, "  #if(#changed(%s))", column);
    DbGenPrintf(gen, "    #set_event(512)");
    DbGenPrintf(gen, "    #if(#new(%s) is null or #new(%s)<>%d)", column, column, def);
    DbGenPrintf(gen, "      #set_event(256)");
    DbGenPrintf(gen, "    #endif");
    DbGenPrintf(gen, "  #endif");
  };
  DbGenPrintf(gen, "#if(#update)");
  for (const char* column : kMinusOne) setting(column, -1);
  setting("Flags_STATE_TRANSFER", 0);
  setting("Flags_PB_EDIT", 0);
  DbGenPrintf(gen, "  #if(#event_is_set(256))");
  DbGenPrintf(gen, "    #reset_event(512)");
  DbGenPrintf(gen, "  #endif");
  DbGenPrintf(gen, "#endif");
}

void CcdSstServicesTrig(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#if(#insert or #update)");
  DbGenPrintf(gen, "  #set_event(256)");
  DbGenPrintf(gen, "#endif");
}

// A state change raises 2048 as well when it enters or leaves ERROR (2) or OK (3).
void CcdSstStatusControlObjectsTrig(DbGen* gen, int declare, uint32_t) {
  UpdateBody(
      gen, declare,
      {"#set_event_columns(256,DefStateTimeout)", "#set_event_columns(512,LastChange)",
       "#if(#changed(State))", "  #set_event(1024)", "  #if(#old(State) in (2,3) or #new(State) in (2,3))",
       "    #set_event(2048)", "  #endif", "#endif"});
}
