// The tables the switch's database side reads, with those of the modules it joins (network, file
// system, port stack and its call-control stand-ins, media), for the tests on the test cluster;
// null-terminated.
#pragma once

#include <vector>

#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/switch/swdb/SwDb.h"

namespace swtest {

inline const DbTable* const* SwDbTestTables() {
  static const std::vector<const DbTable*> all = [] {
    std::vector<const DbTable*> t;
    for (const DbTable* const* list : {NetDbTables(), FsDbTables(), PsDbCallControlStandInTables(),
                                       PsDbTables(), MediaDbTables(), SwDbTables()})
      for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
    t.push_back(nullptr);
    return t;
  }();
  return all.data();
}

}  // namespace swtest
