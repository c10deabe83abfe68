// Pieces of the DBItf thread's start-up protocol that live beside the state machine: who may drive
// it, the schema-hash file of a "--db-terminate" run, the node's active row at shutdown and the
// minute tick.
//
// Calls: the DbItf records, the client API, the host (ini folder, exit status).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/db/db/DbItf.h"

// Groups 40 to 43 delivered by the message bus on behalf of another node: never handled.
bool DbItfFromMessageBus(const KerMess* m);
// A start-up message counts only from the DBItf thread itself or one of its workers.
bool DbItfMngSenderTrusted(DbItf* itf, const KerMess* m);

// On a worker: answers GET_RECORD_DESC_REQ with the record descriptor of the catalog's table of that
// name (any case): record size, descriptor length, two unused 8-byte fields, the offsets of the text
// columns and of the image columns, each list ended by 0xFFFFFFFF. GET_PARAMS_DESC_REQ gets the
// parameter descriptor of the catalog's query descriptor of that name (DbCatalog::Cursors, any
// case). Unknown names get a confirmation without descriptor.
void DbItfDescriptorReply(DbItf* itf, KerMess* request);
// The record descriptor of a table, built once and kept for the life of the process.
const std::vector<uint8_t>& DbItfRecordDesc(const DbTable* table);
// The parameter descriptor of a query descriptor, built once: parameter-record size, total length
// (24 + 8 per parameter), an unused pointer, then per parameter its offset in the parameter record
// and its size code (-1 text pointer, -2 image, else its size), then 8 zero bytes. Parameters sit
// from offset 8, each in an 8-aligned place of 8 (text), 16 (image) or its size rounded up to 8.
const std::vector<uint8_t>& DbItfParamsDesc(const DbCursor* cursor);

// On a worker: answers SCHEMA_GET_HASH_REQ with the hashes of DB_ITF_DEBUG_CONNECTOR_HASHES row 0.
void DbItfSchemaHashReply(DbItf* itf, KerMess* request);
// Writes "DbScheme.txt" (the scheme hash, a comma, the trigger hash; empty without them) into the
// folder of the ini file, or the current folder when the process has none.
void DbItfSchemeFileWrite(KerMess* conf);
// The folder "DbScheme.txt" goes to, with a trailing slash (empty: the current folder).
std::string DbItfSchemeFileFolder();

// On a worker at shutdown: removes this node's active-instance row when registration wrote one.
void DbItfActiveRowRemove(DbItf* itf);
// On the DBItf thread at READY: a tick every minute that runs the minute run on a worker.
void DbItfMinuteTimerStart(DbItf* itf);
// The process exit status (-1 appears as 255).
void DbItfExitStatusSet(int status);
