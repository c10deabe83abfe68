// C declarations of the SIP message syntax's type definitions (types.def): field ids of a parsed
// message, its value records and the enumerations of the vocabulary and the BNF parser framework.
// The base records and SIP_E_MSG_STATUS come from zrlib/core/siptypes/SipTypes.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/core/siptypes/SipTypes.h"

enum SIP_SYNTAX_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/sip/syntax/types.def"
};

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/sip/syntax/types.def"

// Byte sizes of the record heads that precede a text running to the end of the field.
constexpr uint32_t SIP_BRANCH_HEAD = offsetof(SIP_S_MSG_BRANCH, Id);
constexpr uint32_t SIP_EVENT_HEAD = offsetof(SIP_S_MSG_EVENT, Id);
constexpr uint32_t SIP_REASON_HEAD = offsetof(SIP_S_MSG_REASON, Text);

static_assert(sizeof(SIP_S_MSG_PARSER_DESC) == 8);
static_assert(sizeof(SIP_S_MSG_OPTION_TAG) == 8);
static_assert(SIP_BRANCH_HEAD == 4 && SIP_EVENT_HEAD == 8 && SIP_REASON_HEAD == 8);
