// ACD-group look-ups the routing side shares with call control's ACD data.
#include "zrlib/call/ccd/CcDb.h"

const CCT_S_ACD_GROUP* CcDbAcdVipGroup(DbItf* itf, const CCT_S_ACD_GROUP* group) {
  // A chain of Vips references that loops ends after nine steps like a long one.
  for (int step = 0; group && group->Vips != -1 && step < 9; ++step) {
    auto* next = static_cast<const CCT_S_ACD_GROUP*>(
        ApiDbItfGetKey(itf, &CCT_ACD_GROUPS, uint64_t(uint32_t(group->Vips))));
    if (!next) break;
    group = next;
  }
  return group;
}
