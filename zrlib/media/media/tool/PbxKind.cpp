// The PBX access point in zr-media-graph: see PbxKind.h.
#include "zrlib/media/media/tool/PbxKind.h"

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/media/tool/SourceKinds.h"
#include "zrlib/media/media/tool/TestEndpoint.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/pbx/MediaXconElement.h"

namespace mediagraph {

// Turns the text that configures and controls a telephone access point and a cross-connect into
// bus messages, and access point reports back into text. Each build function picks its element
// type and fills the caller's slot, with Number supplying a default for a missing key. The send
// functions match keywords through Lookup before they create a message, so an unknown keyword sets
// *error and nothing is sent. Remaining words become items appended behind the command item, in
// the order they were typed. DescribePbxApReport reads the same command and data items that
// SendPbxApControl writes.
const char* const kPbxApUsage =
    "[rate=8000] [dtmf=MODE]\n"
    "      a telephone channel's access point: line side .secondary, switching side .primary; MODE the\n"
    "      DtmfMode bits (1 in-band detection, 2 event detection, 8 in-band generation, 16 events; 27)\n"
    "      control NAME START|STOP|DATA|DELAY DTMF|FSK|MFT DETECTOR|GENERATOR [DIGITS] [delay=MS]";

// Leaves slot untouched and returns false for another type, so a caller can try several builders
// in turn. True means only that the type was recognised: with noconfig=1 the request goes out
// without its configuration item.
bool BuildPbxApRequest(KerMess** slot, const GraphElement& e, int32_t type) {
  if (type != CDRI_E_TYPE_MEDIA_PBX_AP) return false;
  void* env = StrmReqInitWithTransConfig(slot, type, 256);
  if (Number(e, "noconfig", 0) == 1) return true;  // to see the refusal
  auto* c = static_cast<CDRI3_S_MEDIA_PBX_AP_CONFIG*>(
      StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_PBX_AP_CONFIG, sizeof(CDRI3_S_MEDIA_PBX_AP_CONFIG)));
  MediaAudioFormatSet(&c->AudioFormat, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S16,
                      int32_t(Number(e, "rate", 8000)));
  // The default 27 is 1 + 2 + 8 + 16, which sets all four bits listed in the usage text. A given
  // dtmf= replaces the whole mask and is not combined with the default.
  c->DtmfMode = uint32_t(Number(e, "dtmf", 27));
  return true;
}

namespace {

// Linear search with an exact, case-sensitive comparison. On a miss *out keeps its old value, so
// callers must look at the result before they use it.
template <typename T>
bool Lookup(const std::string& word, std::initializer_list<std::pair<const char*, T>> table, T* out) {
  for (const auto& [name, value] : table)
    if (word == name) {
      *out = value;
      return true;
    }
  return false;
}

}  // namespace

