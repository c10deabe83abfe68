// A sequence counter that lets readers copy a small record while its one writer may be changing
// it, without either waiting for the other: the writer makes the counter odd, rewrites the record
// and makes it even again; a reader copies the record between two reads of the counter and copies
// again when the counter was odd or moved. Writers of one record must be serialised by a lock of
// their own. The record is read and written as 32-bit words through atomic references, so that a
// torn copy is only ever discarded, never a data race.
//
//   seq.WriteBegin(); QovSeqStore(words, fresh, n); seq.WriteEnd();
//   do { s = seq.ReadBegin(); QovSeqLoad(copy, words, n); } while (seq.ReadRetry(s));
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zrlib/core/kernel/KerBackOff.h"

class QovSeqLock {
 public:
  QovSeqLock() = default;
  QovSeqLock(const QovSeqLock&) = delete;
  QovSeqLock& operator=(const QovSeqLock&) = delete;

  // The stores between the two are release stores (QovSeqStore): a reader that sees any of them
  // sees the odd counter before it, without a fence.
  void WriteBegin() { seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void WriteEnd() { seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // An even counter; a writer half-way through is waited for (it may have lost its processor to
  // this very reader).
  uint32_t ReadBegin() const {
    KerBackOff writerWait;
    for (;;) {
      uint32_t s = seq_.load(std::memory_order_acquire);
      if (!(s & 1)) return s;
      writerWait.Wait();
    }
  }
  // True when the copy made since ReadBegin may be torn. The copy's loads are acquire loads
  // (QovSeqLoad), so this load cannot move before them.
  bool ReadRetry(uint32_t s) const {
    return seq_.load(std::memory_order_relaxed) != s;
  }

 private:
  std::atomic<uint32_t> seq_{0};
};

inline void QovSeqStore(uint32_t* to, const uint32_t* from, size_t words) {
  for (size_t i = 0; i < words; ++i)
    std::atomic_ref<uint32_t>(to[i]).store(from[i], std::memory_order_release);
}
inline void QovSeqLoad(uint32_t* to, const uint32_t* from, size_t words) {
  for (size_t i = 0; i < words; ++i)
    to[i] = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(from[i])).load(std::memory_order_acquire);
}
inline uint32_t QovSeqLoadWord(const uint32_t* at) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(*at)).load(std::memory_order_acquire);
}

// A trivially copyable record of whole words written and read under a QovSeqLock.
template <typename T>
void QovSeqWrite(QovSeqLock& seq, T* to, const T& from) {
  static_assert(sizeof(T) % 4 == 0 && alignof(T) >= 4 && std::is_trivially_copyable_v<T>);
  uint32_t words[sizeof(T) / 4];
  memcpy(words, &from, sizeof(T));
  seq.WriteBegin();
  QovSeqStore(reinterpret_cast<uint32_t*>(to), words, sizeof(T) / 4);
  seq.WriteEnd();
}
template <typename T>
void QovSeqRead(const QovSeqLock& seq, const T* from, T* to) {
  static_assert(sizeof(T) % 4 == 0 && alignof(T) >= 4 && std::is_trivially_copyable_v<T>);
  uint32_t words[sizeof(T) / 4];
  uint32_t s;
  do {
    s = seq.ReadBegin();
    QovSeqLoad(words, reinterpret_cast<const uint32_t*>(from), sizeof(T) / 4);
  } while (seq.ReadRetry(s));
  memcpy(to, words, sizeof(T));
}
