// The node's identity and folders as every module reads them. The host owns both (the node's
// UUID in the ini file, the folders from the [Process] keys and the application folders) and
// publishes them here, so modules below the host (utilities, the language server) read them
// without depending on the host.
//
// Calls: nothing; the host installs the folder lookup and publishes the UUID.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zrlib/core/kernel/KerHelpers.h"

// The node's UUID while the host's node module runs; null before and after.
const KER_T_UUID* KerNodeUuid();
void KerNodePublishUuid(const KER_T_UUID* uuid);
// The node's database id; 0 until the database layer has stored the node.
int32_t KerNodeDbId();
void KerNodeSetDbId(int32_t id);

// The folder of kind 0..15 (KER_E_PROCESS_ZRLIB_FOLDER and the application folders), written into
// the buffer; create: create the folder (for a file-name prefix, the folder it is in). Returns the
// length; 0 with an empty buffer when the kind is unknown or no host has installed its lookup.
size_t KerProcessPath(int kind, char* buffer, size_t size, int create);
typedef size_t (*KerProcessPathFn)(int kind, char* buffer, size_t size, int create);
void KerProcessPathInstall(KerProcessPathFn lookup);
