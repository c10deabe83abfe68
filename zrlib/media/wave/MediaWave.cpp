// The WAVE element: see MediaWave.h.
#include "zrlib/media/wave/MediaWave.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"

namespace {

struct MediaWave : StrmRelayPvdObj {
  int64_t FileSize;  // from the file side's activation; -1 when it did not say
  MediaWaveReader Reader;
  bool ErrorReported;  // once per read
  MediaWaveHeader Header;  // the writer's
  MEDIA_S_AUDIO_FORMAT Format;  // configured: announced to the audio side
  uint32_t DataBytes;      // audio bytes passed to the file so far
  // Header bytes sent to the file whose acknowledgement belongs to no PCM byte.
  uint32_t HeaderBytesOwed;
  bool Writing;                             // the file side took the writer's room for the header
  int (*TransMessage)(StrmObj*, KerMess*);  // the control part's routing, behind the file's empty
};

enum : int32_t { kUnsupportedSampleFormat = 6 };

MediaWave* WaveOf(StrmDataPath* p) {
  return static_cast<MediaWave*>(StrmRelayOf(p));
}

MediaElementDualClassOps g_ops;
std::atomic<uint32_t> g_opsReady{0};
int (*g_relayFileBuildActivate)(StrmDataPath*, KerMess**) = nullptr;
int (*g_relayFilePeerActivate)(StrmDataPath*, KerMess*) = nullptr;
int (*g_relayAudioBuildActivate)(StrmDataPath*, KerMess**) = nullptr;

// ---- reading ----

void AskFor(MediaWave* w, const MediaWaveRequest& r) {
  StrmDataPathTxPointerReq(&w->Secondary, r.Size, r.Method, r.Pointer);
}

void ReportOnce(MediaWave* w, int32_t code) {
  if (w->ErrorReported) return;
  w->ErrorReported = true;
  StrmPvdTransReportError(&w->Trans, CDRI3_E_RESULT_RUN_ERROR, CDRI_E_TYPE_MEDIA_WAVE, code);
}

// The file's properties come with its activation; the audio side then sees them in ours.
int FileActivated(StrmDataPath* p, KerMess* m) {
  MediaWave* w = WaveOf(p);
  auto* props = static_cast<FS_S_FILE_PROPS*>(StrmMessFindSized(m, FS_IE_FILE_PROPS, sizeof(FS_S_FILE_PROPS)));
  w->FileSize = props ? props->Size : -1;
  return g_relayFilePeerActivate(p, m);
}

// The audio side learns the format of the audio it gets (a writer behind it records that).
int AudioBuildActivate(StrmDataPath* p, KerMess** m) {
  int r = g_relayAudioBuildActivate ? g_relayAudioBuildActivate(p, m) : 0;
  if (!KerMessFindIe(*m, CDRI3_IE_MEDIA_STREAM_FORMAT)) {
    MEDIA_S_FORMAT f{MEDIA_E_TYPE_AUDIO, WaveOf(p)->Format};
    KerMessAddIe(m, &f, CDRI3_IE_MEDIA_STREAM_FORMAT, sizeof f);
  }
  return r;
}

// The file sends only what is asked for.
int DemandMode(StrmDataPath* p, KerMess** m) {
  int r = g_relayFileBuildActivate(p, m);
  StrmDataPathTxPathFlagsAdd(p, CDRI3_B_DATA_PATH_FLAGS_RX_DEMAND);
  return r;
}

int ReadStart(StrmDataPath* p) {
  MediaWave* w = WaveOf(p);
  w->ErrorReported = false;
  AskFor(w, MediaWaveReaderStart(&w->Reader, w->FileSize));
  return 0;
}

// Header parts are parsed whole: the message holds what one request delivered.
int FileData(StrmDataPath* p, KerMess* m) {
  MediaWave* w = WaveOf(p);
  if (w->Reader.State == MEDIA_WAVE_STATE_DATA) {
    KerMessAddRef(m);
    StrmDataPathRxSend(&w->Primary, m, STRM_TRACE_NONE);
    return 0;
  }
  uint32_t n = StrmDataCount(m);
  std::vector<uint8_t> bytes(n);
  n = StrmDataPeek(m, bytes.data(), n);
  MediaWaveStep step = MediaWaveReaderFeed(&w->Reader, bytes.data(), n);
  if (step.Error) ReportOnce(w, step.Error);
  for (uint32_t i = 0; i < step.Count; ++i) AskFor(w, step.Requests[i]);
  if (StrmDataCount(m)) StrmDataPathTxAckSend(p, int32_t(StrmDataCount(m)));
  return 0;
}

// What the audio side took, the file side may send again.
int AudioCredit(StrmDataPath* p, uint32_t n) {
  if (n) StrmDataPathTxAckSend(&WaveOf(p)->Secondary, int32_t(n));
  return 0;
}

// ---- writing ----

// The header at position 0 with the sizes of everything passed so far.
void WriteHeader(MediaWave* w) {
  CDRI_S_DATA_SEG* seg;
  KerMess* m = StrmDataPathNewPointerData(&w->Secondary, &seg, 44);
  MediaWaveHeaderWrite(&w->Header, w->DataBytes, StrmDataSegBytes(seg));
  w->HeaderBytesOwed += 44;
  StrmDataPathRxSend(&w->Secondary, m, STRM_TRACE_NONE);
}

// Before the first audio: the audio starts behind the room of the header.
int FileActive(StrmDataPath* p) {
  MediaWave* w = WaveOf(p);
  w->Writing = true;
  if (w->DataBytes != 0) return 0;
  KerMess* m = StrmDataPathAllocMess(p, KerIePadded(sizeof(CDRI3_S_POINTER)));
  CDRI3_S_POINTER at{CDRI_E_POINTER_METHOD_BEGIN, 0, 44, 0, 0};
  KerMessAddIe(&m, &at, CDRI3_IE_POINTER, sizeof at);
  StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
  return 0;
}

int PcmData(StrmDataPath* p, KerMess* m) {
  MediaWave* w = WaveOf(p);
  w->DataBytes += StrmDataCount(m);
  KerMessAddRef(m);
  StrmDataPathRxSend(&w->Secondary, m, STRM_TRACE_NONE);
  return 0;
}

// What the file wrote is acknowledged to the PCM sender, except the header's own bytes.
int FileCredit(StrmDataPath* p, uint32_t n) {
  MediaWave* w = WaveOf(p);
  uint32_t header = std::min(n, w->HeaderBytesOwed);
  w->HeaderBytesOwed -= header;
  if (n > header) StrmDataPathTxAckSend(&w->Primary, int32_t(n - header));
  return 0;
}

// The header goes before the empty request is passed on to the file side.
int EmptyReq(StrmDataPath* p, int) {
  WriteHeader(WaveOf(p));
  return 1;
}

int PcmDeactivated(StrmDataPath* p) {
  MediaWave* w = WaveOf(p);
  if (StrmDataPathRxIsActive(&w->Secondary)) WriteHeader(w);
  StrmDataQueueFlush(&w->PrimaryInput);
  StrmAckLedgerReset(&w->SecondaryOutLedger);
  StrmDataPathTxDeactivate(p);
  StrmDataPathRxDeactivate(&w->Secondary);
  return 0;
}

// A user that ends a recording asks the file side to empty (the PCM sender may go on sending, as
// the AV matrix does): the header goes first, so the file is complete once that empty is
// confirmed.
int ObjMessage(StrmObj* o, KerMess* m) {
  auto* w = static_cast<MediaWave*>(StrmDualOfObj(o));
  if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL && m->Id == KER_MESS_ENUM_CDRI3_PVD_CTRL_RX_EMPTY_REQ &&
      w->Writing && StrmDataPathRxIsActive(&w->Secondary)) {
    auto* h = static_cast<KER_T_HANDLE*>(StrmMessFindSized(m, IE_THREAD_HANDLE, sizeof(KER_T_HANDLE)));
    KerLinkRecord link;
    if (h && KerThreadFindLink(*h, &link) && link.User == &w->Secondary) WriteHeader(w);
  }
  return w->TransMessage(o, m);
}

