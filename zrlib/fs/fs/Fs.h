// The storage service "Fs": its thread descriptor and the message builders other threads call.
//
//   KerThreadDesc d;
//   FsThreadDescribe(&d);
//   FsInitBlock init{};                       // without database: folder storages appear at once
//   snprintf(init.Folders[1], sizeof init.Folders[1], "%s", dataFolder);
//   d.InitBlock = &init; d.InitLen = sizeof init;
//   KerThreadCreate(&d);
//
// Clients reach a storage by a storage stream (FS_STORAGE) opened at its address
// {Size 4, Type FS_PHY_STORAGE, value = location}: see StrmFsStorageStreamInit.
#pragma once

#include "zrlib/fs/fs/FsStorage.h"

// Service type of the "Fs" thread.
inline constexpr uint32_t FS_SERVICE_TYPE = 25;

// The address of a physical storage.
struct FsPhyAddress {
  CDRI_S_ADDR Head;
  int32_t Location;
};
FsPhyAddress FsPhyStorageAddress(int32_t location);

// FS PHY_STORAGE_APPEAR_IND with the storage's address (extra: room for further fields).
KerMess* FsMessPhyStorageAppear(int32_t location, uint32_t extra);
// The appearance of a local folder: an ONBOARD storage "L<location>" without quota or reopen period.
KerMess* FsMessLocalFolderAppear(int32_t location, const char* path);
// A setup record for PHY_STORAGE_APPEAR_IND (images follow the record in the field).
KerMess* FsMessPhyStorageSetup(const FS_S_PHY_STORAGE_KEY& key, int32_t id, int64_t quota, int32_t reopenMs,
                               int32_t networkType, const char* share, const char* root, const char* name);
KerMess* FsMessFileAttachReq(int32_t fileId);
// An FS message for a logical storage of a service.
KerMess* FsMessLogStorage(uint16_t id, int32_t service, uint32_t extra);
