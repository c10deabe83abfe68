// What the FS DB module's parts share: the module context and the stored-file part's entry points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/db/db/DbItf.h"

// What the module keeps per service of a logical storage (copied whenever one is announced).
struct FsDbServiceSettings {
  int32_t KeepDeletedFiles, DeleteEmptyDirs, SaveFileEvidence;
};
constexpr int32_t kFsDbServices = 11;

struct FsDbFiles;

// Raw memory of the DB layer: filled by Init, plain fields only.
struct FsDbContext {
  KER_T_HANDLE Subscriber;  // the "Fs" thread that sent SUBSCRIBE_REQ, 0 = none
  FsDbServiceSettings Services[kFsDbServices];
  FsDbFiles* Files;  // the in-memory file table and the expiry timer
  bool TablesFound;  // the FS tables were found once (they are not looked for again)
};

// The rows of an iterator (null: none), each copied by copy from the module's row struct S.
template <class S, class R>
std::vector<R> FsDbRows(DbItfIterator* it, R (*copy)(const S&)) {
  std::vector<R> rows;
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it)) rows.push_back(copy(*static_cast<S*>(r)));
  return rows;
}

// Sends m to the subscribed "Fs" thread (released when none has subscribed).
void FsDbSend(FsDbContext* ctx, KerMess* m);

// ---- stored files (FsDbFiles.cpp) ----
FsDbFiles* FsDbFilesCreate();
void FsDbFilesDestroy(FsDbFiles* files);
// SUBSCRIBE_REQ: subscribes to FS_FILE, loads the file table and arms the expiry timer.
void FsDbFilesLoad(DbItf* itf, FsDbContext* ctx);
// The file messages (change, not referenced, watchdog, open, close, attach, detach); false for
// any other message.
bool FsDbFilesHandle(DbItf* itf, FsDbContext* ctx, KerMess* m);
// A map of the service became READY: its service's expired files go, up to the first that is not.
void FsDbFilesMapReady(DbItf* itf, FsDbContext* ctx, int32_t service);
// The evidence line of a file: "1;<id>;<service>;0;0;<size>;<y>/<m>/<d>_<hh>:<mm>:<ss>_<us>;\"<name>\";"
// then the service's text and CR LF; where the name lies in it.
std::string FsDbEvidenceLine(int32_t id, int32_t service, int64_t size, int64_t createTime, const std::string& name,
                             int32_t* nameOffset, int32_t* nameSize);
// The name template of FORMAT_PATH with one unique time (100 ns units since 1601).
std::string FsDbExpandName(const std::string& name, int64_t unique);
