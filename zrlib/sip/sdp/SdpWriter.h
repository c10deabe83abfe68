// The SDP writer: prints an SDP_IE_SESSION group as SDP text (every line ending in CR LF) into a data
// segment of a stream data message, through the HTTP message builder's primitives. The text is
// capped at 268,435,447 bytes: beyond that nothing more is written and the segment is removed.
//
//   SdpWriter w;
//   SdpWriterInit(&w, 0, session);
//   KerMess* data = StrmDataMessAlloc(1280);
//   uint32_t n = SdpWrite(&w, &data);    // bytes written; data may have moved
#pragma once

#include <cstdint>

#include "zrlib/web/http/HttpBuilder.h"
#include "zrlib/sip/sdp/SdpTypes.h"

struct SdpWriter {
  HttpMsgBuilder Builder;  // first, so that a writer is a builder
  void* Session;           // the group to write (null: the source message's)
  KerMess* Source;         // optional source message holding the group
};

void SdpWriterInit(SdpWriter* w, uint32_t mode, void* session);
uint32_t SdpWrite(SdpWriter* w, KerMess** dataSlot);
void SdpWriterRelease(SdpWriter* w);

// For the codec plug-ins.
void SdpWriterText(SdpWriter* w, const char* text);
void SdpWriterBytes(SdpWriter* w, const char* text, uint32_t len);
void SdpWriterUint(SdpWriter* w, uint64_t value);
void SdpWriterChar(SdpWriter* w, char c);