// The first three words select command, type and mode, and their position is fixed. Whatever
// follows is optional and may come in any order.
bool SendPbxApControl(StrmClient* ap, const GraphControl& c, std::string* error) {
  CDRI3_S_MEDIA_PBX_AP_MFT_CMD cmd{};
  // The size test has to stay first: the || chain stops there for a short statement, before
  // words[0] to words[2] are indexed. Each lookup that succeeds fills one field of cmd, and a
  // later miss abandons the half-filled struct.
  if (c.words.size() < 3 ||
      !Lookup<int32_t>(c.words[0], {{"START", CDRI3_E_MEDIA_PBX_AP_MFT_CMD_START}, {"STOP", CDRI3_E_MEDIA_PBX_AP_MFT_CMD_STOP},
                                    {"DATA", CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA}, {"DELAY", CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DELAY}},
                       &cmd.Cmd) ||
      !Lookup<int32_t>(c.words[1], {{"DTMF", CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF}, {"FSK", CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_FSK},
                                    {"MFT", CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_MFT}},
                       &cmd.Type) ||
      !Lookup<int32_t>(c.words[2], {{"DETECTOR", CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR},
                                    {"GENERATOR", CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR}},
                       &cmd.Mode)) {
    *error = "expected START|STOP|DATA|DELAY DTMF|FSK|MFT DETECTOR|GENERATOR";
    return false;
  }
  // Created only once the keywords are accepted, so the error return above has no message to
  // release.
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 128);
  KerMessAddIe(&m, &cmd, CDRI3_IE_MEDIA_PBX_AP_MFT_CMD, sizeof cmd);
  // For example, "START DTMF GENERATOR 123 delay=50" gives the command item, a data item holding
  // the three bytes 123, and a delay item of 50. Each further word without the delay= prefix adds
  // a data item of its own.
  for (size_t i = 3; i < c.words.size(); ++i) {
    const std::string& w = c.words[i];
    if (w.rfind("delay=", 0) == 0) {
      uint32_t ms = uint32_t(std::stoul(w.substr(6)));
      KerMessAddIe(&m, &ms, CDRI3_IE_MEDIA_PBX_AP_MFT_DELAY, sizeof ms);
    } else {
      // The length excludes the terminating zero, so a reader has to take the size from the item
      // header, as DescribePbxApReport does.
      KerMessAddIe(&m, w.data(), CDRI3_IE_MEDIA_PBX_AP_MFT_DATA, uint32_t(w.size()));
    }
  }
  StrmClientSendToProvider(ap, m);
  return true;
}

// An empty string means "not an access point report" and is a normal result for other messages,
// not an error.
std::string DescribePbxApReport(KerMess* m) {
  if (m->Group != KER_MESS_GROUP_CDRI3_PVD_CTRL || m->Id != KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ) return "";
  void* ie = KerMessFindIe(m, CDRI3_IE_MEDIA_PBX_AP_MFT_CMD);
  // The length is checked before the cast, because a shorter item would make the field reads below
  // run past its end.
  if (!ie || KerIeHeader(ie)->Len < int32_t(sizeof(CDRI3_S_MEDIA_PBX_AP_MFT_CMD))) return "";
  const auto* cmd = static_cast<const CDRI3_S_MEDIA_PBX_AP_MFT_CMD*>(ie);
  // These tables are indexed by the numeric field values, so the order of the entries matters.
  // CONF can appear in a report although SendPbxApControl accepts no such word.
  static const char* const kCmds[] = {"START", "STOP", "DATA", "CONF", "DELAY"};
  static const char* const kTypes[] = {"DTMF", "FSK", "MFT"};
  static const char* const kModes[] = {"DETECTOR", "GENERATOR"};
  // A value outside the table prints as "?", so a report with an unexpected number still yields a
  // line of text.
  auto name = [](const char* const* table, int32_t n, int32_t v) { return v >= 0 && v < n ? table[v] : "?"; };
  std::string text = std::string(name(kCmds, 5, cmd->Cmd)) + " " + name(kTypes, 3, cmd->Type) + " " +
                     name(kModes, 2, cmd->Mode);
  // The data is optional and is copied by its header length, since it carries no terminator when
  // written as above.
  if (void* data = KerMessFindIe(m, CDRI3_IE_MEDIA_PBX_AP_MFT_DATA))
    text += " " + std::string(static_cast<const char*>(data), size_t(KerIeHeader(data)->Len));
  return text;
}

const char* const kPbxXconUsage =
    "[rate=8000]\n"
    "      the switching matrix of telephone audio: every link is a branch; control NAME CONNECT\n"
    "      STD_STREAM|PROGRESS|IMMEDIATELY SRC DST, DISCONNECT SRC DST, MUTE_RX|MUTE_TX|UNMUTE_RX|UNMUTE_TX\n"
    "      SRC, SET_PROGRESS_WINDOW SRC window=MS, DELETE_CONFERENCE conf:N (SRC, DST names or conf:N)";

