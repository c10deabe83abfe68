// The storage stream (FS_STORAGE transport) as the storage engine sees it: the records it runs
// are linked to it so that they can reach it when they complete.
#pragma once

#include "zrlib/fs/FsStorage.h"

bool FsStorageStreamAlive(FsStorageStream* stream);
KER_T_HANDLE FsStorageStreamHandle(FsStorageStream* stream);
// Under the service lock.
void FsStorageStreamLinkOp(FsStorageStream* stream, FsStorageOp* op);
void FsStorageStreamUnlinkOp(FsStorageStream* stream, FsStorageOp* op);

// Runs the pending records of a storage (its worker, on PROCESS_OP_EVENT).
void FsStorageRunBatch(FsStorage* s);
