// The computer's DNS host name, as other subsystems show it (the database node row, transport
// requests): the canonical name of gethostname()'s answer when the resolver knows one, else that
// answer itself.
//
// Calls: libc only.
#pragma once

#include <cstddef>

// Longest name written, without the terminator.
constexpr size_t kNetHostNameMax = 255;

// Writes the name (cut to size - 1 and to kNetHostNameMax) and returns its length; any failure
// leaves an empty string (when size is not 0) and returns 0.
size_t NetHostNameGet(char* buffer, size_t size);
