// File channels and the file copier: a file opened through a storage by an object of the "Fs"
// thread, and the copy of one file between two channels with two reads in flight.
#include <unistd.h>

#include <cstring>

#include "zrlib/fs/fs/FsPosixStorage.h"
#include "zrlib/fs/fs/FsStorage.h"

namespace {

// Runs file work for objects of the "Fs" thread by submitting storage records, and builds a
// double-buffered file copy on top of it. A channel counts its outstanding records in Pending;
// each completion lowers the count and reports through Events, and a closing channel ends when the
// count reaches zero. For a copy the owner calls FsFileCopierBegin, opens both channels, calls
// FsFileCopierOpened once both opens have ended, and then passes the channels' read, write and
// close events on to the copier. Done is called once neither channel has a record pending.
constexpr uint32_t kHalf = 16384;

FsFileChannel* ChannelOf(FsStorageOp* op) {
  return static_cast<FsFileChannel*>(op->User);
}

// Counts the record in Pending, so every callback given here has to lower it again. The record
// holds a plain pointer to the file, which is why File may be released only when Pending is zero.
FsStorageOp* NewRecord(FsFileChannel* c, uint32_t code, FsStorageOpCallback done) {
  FsStorageOp* op = FsStorageOpAlloc(c->Phy, nullptr, 0);
  op->Op = code;
  op->Flags |= FS_OP_F_ON_FS_THREAD;
  op->Target = c->File.get();
  op->MapQuota = c->Map;
  op->User = c;
  op->Callback = done;
  ++c->Pending;
  return op;
}

// The first error stays: a failing close does not hide the read error before it.
void KeepError(FsFileChannel* c, FS_E_RESULT result) {
  if (c->Result == FS_E_RESULT_OK && result != FS_E_RESULT_OK) c->Result = result;
}

// The last record of a closing channel has completed.
void CloseIfDone(FsFileChannel* c) {
  if (!c->Closing || c->Pending > 0) return;
  // The state is cleared before the event, so its handler may open the channel again; the callers
  // do not touch the channel afterwards.
  c->Closing = false;
  c->Busy = false;
  c->File.reset();
  c->Events->Closed(c);
}

void CloseStepDone(FsStorageOp* op) {
  FsFileChannel* c = ChannelOf(op);
  --c->Pending;
  // Only the close itself can change the channel's result; a failed deletion, such as of a
  // directory that still holds files, is ignored.
  if (op->Op == FS_E_STORAGE_OP_CLOSE_FILE) KeepError(c, op->Result);
  CloseIfDone(c);
}

// Submits the close and the deletions after it; false when there is nothing to do.
bool SubmitClose(FsFileChannel* c) {
  bool any = false;
  if (c->Open) {
    // Cleared first, so that a second call cannot submit another close.
    c->Open = false;
    FsStorageOpSubmit(NewRecord(c, FS_E_STORAGE_OP_CLOSE_FILE, CloseStepDone));
    any = true;
    if (c->Options & FS_CHANNEL_DELETE_AFTER_CLOSE) {
      FsStorageOp* del = NewRecord(c, FS_E_STORAGE_OP_DELETE_FILE, CloseStepDone);
      // Deletions work by path, not on the open file.
      del->Target = nullptr;
      del->Path = c->Path;
      FsStorageOpSubmit(del);
      size_t slash = c->Path.rfind('/');
      if (c->DeleteEmptyDirs && slash != std::string::npos) {
        FsStorageOp* dir = NewRecord(c, FS_E_STORAGE_OP_DELETE_DIR, CloseStepDone);
        dir->Target = nullptr;
        // For "a/b/c.dat" this is "a/b"; a name without a slash has no directory to remove.
        dir->Path = c->Path.substr(0, slash);
        FsStorageOpSubmit(dir);
      }
    }
  }
  // True as well when only earlier records are outstanding, since their completion then ends the
  // close.
  return any || c->Pending > 0;
}

void OpenDone(FsStorageOp* op) {
  FsFileChannel* c = ChannelOf(op);
  --c->Pending;
  c->Result = op->Result;
  c->Open = op->Result == FS_E_RESULT_OK;
  // The owner gets Closed instead of Opened. If the open failed, SubmitClose finds nothing to do
  // and the channel ends at once.
  if (c->Closing) {  // closed while it was opening
    SubmitClose(c);
    CloseIfDone(c);
    return;
  }
  if (!c->Open) {
    // Busy stays set after a failed open, so the owner must still call FsFileChannelClose before
    // using the channel again.
    FsStorageUserDetach(&c->User);
    if (c->Pending == 0) c->File.reset();
  }
  c->Events->Opened(c);
}

void ReadDone(FsStorageOp* op) {
  FsFileChannel* c = ChannelOf(op);
  --c->Pending;
  KeepError(c, op->Result);
  // The channel is used again after the event, so the handler must not destroy it.
  c->Events->ReadDone(c, op);
  CloseIfDone(c);
}

void WriteDone(FsStorageOp* op) {
  FsFileChannel* c = ChannelOf(op);
  --c->Pending;
  KeepError(c, op->Result);
  // A short write counts as a full storage even if the record reports success, for example 8192 of
  // 16384 bytes.
  if (op->Transferred != op->Length) KeepError(c, FS_E_RESULT_STORAGE_FULL);
  c->Events->WriteDone(c, op);
  CloseIfDone(c);
}

FsFileChannel* ChannelOfUser(FsStorageUser* u) {
  return static_cast<FsFileChannel*>(u->Context);
}
void UserUnready(FsStorageUser* u, const FS_S_PHY_STORAGE_KEY*) {
  FsFileChannelClose(ChannelOfUser(u));
}
const FsStorageUserOps kUserOps{nullptr, UserUnready, nullptr};

}  // namespace

