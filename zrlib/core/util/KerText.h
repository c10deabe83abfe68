// Small text and table helpers shared by the stream framework and the modules above it: bounded text
// copy and formatting, the conversion of UTF-8 text for interfaces that take the system code set, and
// the two helpers behind the operation tables (fill every slot with one function; fill a table once
// per process under the kernel lock). Nothing here allocates; every output is terminated.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Copies at most n bytes of text (a shorter text is padded with zeros up to n); the byte at n - 1 is
// always 0 when n > 0. Returns buffer.
char* KerStrCopy(char* buffer, const char* text, size_t n);
// printf into n bytes, always terminated. n = 0 writes nothing and returns 0. Returns the formatted
// length when it fits, else the stored length (n - 1); a formatting error stores and returns 0.
int KerStrFormat(char* buffer, size_t n, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The system code set is UTF-8: the text is copied when it is valid UTF-8 of at most 259 characters,
// cut at a character boundary to fit n bytes; otherwise the output is empty. n must be at least 1.
void KerStrUtf8ToAnsi(char* output, size_t n, const char* text);

typedef void (*KerOpsFn)();
// Stores fn into each of the size / 8 slots of a table of function pointers.
void KerOpsFill(void* table, size_t size, KerOpsFn fn);
// Calls init(table) once per process: the flag is tested, the kernel lock taken, the flag tested
// again, the table filled and the flag set.
void KerOnceInit(std::atomic<uint32_t>* flag, void (*init)(void* table), void* table);
// Slot defaults shared by every operation table.
intptr_t KerOpsReturnZero();
intptr_t KerOpsReturnOne();
intptr_t KerOpsReturnAllOnes();
// Zeroes a 20-byte record.
void KerRec20Clear(void* record);
