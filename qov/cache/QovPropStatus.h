// The effective values of zone nodes as the audio application's DB module writes them back: the
// status listener that the DB module installs on every zone of its site, which posts UPDATE_PROP_IND
// to the node's owner whenever the node's effective values change, and the builder of that message.
//
// The listener runs under the graph lock (QovPropGraph.h) and only builds and posts a message; the
// database write happens later in the owner, outside every cache lock.
//
//   QovPropAttachStatusListener(cache, {DRUMLT_E_QOV_PROP_TYPE_ZONE, 5}, dbItfThread, 1);
#pragma once

#include <cstdint>

#include "qov/cache/QovPropGraph.h"

// UPDATE_PROP_IND from a resolved snapshot: the status IE (UpCounter = stamp), a category IE per
// entry in descending CategoryId, a source IE per entry in descending Priority (the later inserted
// first among equals). Never null.
KerMess* QovPropStatusBuild(const QovPropValues* snapshot, uint32_t stamp);
// The status listener of zone nodes: the node's snapshot, built and posted from the current thread
// to the node's owner (nothing without an owner).
void QovPropStatusListener(QovPropNode* node);
// Finds or creates the node and makes it report to owner: status listener QovPropStatusListener, no
// text listener, both listener words 0 (graph lock taken). first: then takes its snapshot and, unless
// that answers -1, posts the first UPDATE_PROP_IND. 1 when a first message was posted.
int QovPropAttachStatusListener(QovCache* c, DRUMLT_S_QOV_PROP_KEY key, KER_T_HANDLE owner, int first);
