// The request arena of a DB worker: 4096 bytes inside the worker and overflow blocks from the heap,
// all handed back at once when the request ends. Result records, iterators, statement parameters and
// copied strings of a request live here. A worker binds its arena to the thread while it runs a
// request; DbModAlloc takes from the bound arena (a per-thread fallback arena outside a worker).
#pragma once

#include <cstddef>
#include <cstdint>

struct DbArenaBlock;

struct DbArena {
  alignas(16) uint8_t Inline[4096];
  uint32_t Free;
  uint8_t* Cursor;
  DbArenaBlock* Overflow;  // singly linked list of heap blocks
};

void DbArenaInit(DbArena* arena);
// Frees the overflow blocks; 4096 free bytes again.
void DbArenaReset(DbArena* arena);
void* DbArenaAlloc(DbArena* arena, size_t n);

// The arena of the calling thread; Bind returns the previous one (null: the fallback).
DbArena* DbArenaBind(DbArena* arena);
DbArena* DbArenaCurrent();

// Memory of the current request; valid until the request ends.
void* DbModAlloc(size_t n);
// A copy of a text (with its NUL) in the current request arena; null for null.
char* DbModStrDup(const char* text);
