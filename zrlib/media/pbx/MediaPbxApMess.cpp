/*
 * Turns kernel messages into calls on the access point core, and core reports back into messages.
 * A control request becomes a MediaApMftRequest run under the message's source handle. A data
 * message is sorted by StrmDataCount: zero means events or stream reports, anything else means
 * audio. Events, digits and the delay reach the core as pointers into the message, so they last no
 * longer than the message does, while audio is copied into sample vectors first.
 */
#include "zrlib/media/pbx/MediaPbxApMess.h"

#include <cstring>

#include "zrlib/core/kernel/Ker.h"

namespace {

// A field of at least size bytes, or null.
const void* Field(KerMess* m, void* ie, uint32_t size) {
  return ie && uint32_t(KerIeHeader(ie)->Len) >= size ? ie : nullptr;
}

void FeedSegment(void* user, uint8_t* data, uint32_t n) {
  // Segments of 16-bit samples; an odd trailing byte carries no whole sample.
  std::vector<int16_t> samples(n / 2);
  // Copying through a vector gives the core aligned int16_t samples whatever the address of the
  // byte segment; 321 bytes yield 160 samples.
  std::memcpy(samples.data(), data, samples.size() * 2);
  MediaApFeedAnalyser(static_cast<MediaPbxAp*>(user), samples.data(), uint32_t(samples.size()));
}

void MixSegment(void* user, uint8_t* data, uint32_t n) {
  std::vector<int16_t> samples(n / 2);
  std::memcpy(samples.data(), data, samples.size() * 2);
  MediaApMixGenerators(static_cast<MediaPbxAp*>(user), samples.data(), uint32_t(samples.size() * 2));
  // Only whole samples go back, so an odd last byte keeps its value.
  std::memcpy(data, samples.data(), samples.size() * 2);
}

}  // namespace

const CDRI3_S_MEDIA_PBX_AP_CONFIG* MediaApConfigOf(KerMess* request) {
  return static_cast<const CDRI3_S_MEDIA_PBX_AP_CONFIG*>(
      Field(request, KerMessFindIe(request, CDRI3_IE_MEDIA_PBX_AP_CONFIG), sizeof(CDRI3_S_MEDIA_PBX_AP_CONFIG)));
}

// One digit a switch channel sends: it plays on the sender's DTMF generator, started on first use,
// after what that generator already holds. The generator's own tone length applies.
static int DtmfGenCommand(MediaPbxAp* ap, KerMess* request) {
  const auto* gen = static_cast<const CDRI3_S_MEDIA_PBX_AP_DTMF_GEN_CMD*>(
      Field(request, KerMessFindIe(request, CDRI3_IE_MEDIA_PBX_AP_DTMF_GEN_CMD), sizeof(CDRI3_S_MEDIA_PBX_AP_DTMF_GEN_CMD)));
  if (!gen) return 0;
  constexpr int32_t kDtmf = CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, kGen = CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR;
  const MediaApMftRequest start{{kDtmf, kGen, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START}, nullptr, 0, nullptr};
  // A START goes ahead of every digit, and a refused one ends the command before any DATA is
  // issued.
  if (!MediaApMftCommand(ap, request->SrcHandle, &start)) return 0;
  const MediaApMftRequest data{{kDtmf, kGen, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA}, &gen->Symbol, 1, nullptr};
  return MediaApMftCommand(ap, request->SrcHandle, &data);
}

int MediaApControl(MediaPbxAp* ap, KerMess* request) {
  void* ie = KerMessFindIe(request, CDRI3_IE_MEDIA_PBX_AP_MFT_CMD);
  const auto* cmd =
      static_cast<const CDRI3_S_MEDIA_PBX_AP_MFT_CMD*>(Field(request, ie, sizeof(CDRI3_S_MEDIA_PBX_AP_MFT_CMD)));
  if (!cmd) return DtmfGenCommand(ap, request);
  MediaApMftRequest r{*cmd, nullptr, 0, nullptr};
  // Unlike the other fields this one has no minimum size, so Data can be set while DataLen is 0.
  if (void* data = KerMessFindIe(request, CDRI3_IE_MEDIA_PBX_AP_MFT_DATA)) {
    r.Data = static_cast<const char*>(data);
    r.DataLen = uint32_t(KerIeHeader(data)->Len);
  }
  r.DelayMs = static_cast<const uint32_t*>(
      Field(request, KerMessFindIe(request, CDRI3_IE_MEDIA_PBX_AP_MFT_DELAY), sizeof(uint32_t)));
  return MediaApMftCommand(ap, request->SrcHandle, &r);
}

KerMess* MediaApReportMess(const CDRI3_S_MEDIA_PBX_AP_MFT_CMD* cmd, const char* data, uint32_t len) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 64);
  KerMessAddIe(&m, cmd, CDRI3_IE_MEDIA_PBX_AP_MFT_CMD, sizeof *cmd);
  // With len 0 the field is left out altogether, so data is not looked at.
  if (len > 0) KerMessAddIe(&m, data, CDRI3_IE_MEDIA_PBX_AP_MFT_DATA, len);
  return m;
}

void MediaApLineMess(MediaPbxAp* ap, KerMess* m) {
  if (StrmDataCount(m) == 0) {
    for (void* ie = KerMessFindIe(m, MEDIA_IE_PBX_EVENT); ie; ie = KerMessFindNextIe(m, ie, MEDIA_IE_PBX_EVENT))
      if (Field(m, ie, sizeof(MEDIA_S_PBX_EVENT))) MediaApLineEvent(ap, static_cast<const MEDIA_S_PBX_EVENT*>(ie));
    if (const auto* report = static_cast<const MEDIA_S_STREAM_REPORT*>(
            Field(m, KerMessFindIe(m, MEDIA_IE_STREAM_REPORT), sizeof(MEDIA_S_STREAM_REPORT)))) {
      if (report->Event == MEDIA_E_STREAM_REPORT_EVENT_RESYNC || report->Event == MEDIA_E_STREAM_REPORT_EVENT_LOST)
        MediaApLineResync(ap);
    }
    return;
  }
  // With no consumer the segments are not even walked, which saves the copy FeedSegment makes.
  if (ap->ConsumerCount > 0) StrmDataForEach(m, FeedSegment, ap);
}

int MediaApPbxMess(MediaPbxAp* ap, KerMess* m) {
  if (StrmDataCount(m) == 0) {
    // One held event consumes the whole message, yet the loop carries on so that the core still
    // sees each later event.
    int consume = 0;
    for (void* ie = KerMessFindIe(m, MEDIA_IE_PBX_EVENT); ie; ie = KerMessFindNextIe(m, ie, MEDIA_IE_PBX_EVENT))
      if (Field(m, ie, sizeof(MEDIA_S_PBX_EVENT)))
        consume |= MediaApPrimaryEvent(ap, static_cast<const MEDIA_S_PBX_EVENT*>(ie));
    return consume;
  }
  if (ap->RunningGenerator) StrmDataForEach(m, MixSegment, ap);
  return 0;
}