// ---- the element ----

void FillOps(void*) {
  StrmRelayPvdClassOpsInit(&g_ops);
  g_relayFileBuildActivate = g_ops.Secondary.TxBuildActivate;
  g_relayFilePeerActivate = g_ops.Secondary.TxPeerActivate;
  g_relayAudioBuildActivate = g_ops.Primary.RxBuildActivate;
  g_ops.Primary.RxBuildActivate = AudioBuildActivate;
  g_ops.Primary.RxReady = AudioCredit;
  g_ops.Primary.TxPeerDeactivated = PcmDeactivated;
  g_ops.Primary.TxEmptyRequest = EmptyReq;
  g_ops.Primary.TxData = PcmData;
  g_ops.Secondary.RxActive = FileActive;
  g_ops.Secondary.RxReady = FileCredit;
  g_ops.Secondary.TxPeerActivate = FileActivated;
  g_ops.Secondary.TxBuildActivate = DemandMode;
  g_ops.Secondary.TxActive = ReadStart;
  g_ops.Secondary.TxData = FileData;
  g_ops.Trans.Open = [](StrmPvdTrans*) { return 1; };
}

}  // namespace

StrmPvdTrans* MediaWaveFactory(StrmResource* resource, KerMess** request, uint32_t* resultId) {
  auto* config = static_cast<CDRI3_S_MEDIA_WAVE_CONFIG*>(StrmReqFindConfig(request, CDRI3_IE_MEDIA_WAVE_CONFIG));
  if (!config) return MediaElementRefuse(resultId, CDRI_E_TYPE_MEDIA_WAVE, MEDIA_E_WAVE_RESULT_NO_CONFIG);
  MediaWaveHeader header;
  if (!MediaWaveHeaderFromFormat(&config->Format, &header))
    return MediaElementRefuse(resultId, CDRI_E_TYPE_MEDIA_WAVE, kUnsupportedSampleFormat);
  MediaElementClassOnce(&g_opsReady, FillOps, nullptr);
  auto* w = static_cast<MediaWave*>(StrmRelayPvdObjCreate(sizeof(MediaWave), resource, request, &g_ops));
  if (!w) return nullptr;
  w->Header = header;
  w->Format = config->Format;
  w->FileSize = -1;
  w->TransMessage = w->Obj.OnMessage;
  w->Obj.OnMessage = ObjMessage;
  return &w->Trans;
}
