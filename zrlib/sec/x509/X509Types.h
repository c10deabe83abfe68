// Declarations made from the certificate manager's types.def, beside those of the security module
// (zrlib/sec/sec/SecTypes.h), which this header includes.
#pragma once
#include <cstdint>

#include "zrlib/core/kernel/KerTypes.h"
#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/sec/sec/SecTypes.h"

enum X509_MNG_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) X509_MNG_MESS_##NAME = number,
#include "zrlib/sec/x509/types.def"
};
enum X509_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/sec/x509/types.def"
};
enum X509_THREAD_TYPE : uint32_t {
#define KER_DEF_THREAD_TYPE(number, NAME) KER_THREAD_TYPE_##NAME = number,
#include "zrlib/sec/x509/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/sec/x509/types.def"
