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

void CcdPropertiesTrig(DbGen* gen, int declare, uint32_t) {
  UpdateBody(
      gen, declare,
      {"#set_event_columns(256,SpStationId,LanguageId,CFECDest_Type,CFNADest_Type,CFUDest_Type,CFWDest_Type,"
       "HoldLevel,Flags_CLIR_ENABLED)",
       "#set_event_columns(256,AOCHistoryMissed,AOCHistoryRecieved,AOCHistoryDialed)",
       "#set_event_columns(256,Flags_ME_TRANSFER,MonType)"});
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