// False only means that the channel is in use; whether the file opened is told later by Opened.
// Map, Events and DeleteEmptyDirs are not set here and keep the owner's values.
bool FsFileChannelOpen(FsFileChannel* c, FsStorage* phy, const std::string& path, uint32_t mode,
                       FS_E_FILE_DISPOSITION disposition, uint32_t options) {
  if (c->Busy) return false;
  c->Busy = true;
  c->Open = c->Closing = false;
  c->Phy = phy;
  c->Options = options;
  c->Result = FS_E_RESULT_OK;
  c->Path = path;
  c->User.Context = c;
  c->User.Ops = &kUserOps;
  FsStorageUserAttach(&c->User, phy);
  c->File = std::shared_ptr<FsOpenFile>(new FsOpenFile(), [](FsOpenFile* f) {
    if (f->Fd >= 0) close(f->Fd);  // a close that never ran
    delete f;
  });
  c->File->Mode = mode;
  c->File->Disposition = disposition;
  c->File->Flags = (options & FS_CHANNEL_WRITE_THROUGH) ? FS_B_FILE_FLAGS_WRITE_THROUGH : 0;
  FsStorageOp* op = NewRecord(c, FS_E_STORAGE_OP_OPEN_FILE, OpenDone);
  op->Path = path;
  if (options & FS_CHANNEL_APPEND) op->SeekOrigin = FS_SEEK_END;
  FsStorageOpSubmit(op);
  return true;
}

// The buffer is not copied and must stay in place until the ReadDone event.
void FsFileChannelRead(FsFileChannel* c, void* buffer, uint32_t length) {
  FsStorageOp* op = NewRecord(c, FS_E_STORAGE_OP_READ_FILE, ReadDone);
  op->Buffer = buffer;
  op->Length = length;
  FsStorageOpSubmit(op);
}

void FsFileChannelWrite(FsFileChannel* c, const void* data, uint32_t length) {
  FsStorageOp* op = NewRecord(c, FS_E_STORAGE_OP_WRITE_FILE, WriteDone);
  op->Buffer = const_cast<void*>(data);
  op->Length = length;
  // Every append seeks to the end anew, not just the open.
  if (c->Options & FS_CHANNEL_APPEND) op->SeekOrigin = FS_SEEK_END;
  FsStorageOpSubmit(op);
}

// True means that a Closed event will follow; false means that the channel is idle now and no
// event comes.
bool FsFileChannelClose(FsFileChannel* c) {
  if (!c->Busy || c->Closing) return c->Closing;
  FsStorageUserDetach(&c->User);
  c->Closing = true;
  if (SubmitClose(c)) return true;
  c->Closing = false;
  c->Busy = false;
  c->File.reset();
  return false;
}

