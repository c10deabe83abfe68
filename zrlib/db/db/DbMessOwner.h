// The owner of a message a DB module's handler holds while its statements run.
#pragma once

#include <utility>

#include "zrlib/core/kernel/Ker.h"

// A statement that fails unwinds the handler (the layer runs the request again, or drops it while
// it stops); a message held in a plain pointer across it is lost with the unwind. The owner
// releases what it holds when it goes, unless it was handed on (to a send or a caller) first.
class DbMessOwner {
 public:
  DbMessOwner() = default;
  explicit DbMessOwner(KerMess* m) : m_(m) {}
  ~DbMessOwner() { KerMessRelease(m_); }
  DbMessOwner(DbMessOwner&& other) noexcept : m_(other.Release()) {}
  DbMessOwner& operator=(DbMessOwner&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  DbMessOwner(const DbMessOwner&) = delete;
  DbMessOwner& operator=(const DbMessOwner&) = delete;

  KerMess* Get() const { return m_; }
  KerMess* operator->() const { return m_; }
  // For the KerMessAdd... calls, which may move the message to grow it.
  KerMess** Slot() { return &m_; }
  // Hands the message on; the owner holds nothing afterwards.
  KerMess* Release() { return std::exchange(m_, nullptr); }
  // Holds m instead of what it held (released).
  void Reset(KerMess* m = nullptr) { KerMessRelease(std::exchange(m_, m)); }

 private:
  KerMess* m_ = nullptr;
};
