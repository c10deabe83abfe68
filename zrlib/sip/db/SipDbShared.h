// What the SIP Stack DB service's source files share: reading a fixed-size IE of a message, the
// owner of an answer being built, and the one-integer result row with its shape and parameter.
#pragma once

#include <cstdint>
#include <utility>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/db/db/DbItf.h"

namespace sipdb {

// The IE with this id when it holds at least a T, else null.
template <class T>
const T* Ie(KerMess* m, int32_t id) {
  void* ie = KerMessFindIe(m, id);
  return ie && KerIeHeader(ie)->Len >= int32_t(sizeof(T)) ? static_cast<const T*>(ie) : nullptr;
}

// An answer a handler builds while its statements still run, released unless it was handed on. A
// statement that fails unwinds the handler (the layer runs the request again, or drops it while
// it stops), and an answer held in a plain pointer was lost with the unwind.
class OwnedMess {
 public:
  explicit OwnedMess(KerMess* m) : m_(m) {}
  ~OwnedMess() { KerMessRelease(m_); }
  OwnedMess(const OwnedMess&) = delete;
  OwnedMess& operator=(const OwnedMess&) = delete;
  KerMess* operator->() const { return m_; }
  // For the KerMessAdd... calls, which may move the message to grow it.
  KerMess** Slot() { return &m_; }
  // Hands the message on (to a send or a caller); the owner holds nothing afterwards.
  KerMess* Release() { return std::exchange(m_, nullptr); }
  // Holds m instead of what it held.
  void Reset(KerMess* m) { KerMessRelease(std::exchange(m_, m)); }

 private:
  KerMess* m_;
};

inline constexpr DbCursorParam kIntParam = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};

// The shape of one-integer results.
struct IntRow {
  int32_t Value;
};
inline const DbColumn kIntRowCols[] = {{DB_COL_INTEGER, "VALUE", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1}};
inline const DbTable kIntShape = {.Name = "SIP_DB_INT_RESULT",
                                  .Flags = DB_TABLE_F_SHAPE,
                                  .RecordSize = sizeof(IntRow),
                                  .ColumnCount = 1,
                                  .Columns = kIntRowCols};

}  // namespace sipdb
