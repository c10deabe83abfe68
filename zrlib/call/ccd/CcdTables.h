// Descriptors of the telephony configuration tables (CCT_) and the queries the call-control DB
// modules run on them. Every table is subscribable; CcdTables() lists them in creation order.
//
// Calls: the DB layer's descriptors (zrlib/db/db).
#pragma once

#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/db/db/DbSchema.h"

extern const DbTable CCT_GLOBAL;
extern const DbTable CCT_PROPERTIES;
extern const DbTable CCT_PREFIXES;
extern const DbTable CCT_GROUPS;
extern const DbTable CCT_USERS;
extern const DbTable CCT_USER_PROFILES;
extern const DbTable CCT_STATION_TYPES;
extern const DbTable CCT_STATIONS;
extern const DbTable CCT_STATION_PROFILES;
extern const DbTable CCT_PORT_TYPES;
extern const DbTable CCT_PORTS;
extern const DbTable CCT_TERM_ASSIGN;
extern const DbTable CCT_TERM_TYPES;
extern const DbTable CCT_CAUSE_OBJECTS;
extern const DbTable CCT_CAUSE_OBJECTS_RECORDS;
extern const DbTable CCT_DIAL_TONES;
extern const DbTable CCT_ALERT_TONES;
extern const DbTable CCT_CONGESTION_TONES;
extern const DbTable CCT_RING_PATTERNS;
extern const DbTable CCT_PROPERTIES_RINGS;
extern const DbTable CCT_PROPERTIES_CFU;
extern const DbTable CCT_PROPERTIES_CFNA;
extern const DbTable CCT_PROPERTIES_CFEC;
extern const DbTable CCT_PORT_CREATED;
extern const DbTable CCT_PORT_INFOS;
extern const DbTable CCT_IDENTIFY_TABS;
extern const DbTable CCT_IDENTIFY_TABS_RECORDS;  // rows with a time condition (TimeCond)
extern const DbTable CCT_USER_PROFILES_TIME;     // rows with a time condition (TimeCond)
extern const DbTable CCT_RING_TABS;
extern const DbTable CCT_RING_TABS_RECORDS;
extern const DbTable CCT_RING_GROUPS;
extern const DbTable CCT_RING_GROUPS_RECORDS;
extern const DbTable CCT_BUNDLES;
extern const DbTable CCT_BUNDLES_RECORDS;
extern const DbTable CCT_SETS;
extern const DbTable CCT_SETS_RECORDS;  // rows with a time condition (TimeCond)
extern const DbTable CCT_ROUTERS;
extern const DbTable CCT_ROUTERS_NUMBER;  // rows with a time condition (TimeCond)
extern const DbTable CCT_ROUTERS_INT;
extern const DbTable CCT_ROUTERS_STRING;
extern const DbTable CCT_ACD_GROUPS;
extern const DbTable CCT_ACD_VIPS;
extern const DbTable CCT_ACD_GROUPS_RECORDS;  // its trigger puts the row's AcdGroupId into par_int
extern const DbTable CCT_CONNECTORS;
extern const DbTable CCT_CONNECTORS_BOUND;
extern const DbTable CCT_OBJECT_ALERTS;
extern const DbTable CCT_COMPLEX_ROUTERS;
extern const DbTable CCT_COMPLEX_ROUTERS_RECORDS;  // rows with a time condition (TimeCond)
extern const DbTable CCT_EXT_ROUTERS;
extern const DbTable CCT_EXT_ROUTERS_RECORDS;  // rows with a time condition (TimeCond)
extern const DbTable CCT_SWITCH_ROUTERS;
extern const DbTable CCT_SWITCH_ROUTERS_RECORDS;  // rows with a time condition (TimeCond)
extern const DbTable CCT_AC_ROUTERS;
extern const DbTable CCT_AC_PARAMS;
extern const DbTable CCT_AC_ROUTER_RECORDS;

// Reads (parameters compared for equality, a -1 reference matching NULL).
extern const DbCursor CCI_USER_PROFILES_PARENT;     // UserId, Id
extern const DbCursor CCI_STATION_PROFILES_PARENT;  // StationId, Id
extern const DbCursor CCT_TERM_ASSIGN_KEY;          // Port, TermId
extern const DbCursor CCI_DIAL_TONES_PRI;           // PropertiesId; by Priority, then Id
extern const DbCursor CCI_ALERT_TONES_PARENT;       // PropertiesId; by Id
extern const DbCursor CCI_CONGESTION_TONES_PARENT;  // PropertiesId; by Id
extern const DbCursor CCI_PROPERTIES_RINGS_PARENT;  // PropertiesId
extern const DbCursor
    CCI_PROPERTIES_RINGS_ADDRESS;  // PropertiesId, Contact_Scheme, Contact_pInfo (Dest ADDRESS)
