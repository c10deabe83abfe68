// The AV matrix in zr-media-graph: see MatrixKind.h.
#include "zrlib/media/media/tool/MatrixKind.h"

#include <cstring>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/media/tool/SourceKinds.h"
#include "zrlib/media/media/tool/TestEndpoint.h"

namespace mediagraph {

// Opens an AV matrix from its configuration keys and later steers it with the graph's control
// statements. BuildMatrixRequest fills the open request. SendMatrixControl then turns one
// GraphControl into one message to the matrix: FORMAT builds a control request by hand, the other
// operations are looked up in kOps. Element names become handles through a function the caller
// supplies, so no table of endpoints is held here.
const char* const kMatrixUsage =
    "[latency=40] [max_latency=200] [detect=none|up|dn|both]\n"
    "      routes audio endpoints (links to or from .audio) and raw ones (.raw) as its control statements\n"
    "      say: control NAME ATTACH|DETACH|CONNECT|DISCONNECT|MUTE|UNMUTE|ATTACH_CNF|DETACH_CNF|CONNECT_CNF|\n"
    "      DISCONNECT_CNF A B [priority=N] (A, B element names or 0), control NAME FORMAT A [rate=N] [channels=N]";

// Returns false for another type before touching slot.
bool BuildMatrixRequest(KerMess** slot, const GraphElement& e, int32_t type) {
  if (type != CDRI_E_TYPE_MEDIA_AV_MATRIX) return false;
  void* env = StrmReqInitWithTransConfig(slot, type, 256);
  if (Number(e, "noconfig", 0) == 1) return true;  // to see the refusal
  auto* c = static_cast<CDRI3_S_MEDIA_AV_MATRIX_CONFIG*>(
      StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_AV_MATRIX_CONFIG, sizeof(CDRI3_S_MEDIA_AV_MATRIX_CONFIG)));
  c->Latency = uint32_t(Number(e, "latency", 40));
  c->MaxLatency = uint32_t(Number(e, "max_latency", 200));
  const std::string* detect = e.Find("detect");
  std::string d = detect ? *detect : "none";
  // "both" sets both bits, "up" and "dn" one each; any other word leaves the flags 0, just as
  // "none" does.
  c->Flags = (d == "up" || d == "both" ? CDRI3_E_MEDIA_AV_MATRIX_FLAGS_UP_FORMAT_DETECTION : 0) |
             (d == "dn" || d == "both" ? CDRI3_E_MEDIA_AV_MATRIX_FLAGS_DN_FORMAT_DETECTION : 0);
  return true;
}

namespace {

struct OpName {
  const char* name;
  int32_t op;
};
// Words are compared exactly, in upper case. FORMAT is absent because it takes one endpoint and is
// handled before this table is searched.
constexpr OpName kOps[] = {
    {"ATTACH", CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_ATTACH},
    {"DETACH", CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_DETACH},
    {"CONNECT", CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_CONNECT},
    {"DISCONNECT", CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_DISCONNECT},
    {"MUTE", CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_MUTE},
    {"UNMUTE", CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_UNMUTE},
    {"ATTACH_CNF", CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_ATTACH_CNF},
    {"DETACH_CNF", CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_DETACH_CNF},
    {"CONNECT_CNF", CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_CONNECT_CNF},
    {"DISCONNECT_CNF", CDRI3_E_MEDIA_AV_MATRIX_CTRL_OP_DISCONNECT_CNF},
};

// The key=value words after the first `from` words, as an element's configuration.
GraphElement Keys(const GraphControl& c, size_t from) {
  // A temporary element lets Number and Find read control words just as they read element keys.
  // Words without '=' are skipped silently, and emplace keeps the first of two equal keys:
  // priority=1 priority=5 gives 1.
  GraphElement e;
  for (size_t i = from; i < c.words.size(); ++i) {
    size_t eq = c.words[i].find('=');
    if (eq != std::string::npos) e.config.emplace(c.words[i].substr(0, eq), c.words[i].substr(eq + 1));
  }
  return e;
}

}  // namespace

// True means the message was handed over, not that the matrix accepted it.
bool SendMatrixControl(StrmClient* matrix, const GraphControl& c,
                       const std::function<KER_T_HANDLE(const std::string&)>& handleOf, std::string* error) {
  // "0" stands for no endpoint and becomes handle 0 without asking handleOf.
  auto handle = [&](const std::string& name) { return name == "0" ? KER_T_HANDLE(0) : handleOf(name); };
  const std::string& what = c.words[0];
  if (what == "FORMAT") {
    if (c.words.size() < 2) {
      *error = "FORMAT needs an endpoint";
      return false;
    }
    GraphElement keys = Keys(c, 2);
    const std::string* sample = keys.Find("sample");
    // Missing keys give S16, one channel and 8000, independent of any format set earlier.
    MEDIA_S_FORMAT f{MEDIA_E_TYPE_AUDIO,
                     {sample ? SampleFormatFromName(*sample) : int32_t(MEDIA_E_SAMPLE_FORMAT_S16),
                      LayoutForChannels(Number(keys, "channels", 1)),
                      int32_t(Number(keys, "rate", 8000))}};
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 64);
    // Both add calls take m by address and may replace it, so m must be read again for sending and
    // not kept in a copy.
    KerMessAddIe(&m, &f, CDRI3_IE_MEDIA_AV_MATRIX_EP_CTRL, sizeof f);
    KerMessAddThreadHandleIe(&m, handle(c.words[1]));
    StrmClientSendToProvider(matrix, m);
    return true;
  }
  for (const OpName& op : kOps) {
    if (what != op.name) continue;
    if (c.words.size() < 3) {
      *error = what + " needs two endpoints (0 for none)";
      return false;
    }
    // Keys start at word 3, after the operation and two endpoints. "control m CONNECT a 0
    // priority=5" sends CONNECT with priority 5, the handle of a, and 0; without the key the
    // priority is 0.
    CDRI3_S_MEDIA_AV_MATRIX_CTRL ctrl{op.op, uint32_t(Number(Keys(c, 3), "priority", 0))};
    StrmClientSendAvMatrixCtrl(matrix, &ctrl, handle(c.words[1]), handle(c.words[2]));
    return true;
  }
  *error = "unknown matrix control \"" + what + "\"";
  return false;
}

}  // namespace mediagraph
