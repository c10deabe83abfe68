// What the storage engine needs of the streams and the worker's batch.
#pragma once

#include "zrlib/fs/fs/FsStorage.h"

// Runs the pending records of a storage (its worker, on PROCESS_OP_EVENT).
void FsStorageRunBatch(FsStorage* s);