// Follows the same pattern as BuildPbxApRequest, including the noconfig=1 exit, but rate= is the
// only key that shapes the configuration.
bool BuildPbxXconRequest(KerMess** slot, const GraphElement& e, int32_t type) {
  if (type != CDRI_E_TYPE_MEDIA_PBX_XCON) return false;
  void* env = StrmReqInitWithTransConfig(slot, type, 256);
  if (Number(e, "noconfig", 0) == 1) return true;  // to see the refusal
  auto* c = static_cast<CDRI3_S_MEDIA_PBX_XCON_CONFIG*>(
      StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_PBX_XCON_CONFIG, sizeof(CDRI3_S_MEDIA_PBX_XCON_CONFIG)));
  MediaAudioFormatSet(&c->AudioFormat, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, MEDIA_E_SAMPLE_FORMAT_S16,
                      int32_t(Number(e, "rate", 8000)));
  return true;
}

// Parses the operation, then a mode if the operation is CONNECT, and passes the remaining words on
// as operands. It does not check how many operands an operation gets.
bool SendPbxXconControl(StrmClient* xcon, const GraphControl& c,
                        const std::function<KER_T_HANDLE(const std::string&)>& handleOf, std::string* error) {
  CDRI3_S_MEDIA_PBX_XCON_OP op{};
  // Index of the first operand: 1 directly after the operation, moved to 2 when CONNECT has
  // consumed a mode word.
  size_t at = 1;
  if (!Lookup<int32_t>(c.words[0], {{"CONNECT", CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT}, {"DISCONNECT", CDRI3_E_MEDIA_PBX_XCON_OP_DISCONNECT},
                                    {"MUTE_RX", CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_RX}, {"MUTE_TX", CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_TX},
                                    {"UNMUTE_RX", CDRI3_E_MEDIA_PBX_XCON_OP_UNMUTE_RX}, {"UNMUTE_TX", CDRI3_E_MEDIA_PBX_XCON_OP_UNMUTE_TX},
                                    {"SET_PROGRESS_WINDOW", CDRI3_E_MEDIA_PBX_XCON_OP_SET_PROGRESS_WINDOW},
                                    {"DELETE_CONFERENCE", CDRI3_E_MEDIA_PBX_XCON_OP_DELETE_CONFERENCE}},
                       &op.Operation)) {
    *error = "unknown cross-connect operation \"" + c.words[0] + "\"";
    return false;
  }
  // The other operations take no mode word, so ConnectMode stays at the zero set by the
  // initialiser.
  if (op.Operation == CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT) {
    if (c.words.size() < 2 || !Lookup<int32_t>(c.words[1], {{"STD_STREAM", CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_STD_STREAM},
                                                            {"PROGRESS", CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_PROGRESS},
                                                            {"IMMEDIATELY", CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_IMMEDIATELY}},
                                               &op.ConnectMode)) {
      *error = "CONNECT needs STD_STREAM, PROGRESS or IMMEDIATELY";
      return false;
    }
    at = 2;
  }
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 128);
  KerMessAddIe(&m, &op, CDRI3_IE_MEDIA_PBX_XCON_OP, sizeof op);
  // Source and destination carry no label of their own; only the order of the items tells them
  // apart, so this loop must keep the order of the words. "CONNECT STD_STREAM a conf:7" adds the
  // handle of a, then conference id 7.
  for (size_t i = at; i < c.words.size(); ++i) {
    const std::string& w = c.words[i];
    if (w.rfind("conf:", 0) == 0) {
      int32_t id = int32_t(std::stol(w.substr(5)));
      KerMessAddIe(&m, &id, CDRI3_IE_MEDIA_PBX_XCON_CONFERENCE_ID, sizeof id);
    } else if (w.rfind("window=", 0) == 0) {
      CDRI3_S_MEDIA_PBX_XCON_PROGRESS_WINDOW win{uint32_t(std::stoul(w.substr(7)))};
      KerMessAddIe(&m, &win, CDRI3_IE_MEDIA_PBX_XCON_PROGRESS_WINDOW, sizeof win);
    } else {
      // Any word without a known prefix is taken as an element name and resolved through the
      // caller's handleOf.
      KerMessAddThreadHandleIe(&m, handleOf(w));
    }
  }
  StrmClientSendToProvider(xcon, m);
  return true;
}

}  // namespace mediagraph
