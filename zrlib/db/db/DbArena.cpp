/*
 * Hands out 16-byte-aligned memory by moving a cursor through the inline buffer, and turns to a
 * heap block for a request that no longer fits. Nothing is freed singly: DbArenaReset gives back
 * the whole chain. An arena needs DbArenaInit before its first use, and DbModAlloc picks the one
 * bound to the thread.
 */
#include "zrlib/db/db/DbArena.h"

#include <cstdlib>
#include <cstring>
#include <new>

struct DbArenaBlock {
  DbArenaBlock* Next;
  uint64_t Pad[3];  // 32-byte header keeps the data 16-aligned
};

void DbArenaInit(DbArena* arena) {
  arena->Free = sizeof arena->Inline;
  arena->Cursor = arena->Inline;
  arena->Overflow = nullptr;
}

void DbArenaReset(DbArena* arena) {
  for (DbArenaBlock* b = arena->Overflow; b;) {
    // Read before the block that holds it is freed.
    DbArenaBlock* next = b->Next;
    free(b);
    b = next;
  }
  DbArenaInit(arena);
}

void* DbArenaAlloc(DbArena* arena, size_t n) {
  // Sizes round up to 16, so 17 bytes take 32; zero still takes 16, which keeps returned addresses
  // distinct.
  size_t size = (n + 15) & ~size_t(15);
  if (size == 0) size = 16;
  if (arena->Free >= size) {
    void* p = arena->Cursor;
    arena->Cursor += size;
    arena->Free -= uint32_t(size);
    return p;
  }
  auto* block = static_cast<DbArenaBlock*>(malloc(sizeof(DbArenaBlock) + size));
  if (!block) throw std::bad_alloc();
  block->Next = arena->Overflow;
  arena->Overflow = block;
  return block + 1;
}

namespace {
struct FallbackArena {
  DbArena arena;
  FallbackArena() { DbArenaInit(&arena); }
  ~FallbackArena() { DbArenaReset(&arena); }
};
thread_local DbArena* t_arena = nullptr;
thread_local FallbackArena t_fallback;
}  // namespace

DbArena* DbArenaBind(DbArena* arena) {
  DbArena* previous = t_arena;
  t_arena = arena;
  return previous;
}

DbArena* DbArenaCurrent() {
  return t_arena ? t_arena : &t_fallback.arena;
}

void* DbModAlloc(size_t n) {
  return DbArenaAlloc(DbArenaCurrent(), n);
}

char* DbModStrDup(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(DbModAlloc(n));
  memcpy(copy, text, n);
  return copy;
}