// ---- the copier ----

namespace {

void Complete(FsFileCopier* k) {
  // Pending records may still point into Buffer, so it is freed only after the last one; the Busy
  // check keeps Done from being called twice.
  if (!k->Busy || k->Source.Pending > 0 || k->Destination.Pending > 0) return;
  k->Busy = false;
  k->Buffer = std::vector<char>();
  k->Done(k, k->Outcome);
}

void Finish(FsFileCopier* k) {
  if (k->Closing) return;
  k->Closing = true;
  if (k->Outcome == 5 && k->Copying) k->Destination.Options |= FS_CHANNEL_DELETE_AFTER_CLOSE;  // no partial copy stays
  FsFileChannelClose(&k->Source);
  FsFileChannelClose(&k->Destination);
  // Needed when neither channel had anything to close, as no Closed event would then arrive.
  Complete(k);
}

void ReadMore(FsFileCopier* k) {
  while (k->InFlight < 2 && !k->EndOfFile) {
    // The reads alternate between offsets 0 and 16384. InFlight covers a half from its read until
    // its write has ended, so data not yet written is not overwritten.
    FsFileChannelRead(&k->Source, k->Buffer.data() + k->NextHalf * kHalf, kHalf);
    k->NextHalf ^= 1;
    ++k->InFlight;
  }
}

void Fail(FsFileCopier* k) {
  // An outcome already decided stays: an abort while a finished copy is closing leaves it at 0.
  if (k->Outcome < 0) k->Outcome = 5;
  Finish(k);
}

// A read or write has ended its part: with no read left in flight at the end, the copy is done.
void Settled(FsFileCopier* k) {
  --k->InFlight;
  if (!k->EndOfFile) {
    ReadMore(k);
  } else if (k->InFlight == 0) {
    k->Outcome = 0;
    // A source whose storage went unready has left it: it is not deleted there behind its back.
    if ((k->Options & FS_COPIER_DELETE_SOURCE) && k->Source.User.Storage)
      k->Source.Options |= FS_CHANNEL_DELETE_AFTER_CLOSE;
    Finish(k);
  }
}

}  // namespace

void FsFileCopierBegin(FsFileCopier* k) {
  k->Busy = true;
  k->Closing = k->Copying = false;
  k->Outcome = -1;
}

void FsFileCopierOpened(FsFileCopier* k) {
  bool source = k->Source.Open, destination = k->Destination.Open;
  // Outcome 1 means neither file opened, 2 only the destination, 4 only the source.
  if (!source)
    k->Outcome = destination ? 2 : 1;
  else if (!destination)
    k->Outcome = 4;
  if (k->Outcome >= 0) {
    Finish(k);
    return;
  }
  k->Buffer.resize(2 * kHalf);
  k->NextHalf = 0;
  k->InFlight = 0;
  k->EndOfFile = false;
  k->Copying = true;
  ReadMore(k);
}

void FsFileCopierReadDone(FsFileCopier* k, FsStorageOp* op) {
  if (k->Closing) return;
  if (op->Result != FS_E_RESULT_OK) {
    Fail(k);
    return;
  }
  // A file of 40000 bytes arrives as 16384, 16384 and 7232; the short read marks the end. At an
  // exact multiple of 16384 a read of 0 bytes does, and settles without a write.
  if (op->Transferred < kHalf) k->EndOfFile = true;
  if (op->Transferred > 0)
    FsFileChannelWrite(&k->Destination, op->Buffer, op->Transferred);  // settles when written
  else
    Settled(k);
}

void FsFileCopierWriteDone(FsFileCopier* k, FsStorageOp* op) {
  if (k->Closing) return;
  if (op->Result != FS_E_RESULT_OK || op->Transferred != op->Length) {
    Fail(k);
    return;
  }
  Settled(k);
}

void FsFileCopierClosed(FsFileCopier* k) {
  if (!k->Closing) {
    Fail(k);  // a channel closed under the copy (its storage went unready)
    return;
  }
  Complete(k);
}

// Done still follows, possibly only after the outstanding records have completed.
void FsFileCopierAbort(FsFileCopier* k) {
  if (!k->Busy) return;
  Fail(k);
}
