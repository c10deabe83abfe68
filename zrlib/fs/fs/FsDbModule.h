// The FS DB module: the storage service's partner inside the "DBItf" thread (module Id 32, name
// "FS", serving group FS). It owns the storage configuration tables, pushes physical storages,
// logical storages and their maps to the "Fs" thread that subscribed and keeps them current from
// the tables' change notifications, and records what "Fs" reports about the storages it detected
// and the maps it prepared. It keeps the stored-file records (FS_FILE) with an in-memory table of
// their holders, resolves the file opens of "Fs", and deletes files that expire or lose their row.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/db/db/DbSchema.h"
#include "zrlib/fs/fs/FsTypes.h"

const DbModDesc* FsDbModuleDesc();
// The module's tables, null-terminated, for the application's catalog list.
const DbTable* const* FsDbTables();

// The text a service adds to the evidence line of a file (at most room bytes into out); its length.
typedef int32_t (*FsDbRowFormatter)(int32_t fileId, char* out, uint32_t room);
// Set before the DB interface starts; services without one add nothing.
void FsDbSetRowFormatter(int32_t service, FsDbRowFormatter formatter);

// Makes the FS_FILE row of a file that its owner is about to create (a recording, a message), on
// the caller's worker and inside its transaction: with FORMAT_PATH the name template is expanded
// (one unique time per name, shared by every caller) and the flag cleared; TimeAlive 0 or below
// keeps the file until its row goes, else it is valid for that many seconds; REFERENCE_ETERNAL
// sets FLAGS_REF_ETERNAL. On OK the description carries the row's Id and the stored name, so the
// storage's open finds the row. Returns the Result written into d: OK, INVALID_PATH (a name the
// storage would refuse; no row), ALREADY_EXISTS (the name is taken), STORAGE_NOT_FOUND (no
// FS_FILE table or no such service).
int32_t FsDbFileCreate(DbItf* itf, FS_S_DB_CREATE_FILE_DESC* d);

// ---- rows ----
struct FS_PHYSICAL_STORAGE_S {
  int32_t Id, Type, Location;
  char* Name;
  int64_t UseQuota;
  int32_t ReopenPeriod, NetworkType;
  char* HostAddr;
  int32_t UserId;
};
struct FS_DETECTED_STORAGE_S {
  int32_t Id, NodeId, Type, Location, PhysicalId, Status;
  int64_t UseSize, FreeSize, TotalSize;
  char* RootPath;
};
struct FS_LOGICAL_STORAGE_S {
  int32_t Id, Service, Strategy, KeepDeletedFiles, DeleteEmptyDirs, SaveFileEvidence;
};
struct FS_LOGICAL_STORAGE_MAP_S {
  int32_t Id, LogicalId, PhysicalId;
  char* Path;
  int32_t Priority;
  int64_t UseQuota;
  int32_t RdOnly, ShiftFiles;
};
struct FS_LOGICAL_STORAGE_MAP_INFO_S {
  int32_t MapId, NodeId, Status;
  int64_t UseSize;
};

extern const DbTable FS_PHYSICAL_STORAGE;
extern const DbTable FS_DETECTED_STORAGE;
extern const DbTable FS_LOGICAL_STORAGE;
extern const DbTable FS_LOGICAL_STORAGE_MAP;
extern const DbTable FS_LOGICAL_STORAGE_MAP_INFO;
extern const DbTable FS_FILE;
