// Device models: the device type of a model name as devices report it, and the texts of a device
// type (QovDevTypes.def). Pure functions over a read-only table; any thread may call them.
//
//   int32_t type = QovDevModelToType("chorvel c1 plus", -1);  // 2
#pragma once

#include <cstdint>

#include "qov/common/QovTypes.h"

// The device type of a model name (length -1: zero-terminated), compared without regard to case and
// with its exact length; 0 (UNKNOWN) when no row has that name. An empty name finds an empty row.
int32_t QovDevModelToType(const char* name, int32_t length);
// The model name and kind text of a device type; empty texts for a type outside 0 .. 32.
const char* QovDevTypeModel(int32_t type);
const char* QovDevTypeKind(int32_t type);
