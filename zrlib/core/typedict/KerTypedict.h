// The type dictionary: one JSON text naming every trace id, message group, message id, field id,
// record and enumeration of the framework, generated at build time from the type-definition files
// (gen_typedict.py) and embedded here. The running program never parses it: it hands the text to
// trace viewers and names it in every trace by its Sum (MD5 of everything after the Identify line).
//
// Also generated from the same lines: the names of the 327 trace ids ("Spare" where an id has no
// name), the field ids whose contents are masked when a message is traced and the field ids that
// hold nested fields.
#pragma once
#include <cstdint>

enum : uint32_t { KER_TRACE_ID_COUNT = 327 };

extern const char KerTraceDictionary[];  // zero-terminated
extern const uint32_t KerTraceDictionaryLength;
extern const char KerTraceDictionarySum[];  // 32 lower-case hex digits
extern const char* const KerTraceIdNames[KER_TRACE_ID_COUNT];
extern const int32_t KerTypeDictSecretIes[];
extern const uint32_t KerTypeDictSecretIeCount;
extern const int32_t KerTypeDictContainerIes[];  // fields holding nested fields
extern const uint32_t KerTypeDictContainerIeCount;
