// Checks of the relative paths clients hand to a storage, and the file-name sanitiser for names
// built from database texts.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "zrlib/fs/fs/FsTypes.h"

// OK for a path that stays below the storage root by its text alone: relative, no ".." component,
// no NUL or control character, at most FS_PATH_MAX bytes. Empty means the root itself. Symbolic
// links are left to the resolution under the root (see FsPosixStorage).
FS_E_RESULT FsPathCheck(std::string_view path);

// Copies at most size - 1 bytes of text into buffer and ends it with a zero. The copy ends before
// the first byte that does not start a complete UTF-8 sequence (empty when the first does not);
// every " * / : < > ? \ | becomes '!'. Returns the length written.
size_t FsNameSanitise(char* buffer, size_t size, const char* text, size_t length);

// Paths travel with '/' or '\' as separator; storages use '/'. FsPathSlashes turns every '\' into
// '/'; FsPathFolder does the same and ends a non-empty path with '/'.
std::string FsPathSlashes(std::string path);
std::string FsPathFolder(std::string path);
