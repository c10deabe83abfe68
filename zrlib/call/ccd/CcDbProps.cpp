// The global row, the property-inheritance walk, the loaders, the destination information of a
// user on a port and the terminal-assignment upsert.
#include <cstring>

#include "zrlib/call/ccd/CcDb.h"

namespace {

// PropertiesId must be set before this call. Props is null when the walk was started without
// loading, so callers test it at each level.
void LoadLevelProps(CcPropIter* it) {
  it->Props =
      it->LoadProps ? CcDbByKey<CCT_S_PROPERTIES>(it->Itf, CCT_PROPERTIES, it->PropertiesId) : nullptr;
}

// The port has parameters of its own besides its properties row, and PortPars hands them out; at
// user, group and station type levels it is reset to null.
void EnterPort(CcPropIter* it) {
  it->Level = CC_PROP_LEVEL_PORT;
  it->OwnerId = it->Port->Id;
  it->PortPars = &it->Port->Pars;
  it->PropertiesId = it->Port->PropertiesId;
  it->ProfileId = -1;
  LoadLevelProps(it);
}

// OwnerId names the user, not the profile; the profile's id is in ProfileId.
void EnterUserProfile(CcPropIter* it) {
  it->Level = CC_PROP_LEVEL_USER_PROFILE;
  it->OwnerId = it->UserProfile->UserId;
  it->ProfileId = it->UserProfile->Id;
  it->PropertiesId = it->UserProfile->PropertiesId;
  it->PortPars = nullptr;
  LoadLevelProps(it);
}

// Also reads the user's group, from which CcPropIterNext continues. Skipping this step would send
// the walk from the user straight to the port.
void EnterUser(CcPropIter* it) {
  it->Level = CC_PROP_LEVEL_USER;
  it->OwnerId = it->User->Id;
  it->ProfileId = -1;
  it->PropertiesId = it->User->PropertiesId;
  it->PortPars = nullptr;
  it->Group = CcDbByKey<CCT_S_GROUP>(it->Itf, CCT_GROUPS, it->User->GroupId);
  LoadLevelProps(it);
}

// Zeroing resets the group count and all row pointers, while the ids get -1, the mark for none.
void IterClear(DbItf* itf, CcPropIter* it, const CCT_S_PORT* port, bool loadProps) {
  memset(it, 0, sizeof *it);
  it->Itf = itf;
  it->Port = port;
  it->LoadProps = loadProps;
  it->ProfileId = -1;
  it->PropertiesId = -1;
}

// The key is the pair of user and active profile, so a profile id belonging to another user finds
// nothing.
const CCT_S_USER_PROFILE* ActiveUserProfile(DbItf* itf, const CCT_S_USER* user) {
  return static_cast<const CCT_S_USER_PROFILE*>(
      ApiDbItfGet(itf, &CCI_USER_PROFILES_PARENT, 2, user->Id, user->ActiveProfileId));
}

// KER_LANG_ID_DEF counts as unset too, so a more general level can still supply the language.
bool LanguageUnset(int32_t id) {
  return id == -1 || id == KER_LANG_ID_DEF;
}

}  // namespace

// For writes whose failure must not pass unnoticed: any result other than OK goes to DbModRaise.
void CcDbMust(int32_t result) {
  if (result != DBITF_E_RESULT_OK) DbModRaise(0);
}

const CCT_S_GLOBAL* CcDbGetGlobal(DbItf* itf) {
  // Several steps of one request each ask for the global row (a port check's resolver twice): it
  // is read once per run of a request. Its record lives as long as its iterator, which stays open
  // until the run ends; a request runs on one thread from start to end.
  thread_local uint64_t keptRun = 0;
  thread_local const CCT_S_GLOBAL* kept = nullptr;
  uint64_t run = ApiDbItfRequestRun();
  // Run 0 is never served from the kept row, so calls made then read the table each time. A
  // missing row is kept as null as well and is not searched again within the run.
  if (run != 0 && run == keptRun) return kept;
  DbItfReq req{};
  req.Table = &CCT_GLOBAL;
  DbItfIterator* iter = ApiDbItfIteratorOpenReq(itf, &req);
  const CCT_S_GLOBAL* row = iter ? static_cast<const CCT_S_GLOBAL*>(ApiDbItfIteratorFetch(iter, 2)) : nullptr;
  keptRun = run;
  kept = row;
  return row;
}

