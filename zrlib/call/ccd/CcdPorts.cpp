// Port registration: ports created on demand for destinations (virtual address Id + 100000) and the
// ports logged in with their login flags.
#include <cstring>

#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/call/ccd/Ccd.h"

namespace {

// An answer to the request's source with its IE_REFERENCE and the given fields copied.
void Answer(DbItf* itf, KerMess* request, uint16_t id, const void* first, const void* second) {
  KerMess* a = KerMessNew(KER_MESS_GROUP_CCD, id, 128);
  KerMessAddIeCopy(&a, KerMessFindIe(request, IE_REFERENCE));
  KerMessAddIeCopy(&a, first);
  KerMessAddIeCopy(&a, second);
  a->Flags &= ~1u;
  ApiDbItfReply(itf, a);
}

bool ReadInt(void* ie, int32_t* out) {
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(int32_t)) return false;
  memcpy(out, ie, sizeof *out);
  return true;
}

void PortCreate(DbItf* itf, KerMess* m) {
  void* destIe = KerMessFindIe(m, CC_IE_DESTINATION_ID);
  if (!destIe || uint32_t(KerIeHeader(destIe)->Len) < sizeof(CC_S_DEST)) return;
  CC_S_DEST dest;
  memcpy(&dest, destIe, sizeof dest);
  auto* row =
      static_cast<const CCT_S_PORT_CREATED*>(ApiDbItfGet(itf, &CCI_PORT_CREATED_DEST, 2, dest.Type, dest.Id));
  int32_t id = row ? row->Id : -1;
  if (!row) {
    // Only the slow path locks: two workers (or nodes) creating the same port end with one row.
    ApiDbItfBegin(itf);
    CcDbMust(ApiDbItfCommandText(itf, "LOCK CCT_PORT_CREATED IN ACCESS EXCLUSIVE MODE"));
    row = static_cast<const CCT_S_PORT_CREATED*>(
        ApiDbItfGet(itf, &CCI_PORT_CREATED_DEST, 2, dest.Type, dest.Id));
    if (row)
      id = row->Id;
    else
      CcDbMust(ApiDbItfInsert(itf, &id, &CCI_PORT_CREATED_DEST, 2, dest.Type, dest.Id));
    ApiDbItfEnd(itf, 2);
  }
  if (id < 0) return;
  int32_t addr = id + kCcCreatedPortBase;
  KerMess* a = KerMessNew(KER_MESS_GROUP_CCD, CCD_PORT_CREATE_CONF, 128);
  KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
  KerMessAddIeCopy(&a, destIe);
  KerMessAddIe(&a, &addr, IE_PS_VIRT_ADDR, sizeof addr);
  a->Flags &= ~1u;
  ApiDbItfReply(itf, a);
}

}  // namespace

bool CcdPortRequest(DbItf* itf, KerMess* m) {
  switch (m->Id) {
    case CCD_PORT_CREATE_REQ:
      PortCreate(itf, m);
      return true;
    case CCD_PORT_LOGIN_REQ: {
      void* addrIe = KerMessFindIe(m, IE_PS_VIRT_ADDR);
      int32_t addr;
      if (!ReadInt(addrIe, &addr)) return true;
      int32_t flags = 0;
      ReadInt(KerMessFindIe(m, CP_IE_PORT_LOGIN_PARAMS), &flags);
      // One statement: a second login of the same port, even at the same time, only replaces the
      // flags.
      CcDbMust(
          ApiDbItfCommand(itf,
                          "insert into CCT_PORT_INFOS (Id,NodeId,LoginFlags) values ($1,$2,$3) on conflict "
                          "(Id,NodeId) do update set LoginFlags=$3",
                          &CCT_TERM_ASSIGN_UPSERT_PARAMS, 3, addr, ApiDbItfNodeId(itf), flags));
      Answer(itf, m, CCD_PORT_LOGIN_CONF, addrIe, nullptr);
      return true;
    }
    case CCD_PORT_LOGOUT_REQ: {
      void* addrIe = KerMessFindIe(m, IE_PS_VIRT_ADDR);
      int32_t addr;
      if (!ReadInt(addrIe, &addr)) return true;
      ApiDbItfDeleteKey(itf, &CCT_PORT_INFOS, uint64_t(uint32_t(addr)));
      Answer(itf, m, CCD_PORT_LOGOUT_CONF, addrIe, nullptr);
      return true;
    }
    case CCD_PORT_CAC_IND:
      return true;
    default:
      return false;
  }
}