extern const DbCursor CCI_PROPERTIES_RINGS_DEST;    // PropertiesId, Dest_Type, Dest_Id
extern const DbCursor CCI_STATIONS_INTERNAL;        // Contact_Scheme, lower(Contact_pInfo); by Id
extern const DbCursor CCI_STATIONS_EXTERNAL;        // Contact_Scheme, lower(Contact_pInfo); by Id
extern const DbCursor CCI_PROPERTIES_CFU_PARENT;    // PropertiesId; by Id
extern const DbCursor CCI_PROPERTIES_CFNA_PARENT;   // PropertiesId; by Id
extern const DbCursor CCI_PROPERTIES_CFEC_PARENT;   // PropertiesId; by Id
extern const DbCursor CCI_ROUTERS_INT_INTPAR;       // RouterId, IntPar; by Id; active rows only
extern const DbCursor CCI_ROUTERS_STRING_PRIORITY;  // RouterId; by Priority, then Id; active rows only
extern const DbCursor CCI_ROUTERS_NUMBER_SHAPE;     // the row layout of the number statements
extern const DbCursor CCI_PORT_CREATED_DEST;        // Dest_Type, Dest_Id; by Id (also the insert descriptor)
extern const DbCursor CCI_IDENTIFY_TABS_RECORDS_PRI;     // IdentifyTabId; by Priority, then Id
extern const DbCursor CCI_STATIONS_USERID;               // UserId; by Id
extern const DbCursor CCI_CAUSE_OBJECTS_RECORDS_PARENT;  // CauseObjectId; by Id
extern const DbCursor CCI_STATIONS_OWNER;                // Owner_PortId, Owner_TerminalId, Owner_Order; by Id
extern const DbCursor CCI_ACD_VIPS_PRIORITY;             // AcdGroupId; by Priority, then Id
extern const DbCursor CCI_ACD_VIPS_PRIORITY_DESC;        // AcdGroupId; by Priority descending, then Id
extern const DbCursor CCI_CONNECTORS_BOUND_CACHE_UPDATE;  // update descriptor: CacheCount (by key)
extern const DbCursor CCI_OBJECT_ALERTS_DEST;            // Dest_Type, Dest_Id; by Id
extern const DbCursor CCI_COMPLEX_ROUTERS_RECORDS_PRI;   // ComplexRouterId; by Id; active rows only
extern const DbCursor CCI_EXT_ROUTERS_RECORDS_PRI;     // ExtRouterId; by Priority, then Id; active rows only
extern const DbCursor CCI_SWITCH_ROUTERS_RECORDS_PAR;  // RouterId, pPar; by Id; active rows only
extern const DbCursor CCI_AC_ROUTER_RECORDS_OLD;  // deletes: ValidTill < $1 (a time stamp) and TimeOut != 0
extern const DbCursor CCI_AC_ROUTER_RECORDS_KEY;  // ACRouterId, IsMsg, Scheme, pInfo; by Id
extern const DbCursor CCI_RING_GROUPS_RECORDS_PARENT;     // RingGroupId; by Id
extern const DbCursor CCI_RING_TABS_RECORDS_PARENT;       // RingTabId; by Id
extern const DbCursor CCI_RING_TABS_RECORDS_PARENT_COND;  // RingTabId, then Id > $2; by Id
extern const DbCursor CCI_BUNDLES_RECORDS_PRIORITY;       // BundleId; by Priority, then Id
extern const DbCursor CCI_SETS_RECORDS_PARENT;            // SetId; by Id; active rows only
extern const DbCursor CCI_SETS_RECORDS_PARENT_COND;       // SetId, then Id >= $2; by Id; active rows only
// Update descriptors whose only column is PropertiesId (written by key).
extern const DbCursor CCI_STATION_PROFILES_PROPID;
extern const DbCursor CCI_STATIONS_UPDATE;
extern const DbCursor CCI_USER_PROFILES_UPDATE_PROP;
extern const DbCursor CCI_USERS_UPDATE;
// Five integers of the terminal-assignment upsert.
extern const DbCursor CCT_TERM_ASSIGN_UPSERT_PARAMS;

// The telephony tables, null-terminated.
const DbTable* const* CcdTables();

// Stand-ins for the phone-book tables of the audio application (DATA_USER_TELS, DATA_TELNUMS_GEN)
// with the columns read here; the application's own descriptors replace them when it has them.
extern const DbTable DATA_USER_TELS;
extern const DbTable DATA_TELNUMS_GEN;
extern const DbTable DATA_TELNUMS;
extern const DbCursor DATA_USER_TELS_USERID;   // UserId; by Id
extern const DbCursor DATA_USER_TELS_GROUPID;  // GroupId; by Id
extern const DbCursor DATA_TELNUMS_GEN_NUM;    // Contact_pInfo; by KeyId
extern const DbCursor DATA_TELNUMS_NUM;        // Contact_pInfo; by KeyId
const DbTable* const* CcdPhoneBookStandInTables();
