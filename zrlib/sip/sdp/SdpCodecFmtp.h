// Codec format-parameter plug-ins: the SdpCodecFmtpOps tables of G.729 (G729 and G729A),
// telephone-event, Opus, H.264 and H.265, installed into the codec table of zrlib/core/textcodec by
// SdpCodecFmtpInstall (once per process; the parser and writer call it). Every other codec keeps the
// default table.
//
// ParseFmtp gets the SdpParser building the codec and the fmtp value after the payload type; it
// appends its record (initialised to "not given") and fills it. WriteFmtp gets the SdpWriter and the
// codec group. Compare reads only a's denials against b's capabilities for G.729 (one-sided on
// purpose); telephone-event never merges, so it never comes out of SdpCodecMatch.
#pragma once

#include "zrlib/sip/sdp/SdpTypes.h"
#include "zrlib/core/textcodec/TextCodec.h"

void SdpCodecFmtpInstall();

const SdpCodecFmtpOps* SdpG729OpsGet();
const SdpCodecFmtpOps* SdpTelephoneEventOpsGet();
const SdpCodecFmtpOps* SdpOpusOpsGet();
const SdpCodecFmtpOps* SdpH264OpsGet();
const SdpCodecFmtpOps* SdpH265OpsGet();

void SdpG729AttribInit(SDP_S_RTP_G729_ATTRIB* a);
void SdpOpusAttribInit(SDP_S_RTP_OPUS_ATTRIB* a);
void SdpH264AttribInit(SDP_S_RTP_H264_ATTRIB* a);
void SdpH265AttribInit(SDP_S_RTP_H265_ATTRIB* a);

int SdpG729Compare(void* a, void* b);
void* SdpG729Combine(SdpBuildSlots* slots, void* a, void* b);
int SdpH264Compare(void* a, void* b);
void* SdpH264Negotiate(SdpBuildSlots* slots, void* a, void* b);
void* SdpH264Merge(SdpBuildSlots* slots, void* a, void* b);
int SdpH265Compare(void* a, void* b);
void* SdpH265Negotiate(SdpBuildSlots* slots, void* a, void* b);
void* SdpH265Merge(SdpBuildSlots* slots, void* a, void* b);