// Starts the walk at the user's active profile, at the user, or, without a user, at the port.
// Returns 0 with the first level already loaded, so callers must use it before calling
// CcPropIterNext, and 1 when there is neither user nor port.
int CcPropIterInitUser(DbItf* itf, CcPropIter* it, const CCT_S_USER* user, const CCT_S_PORT* port,
                       bool loadProps) {
  IterClear(itf, it, port, loadProps);
  it->User = user;
  if (user && user->ActiveProfileId != -1) {
    it->UserProfile = ActiveUserProfile(itf, user);
    // An active profile id without a row is no error; the walk then begins at the user.
    if (it->UserProfile) {
      EnterUserProfile(it);
      return 0;
    }
  }
  if (user) {
    EnterUser(it);
    return 0;
  }
  if (!port) return 1;
  EnterPort(it);
  return 0;
}

// Like the start for a user, but begins at the station, or at its profile when the user's active
// profile has one for this station. Without a station only the port levels are walked.
int CcPropIterInitStation(DbItf* itf, CcPropIter* it, const CCT_S_STATION* station, const CCT_S_PORT* port,
                          bool loadProps) {
  IterClear(itf, it, port, loadProps);
  it->Station = station;
  if (!station) {
    if (!port) return 1;
    EnterPort(it);
    return 0;
  }
  // Read at the start because the user decides the station profile here and supplies the user and
  // group levels later.
  it->User = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, station->UserId);
  if (it->User && it->User->ActiveProfileId != -1) {
    auto* profile = static_cast<const CCT_S_STATION_PROFILE*>(
        ApiDbItfGet(itf, &CCI_STATION_PROFILES_PARENT, 2, station->Id, it->User->ActiveProfileId));
    if (profile) {
      it->Level = CC_PROP_LEVEL_STATION_PROFILE;
      // As with user profiles, the owner is the station itself and the profile is named
      // separately.
      it->OwnerId = profile->StationId;
      it->ProfileId = profile->Id;
      it->PropertiesId = profile->PropertiesId;
      LoadLevelProps(it);
      return 0;
    }
  }
  it->Level = CC_PROP_LEVEL_STATION;
  it->OwnerId = station->Id;
  it->PropertiesId = station->PropertiesId;
  LoadLevelProps(it);
  return 0;
}

// Moves from the given level to the next more general one that exists and returns 0, or 1 at the
// end. The order is station profile, station, station type, user profile, user, groups, port, port
// type. Each case falls through when its level is absent: a station without type whose user has no
// active profile goes from station directly to user.
int CcPropIterNext(CcPropIter* it, CcPropLevel level) {
  DbItf* itf = it->Itf;
  switch (level) {
    case CC_PROP_LEVEL_STATION_PROFILE:
      if (it->Station) {
        it->Level = CC_PROP_LEVEL_STATION;
        it->OwnerId = it->Station->Id;
        it->ProfileId = -1;
        it->PortPars = nullptr;
        it->PropertiesId = it->Station->PropertiesId;
        LoadLevelProps(it);
        return 0;
      }
      [[fallthrough]];
    case CC_PROP_LEVEL_STATION:
      // A missing type row is passed over just like a station without a type.
      if (it->Station && it->Station->StationTypeId != -1) {
        if (auto* type = CcDbByKey<CCT_S_STATION_TYPE>(itf, CCT_STATION_TYPES, it->Station->StationTypeId)) {
          it->Level = CC_PROP_LEVEL_STATION_TYPE;
          it->OwnerId = type->Id;
          it->ProfileId = -1;
          it->PortPars = nullptr;
          it->PropertiesId = type->PropertiesId;
          LoadLevelProps(it);
          return 0;
        }
      }
      [[fallthrough]];
    case CC_PROP_LEVEL_STATION_TYPE:
      if (it->User && it->User->ActiveProfileId != -1) {
        it->UserProfile = ActiveUserProfile(itf, it->User);
        if (it->UserProfile) {
          EnterUserProfile(it);
          return 0;
        }
      }
      [[fallthrough]];
    case CC_PROP_LEVEL_USER_PROFILE:
      // Reached from the station levels when no profile applies, and after the profile level
      // itself, so the user's own row is visited in both cases.
      if (it->User) {
        EnterUser(it);
        return 0;
      }
      [[fallthrough]];
    case CC_PROP_LEVEL_USER:
    case CC_PROP_LEVEL_GROUP:
      // From the group levels on the iterator no longer names a user.
      it->User = nullptr;
      // The limit ends the climb when the chain of parent groups loops back on itself.
      if (it->Group && it->GroupCount < kCcMaxGroupLevels) {
        const CCT_S_GROUP* group = it->Group;
        it->Level = CC_PROP_LEVEL_GROUP;
        it->OwnerId = group->Id;
        it->ProfileId = -1;
        it->PortPars = nullptr;
        it->PropertiesId = group->PropertiesId;
        it->GroupCount++;
        // it->Group is always one step ahead: OwnerId names the group being visited, while Group
        // is already its parent, or null at the top.
        it->Group = CcDbByKey<CCT_S_GROUP>(itf, CCT_GROUPS, group->GroupId);
        LoadLevelProps(it);
        return 0;
      }
      if (it->Port) {
        EnterPort(it);
        return 0;
      }
      return 1;
    // The port type is the last level, and a port without one ends the walk here.
    case CC_PROP_LEVEL_PORT:
      if (it->Port) {
        if (auto* type = CcDbByKey<CCT_S_PORT_TYPE>(itf, CCT_PORT_TYPES, it->Port->PortTypeId)) {
          it->Level = CC_PROP_LEVEL_PORT_TYPE;
          it->OwnerId = type->Id;
          it->ProfileId = -1;
          it->PortPars = &type->Pars;
          it->PropertiesId = type->PropertiesId;
          LoadLevelProps(it);
          return 0;
        }
      }
      return 1;
    case CC_PROP_LEVEL_PORT_TYPE:
      break;
  }
  return 1;
}

