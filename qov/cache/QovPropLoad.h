// The database loaders of the property graph: the prop cursor that reads own values of a list of
// nodes, and the three bind queries that read parent links of a zone, a sink or a whole site. They
// run on a DB worker (the caller's DbItf) and store into the cache with notification number s.
// Node lists are fixed SQL fragments taking ids as parameters; no name or text is ever put into SQL.
#pragma once

#include <cstdint>

#include "qov/cache/QovPropGraph.h"
#include "zrlib/db/db/DbItf.h"

// Own values of one node (QovPropSetOwn). The number of nodes stored (0 or 1).
int32_t QovPropLoadNode(QovCache* c, DbItf* itf, DRUMLT_S_QOV_PROP_KEY key, int32_t s);
// Own values of the site and of every zone and sink of it. The number of nodes stored.
int32_t QovPropLoadSiteNodes(QovCache* c, DbItf* itf, int32_t siteId, int32_t s);
// Own values of the nodes whose props carry the category (CategoryId) or the source (SourceId).
int32_t QovPropLoadCategoryNodes(QovCache* c, DbItf* itf, int32_t categoryId, int32_t s);
int32_t QovPropLoadSourceNodes(QovCache* c, DbItf* itf, int32_t sourceId, int32_t s);
// Makes every zone of the site report its status to owner and posts each one's first
// UPDATE_PROP_IND (QovPropAttachStatusListener), once per prop cursor row: a zone with several
// category or source rows reports as many times. The number of messages posted.
int32_t QovPropAttachSiteZones(QovCache* c, DbItf* itf, int32_t siteId, KER_T_HANDLE owner);
// A text profile or source changed for the sinks that event bits and ParInt name: QOV_EVENT_SITE,
// the sinks of site ParInt; else QOV_EVENT_ZONE, the sinks of zone ParInt and of every zone below it
// (each once); else none. Each is touched with QovPropTouchTextSink. The number of listeners called.
int32_t QovPropTouchTextSinks(QovCache* c, DbItf* itf, int32_t events, int32_t parInt);
// Stores every node of an open prop cursor, splitting at each change of (Type, Id).
int32_t QovPropLoadCursor(QovCache* c, DbItfIterator* it, int32_t s);
// Parent links: of one zone, of one sink, of every zone and sink of a site. The number of rows read.
int32_t QovPropLoadZoneBinds(QovCache* c, DbItf* itf, int32_t zoneId, int32_t s);
int32_t QovPropLoadSinkBinds(QovCache* c, DbItf* itf, int32_t sinkId, int32_t s);
int32_t QovPropLoadSiteBinds(QovCache* c, DbItf* itf, int32_t siteId, int32_t s);
// Groups the rows of an open bind query by child and sets each child's parents.
int32_t QovPropLoadBinds(QovCache* c, DbItfIterator* it, int32_t s);
