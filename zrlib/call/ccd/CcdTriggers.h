// The trigger generators of the telephony tables (used by the table descriptors): AFTER unless
// named BEFORE.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbSchema.h"

void CcdStationsTrig(DbGen* gen, int declare, uint32_t index);
void CcdPropertiesIdTrig(DbGen* gen, int declare,
                         uint32_t index);  // station types, station profiles, port types
void CcdUsersTrig(DbGen* gen, int declare, uint32_t index);
void CcdUserProfilesTrig(DbGen* gen, int declare, uint32_t index);
void CcdGroupsTrig(DbGen* gen, int declare, uint32_t index);
void CcdBundlesTrig(DbGen* gen, int declare, uint32_t index);  // the monitoring count only
void CcdPropertiesTrig(DbGen* gen, int declare, uint32_t index);
void CcdPortsTrig(DbGen* gen, int declare, uint32_t index);
void CcdGlobalTrig(DbGen* gen, int declare, uint32_t index);
void CcdTermTypesBeforeTrig(DbGen* gen, int declare, uint32_t index);
void CcdRingTabsRecordsTrig(DbGen* gen, int declare, uint32_t index);
void CcdAcdGroupsRecordsTrig(DbGen* gen, int declare, uint32_t index);
// For the tables of the supplementary services and the station settings, which attach them.
void CcdSptStationsTrig(DbGen* gen, int declare, uint32_t index);
void CcdSstServicesTrig(DbGen* gen, int declare, uint32_t index);
void CcdSstStatusControlObjectsTrig(DbGen* gen, int declare, uint32_t index);