namespace {

// Creates a default properties row for an owner that has none and links it, in one transaction with
// the owner's row locked, so two requests loading the same owner never leave an orphan row. The
// owner's row is read again under the lock: when another request linked one meanwhile, that one is
// used. Returns the linked row or null.
const CCT_S_PROPERTIES* CreateProps(DbItf* itf, const DbTable& owner, int32_t ownerId,
                                    const DbCursor& update) {
  ApiDbItfBegin(itf);
  const CCT_S_PROPERTIES* linked = nullptr;
  const void* row = ApiDbItfGetKeyForUpdate(itf, &owner, uint64_t(uint32_t(ownerId)));
  if (row) {
    // The column is found by name so that one function serves stations, users and both profile
    // tables. An owner table passed in must have a column of this name.
    const DbColumn* col = DbTableFindColumn(&owner, "PROPERTIESID");
    int32_t current = -1;
    memcpy(&current, static_cast<const uint8_t*>(row) + col->Offset, sizeof current);
    // An id that leads to no row counts as no link, and a new row replaces it.
    linked = CcDbByKey<CCT_S_PROPERTIES>(itf, CCT_PROPERTIES, current);
    if (!linked) {
      DbItfReq req{};
      req.Table = &CCT_PROPERTIES;
      int32_t newId = -1;
      req.NewKey32 = &newId;
      // The update runs only after the insert delivered an id. If either fails, linked stays null
      // and the caller gets no row.
      if (ApiDbItfInsertReq(itf, &req) == DBITF_E_RESULT_OK && newId != -1 &&
          ApiDbItfUpdate(itf, uint64_t(uint32_t(ownerId)), &update, 1, newId) == DBITF_E_RESULT_OK)
        linked = CcDbByKey<CCT_S_PROPERTIES>(itf, CCT_PROPERTIES, newId);
    }
  }
  // Ends with 2 only when a linked row is in hand; every failure path, including a missing owner,
  // ends with 1.
  ApiDbItfEnd(itf, linked ? 2 : 1);
  return linked;
}

}  // namespace

// Mode 0 reads no properties, 1 reads what exists, and 2 also creates a missing row. Props is the
// row in force: the one of the active station profile if it has one, otherwise the station's own.
// OwnProps and ProfileProps tell the two apart.
void CcDbLoadStation(DbItf* itf, int32_t stationId, int mode, CcDbPropRows* out) {
  memset(out, 0, sizeof *out);
  out->Station = CcDbByKey<CCT_S_STATION>(itf, CCT_STATIONS, stationId);
  if (!out->Station) return;
  if (mode != 0 && out->Station->PropertiesId != -1)
    out->OwnProps = out->Props = CcDbByKey<CCT_S_PROPERTIES>(itf, CCT_PROPERTIES, out->Station->PropertiesId);
  out->User = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, out->Station->UserId);
  if (out->User && out->User->ActiveProfileId != -1)
    out->StationProfile = static_cast<const CCT_S_STATION_PROFILE*>(
        ApiDbItfGet(itf, &CCI_STATION_PROFILES_PARENT, 2, stationId, out->User->ActiveProfileId));
  if (out->StationProfile) {
    if (mode == 0) return;
    if (out->StationProfile->PropertiesId != -1)
      out->ProfileProps = CcDbByKey<CCT_S_PROPERTIES>(itf, CCT_PROPERTIES, out->StationProfile->PropertiesId);
    if (out->ProfileProps) {
      out->Props = out->ProfileProps;
      return;
    }
    // In mode 1 a profile without a row leaves Props on the station's own properties. In mode 2
    // the new row goes to the profile, so later changes do not touch the station itself.
    if (mode != 2) return;
    if (auto* p =
            CreateProps(itf, CCT_STATION_PROFILES, out->StationProfile->Id, CCI_STATION_PROFILES_PROPID))
      out->ProfileProps = out->Props = p;
    return;
  }
  // Reached only without a station profile; an existing own row is kept and nothing is created.
  if (mode != 2 || out->OwnProps) return;
  if (auto* p = CreateProps(itf, CCT_STATIONS, stationId, CCI_STATIONS_UPDATE))
    out->OwnProps = out->Props = p;
}

// The counterpart of CcDbLoadStation for a user and the active user profile, with the same modes
// and the same choice of Props.
void CcDbLoadUser(DbItf* itf, int32_t userId, int mode, CcDbPropRows* out) {
  memset(out, 0, sizeof *out);
  out->User = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, userId);
  if (!out->User) return;
  if (mode != 0 && out->User->PropertiesId != -1)
    out->OwnProps = out->Props = CcDbByKey<CCT_S_PROPERTIES>(itf, CCT_PROPERTIES, out->User->PropertiesId);
  out->UserProfile = ActiveUserProfile(itf, out->User);
  if (out->UserProfile) {
    if (mode == 0) return;
    if (out->UserProfile->PropertiesId != -1)
      out->ProfileProps = CcDbByKey<CCT_S_PROPERTIES>(itf, CCT_PROPERTIES, out->UserProfile->PropertiesId);
    if (out->ProfileProps) {
      out->Props = out->ProfileProps;
      return;
    }
    if (mode != 2) return;
    if (auto* p = CreateProps(itf, CCT_USER_PROFILES, out->UserProfile->Id, CCI_USER_PROFILES_UPDATE_PROP))
      out->ProfileProps = out->Props = p;
    return;
  }
  if (mode != 2 || out->OwnProps) return;
  if (auto* p = CreateProps(itf, CCT_USERS, userId, CCI_USERS_UPDATE)) out->OwnProps = out->Props = p;
}

// Fills the destination information for a user on a port by walking every level from the user to
// the port type. Station fields stay at -1, as no station is involved.
void CcDbUserPortProps(DbItf* itf, IE_S_DEST_INFO* out, int32_t userId, int32_t portId) {
  const CCT_S_USER* user = CcDbByKey<CCT_S_USER>(itf, CCT_USERS, userId);
  const CCT_S_PORT* port = CcDbByKey<CCT_S_PORT>(itf, CCT_PORTS, portId);
  // Saved across the memset, because CreatedPort is the one field the caller may have filled
  // beforehand.
  int32_t createdPort = out->CreatedPort;
  memset(out, 0, sizeof *out);
  out->CreatedPort = createdPort;
  out->DstHnd = out->QueueDstHnd = -1;
  out->MyRingGroup = out->LanguageId = out->Station = out->StationType = -1;
  out->User = userId;
  out->Port = port ? port->Id : -1;
  out->PortType = port ? port->PortTypeId : -1;
  CcPropIter it;
  if (CcPropIterInitUser(itf, &it, user, port, true) == 0) {
    for (;;) {
      // GroupIds has 16 places; groups beyond that are left out, but the walk goes on for the
      // language.
      if (it.Level == CC_PROP_LEVEL_GROUP && out->Groups.Count <= 15)
        out->Groups.GroupIds[out->Groups.Count++] = it.OwnerId;
      // The first level with a real language wins. A level that holds an unset value does not stop
      // the search.
      if (it.Props && LanguageUnset(out->LanguageId)) out->LanguageId = it.Props->LanguageId;
      // Relies on the port type being ordered after the port in the enum: the port type is still
      // evaluated, and then the loop ends.
      if (it.Level > CC_PROP_LEVEL_PORT || CcPropIterNext(&it, it.Level)) break;
    }
  }
  if (out->LanguageId == -1) out->LanguageId = KER_LANG_ID_EN;
}

// Stores who owns a terminal on a port, one row for each pair of port and terminal. A termType of
// -1 removes the assignment.
void CcDbTermAssignUpsert(DbItf* itf, int32_t port, int32_t termId, int32_t termType, int32_t owner,
                          int32_t ownerPk) {
  if (termType == -1) {
    ApiDbItfDelete(itf, &CCT_TERM_ASSIGN_KEY, 2, port, termId);
    return;
  }
  // Insert and update are one statement, so two requests assigning the same terminal cannot
  // collide between a check and a write. The conflict clause needs a unique key over Port and
  // TermId.
  CcDbMust(ApiDbItfCommand(
      itf,
      "insert into CCT_TERM_ASSIGN (Port,TermId,TermType,Owner,OwnerPK) values ($1,$2,$3,$4,$5) on "
      "conflict (Port,TermId) do update set (TermType,Owner,OwnerPK) = ($3,$4,$5)",
      &CCT_TERM_ASSIGN_UPSERT_PARAMS, 5, port, termId, termType, owner, ownerPk));
}
