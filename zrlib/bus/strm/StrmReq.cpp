// Transport requests, envelopes, builders and the RTP codec derivation.
#include "zrlib/bus/strm/StrmReq.h"

#include <cstring>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/util/KerText.h"

namespace {

// ---- names of the element types ----
struct TypeNameTable {
  const char* names[256] = {};
  KerEnumRange range{0, 256, 0};
  // The table points at range and names inside this same object, so an instance must stay where it
  // was built; a copy would still refer to the arrays of the first.
  KerEnumNames table{&range, 1, names};
  // Expands types.def with a macro that turns each enum value into one Put call, passing the enum
  // and value names as text.
  TypeNameTable() {
#define KER_DEF_ENUM_VALUE(ENUM, NAME, value) Put(#ENUM, #NAME, value);
#include "zrlib/bus/strm/types.def"
  }
  // Keeps only values of CDRI_E_TYPE that fit the array, so entries of other enums in the list
  // cannot overwrite a name. If two names share a value, the one listed later stays; values
  // without a name keep null.
  void Put(const char* en, const char* name, int32_t value) {
    if (strcmp(en, "CDRI_E_TYPE") == 0 && value >= 0 && value < 256) names[value] = name;
  }
};
// Built on the first call, so it does not depend on the order of static initialisation and may be
// used from other static constructors.
const TypeNameTable& TypeNames() {
  static const TypeNameTable table;
  return table;
}

// Accepts a null slot as well as a slot without a message, so the readers below need only one
// test.
KerMess* Msg(KerMess* const* slot) {
  return slot ? *slot : nullptr;
}

// Adds a child without contents: null is passed as the data and the caller writes the fields
// through the returned pointer. Slot and envelope go by address because adding can move the
// message; pointers taken from it earlier should not be used after a further add.
void* AddChild(KerMess** slot, void** env, int32_t id, uint32_t size) {
  return KerMessAddChildIe(slot, env, nullptr, id, size);
}

// Clears only the four address bytes of version 4, which gives 0.0.0.0. For another version Spec
// stays as it was and the caller has to fill it.
void AnyIp(NET_S_IP_ADDR* ip, uint32_t version) {
  ip->Version = version;
  if (version == 4) memset(&ip->Spec, 0, 4);
}

// FS file configuration with the defaults of builders that do not copy a whole descriptor.
CDRI3_S_FS_FILE_CONFIG* FsFileRequest(KerMess** slot, int32_t mode, const CDRI_S_ADDR* address,
                                      int32_t service, int32_t disposition, uint32_t flags, int32_t fileId,
                                      int32_t descService, const char* path) {
  // Without an address one is built here: a 4-byte header and the 4-byte service number, 8 bytes
  // together.
  uint32_t addrBytes = address ? StrmAddrBytes(address) : 8;
  // The size counts only the elements added here beyond the basic ones. Type, envelope and
  // transport configuration are left to the reserve that StrmReqInit adds.
  StrmReqInit(slot, CDRI_E_TYPE_FS_FILE,
              KerIePadded(addrBytes) + KerIePadded(sizeof(CDRI3_S_FS_FILE_CONFIG)));
  if (address) {
    memcpy(StrmReqAddAddr(slot, StrmAddrBytes(address)), address, StrmAddrBytes(address));
  } else {
    // Size counts only the bytes behind the header, hence 4 in an element of 8. The service number
    // follows the header directly, where the address comparison functions also look for the
    // contents.
    CDRI_S_ADDR* a = StrmReqAddAddr(slot, 8);
    a->Size = 4;
    a->Type = CDRI_E_ADDR_TYPE_FS_LOG_STORAGE;
    memcpy(a + 1, &service, 4);
  }
  void* env;
  // Replaces the default mode at once, while the returned pointer is still good; the next child
  // may move the message.
  StrmReqAddTransConfig(slot, &env)->Mode = uint32_t(mode);
  auto* c = static_cast<CDRI3_S_FS_FILE_CONFIG*>(
      AddChild(slot, &env, CDRI3_IE_FS_FILE_CONFIG, sizeof(CDRI3_S_FS_FILE_CONFIG)));
  c->Disposition = disposition;
  c->Flags = flags;
  c->FileDesc.Id = fileId;
  c->FileDesc.MaxSize = INT64_MAX;
  c->FileDesc.TimeAlive = -1;
  c->FileDesc.Flags = 0;
  // Kept apart from the service in the address because the two can differ: StrmReqBuildFsFileWrite
  // puts its service here and -1 in the address, StrmReqBuildFsFileReadFromStorage uses the same
  // one for both.
  c->FileDesc.Service = descService;
  KerStrCopy(c->FileDesc.Name, path ? path : "", sizeof c->FileDesc.Name);
  c->ProgressCounter = 0;
  return c;
}

// Common shape of most builders: type, transport configuration with the given mode, and one
// configuration element. The fields of that element are not set here, so each caller must fill
// them. A caller that adds more children passes extra for their padded size and takes the envelope
// through envOut, and it should finish writing the returned structure before adding them.
template <typename Config>
Config* SimpleRequest(KerMess** slot, int32_t type, int32_t mode, int32_t id, void** envOut = nullptr,
                      uint32_t extra = 0) {
  StrmReqInit(slot, type, KerIePadded(sizeof(Config)) + extra);
  void* env;
  StrmReqAddTransConfig(slot, &env)->Mode = uint32_t(mode);
  auto* c = static_cast<Config*>(AddChild(slot, &env, id, sizeof(Config)));
  if (envOut) *envOut = env;
  return c;
}

// Shared by the complete TCP request and by the element added to an existing envelope. The result
// binds to any IPv4 address with port 0 and has no peer: version 0 marks ConnectAddr as unset, and
// its Spec is not written, so Version must be looked at first.
void FillTcp(CDRI3_S_NET_TCP_CONFIG* c) {
  c->Flags = CDRI3_B_NET_TCP_FLAGS_SNDBUF_ADJUST | CDRI3_B_NET_TCP_FLAGS_RCVBUF_ADJUST |
             CDRI3_B_NET_TCP_FLAGS_KEEP_ALIVE;
  c->Dscp = -1;
  c->MaxClients = 0;
  c->MaxPendingClients = -1;
  c->AcceptRate = -1;
  c->KeepIdle = -1;
  c->KeepInterval = -1;
  c->KeepCount = -1;
  c->BindAddr.Port = 0;
  AnyIp(&c->BindAddr.Ip, 4);
  c->ConnectAddr.Port = 0;
  c->ConnectAddr.Ip.Version = 0;
}

// Overwrites Flags with 0, so a caller that wants a flag has to set it after this call, as
// StrmReqBuildAudioEncoder does.
void FillMpegEncoder(CDRI3_S_MEDIA_AUDIO_MPEG_ENCODER_CONFIG* c, const MEDIA_S_AUDIO_FORMAT* format,
                     int32_t bitRate) {
  c->Format = *format;
  c->Flags = 0;
  c->BitRate = bitRate;
  c->ChannelMode = 0;
  c->Quality = 3;
  c->VbrMode = 0;
  c->VbrQuality = 4;
  c->VbrBitRateMin = 32000;
  c->VbrBitRateMax = 320000;
  c->VbrBitRateMean = 128000;
}

// packetTime is in units of 100 ns here, so 200000 is 20 ms; CodecRequest takes milliseconds
// instead. Error correction starts switched off and may be changed afterwards from the SDP
// attributes.
void FillOpusEncoder(CDRI3_S_MEDIA_AUDIO_OPUS_ENCODER_CONFIG* c, const MEDIA_S_AUDIO_FORMAT* format,
                     int32_t bitRate, int64_t packetTime, int32_t application, int32_t vbr) {
  c->Format = *format;
  c->BitRate = bitRate;
  c->PacketTime = packetTime;
  c->PacketLoss = 0;
  c->Application = application;
  c->Vbr = vbr;
  c->Fec = MEDIA_E_OPUS_FEC_OFF;
  c->Bandwidth = -1;
  c->Complexity = -1;
}

// packetTime is in milliseconds, and format must not be null because it is copied without a test.
CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG* CodecRequest(KerMess** slot, int32_t type, int32_t mode, int32_t coding,
                                               const MEDIA_S_AUDIO_FORMAT* format, int32_t packetTime) {
  auto* c =
      SimpleRequest<CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG>(slot, type, mode, CDRI3_IE_MEDIA_AUDIO_CODEC_CONFIG);
  c->Format = *format;
  c->Coding = coding;
  c->BitRate = 64000;
  c->PacketTime = packetTime;
  return c;
}

}  // namespace

// ---- request helpers ----

void StrmReqInit(KerMess** slot, int32_t type, uint32_t n) {
  // A size of 0 means that no request is wanted: the old message is released and the slot is left
  // null. Builders that go on to add elements therefore always need a size above 0.
  if (n == 0) {
    if (*slot) KerMessRelease(*slot);
    *slot = nullptr;
    return;
  }
  uint32_t need = n + STRM_REQ_RESERVE;
  // A message that is large enough is used again. One that is too small is released instead of
  // grown, since its old contents are not needed.
  if (*slot && (*slot)->Capacity < need) {
    KerMessRelease(*slot);
    *slot = nullptr;
  }
  if (!*slot) *slot = KerMessAlloc(need);
  (*slot)->Len = 0;
  // The length was reset just before, so every element of an earlier request is gone and pointers
  // into it no longer mean anything. The type becomes the first element.
  KerMessAddIe(slot, &type, CDRI3_IE_TYPE, 4);
}

// Opens the configuration envelope and hands it back through env, ready for further children. The
// values are defaults that builders override through the returned pointer, mostly Mode; that has
// to happen before the next element is added.
CDRI3_S_TRANS_CONFIG* StrmReqAddTransConfig(KerMess** slot, void** env) {
  *env = KerMessAddIe(slot, nullptr, CDRI3_IE_CONFIG_ENV, 0);
  auto* c = static_cast<CDRI3_S_TRANS_CONFIG*>(
      AddChild(slot, env, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
  c->Mode = CDRI_E_MODE_RXTX;
  c->Flags = 0;
  c->StatsSize = 0xFFFFFFFFu;
  c->TxWindow = 0x20000;
  c->TxMaxPacketSize = 0xFC00;
  return c;
}

void* StrmReqInitWithTransConfig(KerMess** slot, int32_t type, uint32_t n) {
  StrmReqInit(slot, type, n);
  void* env = nullptr;
  // StrmReqInit leaves the slot null for n of 0. Nothing is added then and the caller gets a null
  // envelope.
  if (*slot) StrmReqAddTransConfig(slot, &env);
  return env;
}

// size is the whole address with its header, not just the contents. The bytes are left for the
// caller to write, including Size and Type.
CDRI_S_ADDR* StrmReqAddAddr(KerMess** slot, uint32_t size) {
  return static_cast<CDRI_S_ADDR*>(KerMessAddIe(slot, nullptr, CDRI3_IE_ADDR, size));
}

void* StrmReqAddConfigItem(KerMess** slot, void** env, int32_t id, uint32_t size) {
  return AddChild(slot, env, id, size);
}

void StrmReqCopyConfigItem(KerMess** slot, void** env, const void* ie) {
  // Null is accepted so that the result of a search can be passed on directly; an absent element
  // is simply not copied.
  if (!ie) return;
  // Identifier and length come from the header in front of the source element, so the copy has the
  // same id and size whatever its type. ie must therefore point at the contents of a real element,
  // not at a loose structure.
  const TIEHeader* h = KerIeHeader(const_cast<void*>(ie));
  KerMessAddChildIe(slot, env, ie, h->Type, uint32_t(h->Len));
}

// The slice need not be terminated: the element gets one byte more and the zero is written here.
// An empty slice gives an element of one byte, and its pointer is not read then.
void* StrmReqAddConfigStr(KerMess** slot, void** env, int32_t id, KerStrSlice text) {
  auto* d = static_cast<char*>(AddChild(slot, env, id, text.len + 1));
  if (text.len) memcpy(d, text.ptr, text.len);
  d[text.len] = 0;
  return d;
}

void StrmReqAddAtOnceMessCount(KerMess** slot, void** env, uint32_t count) {
  KerMessAddChildIe(slot, env, &count, CDRI3_IE_TRANS_AT_ONCE_MESS_CNT, 4);
}

MEDIA_S_FORMAT* StrmReqAddStreamFormat(KerMess** slot, void** container, const MEDIA_S_AUDIO_FORMAT* format) {
  auto* f = static_cast<MEDIA_S_FORMAT*>(
      AddChild(slot, container, CDRI3_IE_MEDIA_STREAM_FORMAT, sizeof(MEDIA_S_FORMAT)));
  f->Type = MEDIA_E_TYPE_AUDIO;
  // Without a format all three fields become -1, the value other builders here also use for a
  // format that is left open.
  if (format)
    f->Spec = *format;
  else
    f->Spec = MEDIA_S_AUDIO_FORMAT{-1, -1, -1};
  return f;
}

MEDIA_S_STREAM_TIMING* StrmReqAddStreamTiming(KerMess** slot, void** container, int32_t clockMode,
                                              int32_t periodicity) {
  auto* t = static_cast<MEDIA_S_STREAM_TIMING*>(
      AddChild(slot, container, CDRI3_IE_MEDIA_STREAM_TIMING, sizeof(MEDIA_S_STREAM_TIMING)));
  t->ClockMode = clockMode;
  t->Periodicity = periodicity;
  return t;
}

// Gives 0 for a null slot, an empty slot, and a type element that is missing or shorter than 4
// bytes, so callers cannot tell these cases apart.
int32_t StrmReqType(KerMess* const* slot) {
  KerMess* m = Msg(slot);
  if (!m) return 0;
  auto* t = static_cast<int32_t*>(StrmMessFindSized(m, CDRI3_IE_TYPE, 4));
  return t ? *t : 0;
}

// Finds the element by id only. Whether the announced address size fits the element is a separate
// question, answered by StrmAddrFieldValid.
CDRI_S_ADDR* StrmReqFindAddr(KerMess* const* slot) {
  KerMess* m = Msg(slot);
  return m ? static_cast<CDRI_S_ADDR*>(KerMessFindIe(m, CDRI3_IE_ADDR)) : nullptr;
}

void* StrmReqFindConfigEnv(KerMess* const* slot) {
  KerMess* m = Msg(slot);
  return m ? KerMessFindIe(m, CDRI3_IE_CONFIG_ENV) : nullptr;
}

// Looks only inside the configuration envelope, not at the top level. The length of the child is
// not checked; StrmIeFindChildSized does that for a known structure.
void* StrmReqFindConfig(KerMess* const* slot, int32_t id) {
  void* env = StrmReqFindConfigEnv(slot);
  return env ? KerIeFindChild(env, id) : nullptr;
}

CDRI_S_TRACE_DESC* StrmReqFindTraceDesc(KerMess* const* slot) {
  KerMess* m = Msg(slot);
  return m ? static_cast<CDRI_S_TRACE_DESC*>(
                 StrmMessFindSized(m, CDRI3_IE_TRACE_DESC, sizeof(CDRI_S_TRACE_DESC)))
           : nullptr;
}

// Prefers the name carried in the request, then the name of its type, then an empty string, so the
// result is never null for a request without either. A name from the request points into the
// message and lives only as long as it does.
const char* StrmReqName(KerMess* const* slot) {
  KerMess* m = Msg(slot);
  if (!m) return "";
  KerStrSlice name;
  if (KerMessFindStr(m, CDRI3_IE_NAME_PREF, &name)) return name.ptr;
  if (auto* t = static_cast<int32_t*>(StrmMessFindSized(m, CDRI3_IE_TYPE, 4))) return StrmTypeName(*t);
  return "";
}

const char* StrmTypeName(int32_t type) {
  return KerEnumName(type, &TypeNames().table, "Item_");
}

// Maps by offset: coding 0 gives the PCM type, coding 2 the second type after it. The codec types
// must therefore stay in the same order as the codings, without gaps. The range is not checked.
int32_t StrmCodingToCdriType(int32_t coding) {
  return coding + CDRI_E_TYPE_MEDIA_AUDIO_CODEC_PCM;
}

// ---- addresses ----

int StrmAddrEqual(const CDRI_S_ADDR* a, const CDRI_S_ADDR* b) {
  // Two null addresses are equal, a null and a real one are not. Size is compared before the
  // contents, so memcmp reads no further than both addresses announce.
  if (!a || !b) return a == b;
  return a->Type == b->Type && a->Size == b->Size && memcmp(a + 1, b + 1, a->Size) == 0;
}

// Gives a total order for sorting: null first, then by type, by size and last by bytes. A shorter
// address of the same type comes first whatever it contains, and the bytes are compared as they
// lie in memory, not as numbers. The result is brought to -1, 0 or 1.
int StrmAddrCompare(const CDRI_S_ADDR* a, const CDRI_S_ADDR* b) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  if (a->Type != b->Type) return a->Type < b->Type ? -1 : 1;
  if (a->Size != b->Size) return a->Size < b->Size ? -1 : 1;
  int c = memcmp(a + 1, b + 1, a->Size);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int StrmAddrFieldValid(const void* ie) {
  if (!ie) return 0;
  uint32_t len = uint32_t(KerIeHeader(const_cast<void*>(ie))->Len);
  // The header must be there before its Size can be read, hence the test for 4 first. Then the
  // element must hold all that Size announces: with a length of 8, a Size of 4 passes and a Size
  // of 8 does not.
  return len >= 4 && len >= StrmAddrBytes(static_cast<const CDRI_S_ADDR*>(ie));
}

// ---- checked reading ----

namespace {
// Tells the check which elements hold further elements instead of plain data. A new kind of
// envelope has to be added here, or it will not be recognised as a container.
int IsStrmContainer(int32_t id) {
  return id == CDRI3_IE_CONFIG_ENV || id == CDRI3_IE_RESULT_ENV || id == CDRI3_IE_PROPS_ENV ||
         id == CDRI3_IE_RESOURCE_ENV || id == CDRI3_IE_NET_UDP_SW_STUN_SRV;
}
}  // namespace

int StrmMessCheck(const KerMess* m) {
  return KerMessCheckIes(m, 4, IsStrmContainer);
}

// Guards the cast to a fixed structure: an element shorter than minLen counts as missing. A longer
// one is accepted. Only the first element with the id is looked at.
void* StrmMessFindSized(KerMess* m, int32_t id, uint32_t minLen) {
  void* ie = KerMessFindIe(m, id);
  return ie && uint32_t(KerIeHeader(ie)->Len) >= minLen ? ie : nullptr;
}

// A null container gives null, so an envelope search can be chained without a test in between.
void* StrmIeFindChildSized(void* container, int32_t id, uint32_t minLen) {
  void* ie = container ? KerIeFindChild(container, id) : nullptr;
  return ie && uint32_t(KerIeHeader(ie)->Len) >= minLen ? ie : nullptr;
}

// ---- envelopes ----

void* Cdri3MessResultAdd(KerMess** slot, CDRI3_S_TRACE_RESULT** out) {
  // The envelope starts empty and the result structure becomes its first child. Its fields are for
  // the caller to fill through out, before more children are added to the returned envelope.
  void* env = KerMessAddIe(slot, nullptr, CDRI3_IE_RESULT_ENV, 0);
  *out =
      static_cast<CDRI3_S_TRACE_RESULT*>(AddChild(slot, &env, CDRI3_IE_RESULT, sizeof(CDRI3_S_TRACE_RESULT)));
  return env;
}

void* Cdri3MessResultGet(KerMess* m, CDRI3_S_TRACE_RESULT** out) {
  // The envelope is returned even if the result in it is missing or too short; out then receives
  // null, so both have to be looked at.
  void* env = KerMessFindIe(m, CDRI3_IE_RESULT_ENV);
  if (out)
    *out = static_cast<CDRI3_S_TRACE_RESULT*>(
        StrmIeFindChildSized(env, CDRI3_IE_RESULT, sizeof(CDRI3_S_TRACE_RESULT)));
  return env;
}

void* Cdri3MessPropsAdd(KerMess** slot, int32_t type) {
  void* env = KerMessAddIe(slot, nullptr, CDRI3_IE_PROPS_ENV, 0);
  CDRI3_S_PROPS props{uint32_t(type)};
  KerMessAddChildIe(slot, &env, &props, CDRI3_IE_PROPS, sizeof props);
  return env;
}

void* Cdri3MessPropsFind(KerMess* m, int32_t id) {
  void* env = m ? KerMessFindIe(m, CDRI3_IE_PROPS_ENV) : nullptr;
  return env ? KerIeFindChild(env, id) : nullptr;
}

void* Cdri3MessResourceAdd(KerMess** slot, int32_t type, const CDRI_S_ADDR* address) {
  void* env = KerMessAddIe(slot, nullptr, CDRI3_IE_RESOURCE_ENV, 0);
  // The type must go in before the address, because Cdri3ResourceEnvRead searches for the address
  // only behind the type.
  KerMessAddChildIe(slot, &env, &type, CDRI3_IE_TYPE, 4);
  if (address) KerMessAddChildIe(slot, &env, address, CDRI3_IE_ADDR, StrmAddrBytes(address));
  return env;
}

void* Cdri3MessProposalAdd(KerMess** slot, int32_t type, const CDRI_S_ADDR* address, KER_T_HANDLE handle) {
  void* env = Cdri3MessResourceAdd(slot, type, address);
  // Adding the handle can move the message to other memory. The envelope is therefore remembered
  // as an offset into the payload and its pointer is worked out again from the slot afterwards.
  uint32_t envOffset = uint32_t(static_cast<uint8_t*>(env) - KerMessPayload(*slot));
  // The handle becomes a top-level element behind the envelope, not a child of it;
  // Cdri3ProposalRead relies on this position.
  KerMessAddThreadHandleIe(slot, handle);
  return KerMessPayload(*slot) + envOffset;
}

// The type is required and decides the return value; the address is optional. An absent or badly
// sized address gives null with a return of 1, while a missing type gives 0 for both outputs and
// for the result.
int Cdri3ResourceEnvRead(void* env, int32_t* type, CDRI_S_ADDR** address) {
  auto* t = static_cast<int32_t*>(StrmIeFindChildSized(env, CDRI3_IE_TYPE, 4));
  void* a = t ? KerIeFindNextChild(env, t, CDRI3_IE_ADDR) : nullptr;
  *address = StrmAddrFieldValid(a) ? static_cast<CDRI_S_ADDR*>(a) : nullptr;
  *type = t ? *t : 0;
  return t != nullptr;
}

CDRI_S_ADDR* Cdri3ProposalRead(KerMess* m, void* env, int32_t* type, KER_T_HANDLE* handle) {
  CDRI_S_ADDR* address = nullptr;
  Cdri3ResourceEnvRead(env, type, &address);
  // The search starts behind this envelope, which must lie in m, so a handle placed earlier in the
  // message is not picked up. A missing handle, or one shorter than 4 bytes, is reported as 0.
  void* h = KerMessFindNextIe(m, env, IE_THREAD_HANDLE);
  *handle = h && KerIeHeader(h)->Len >= 4 ? *static_cast<KER_T_HANDLE*>(h) : 0;
  return address;
}

// ---- builders ----

CDRI3_S_FS_FILE_CONFIG* StrmReqBuildFsFileRead(KerMess** slot, const CDRI_S_ADDR* address, const char* path) {
  return FsFileRequest(slot, CDRI_E_MODE_RX, address, -1, FS_E_FILE_DISPOSITION_OPEN_EXISTING, 0, -1, -1,
                       path);
}

CDRI3_S_FS_FILE_CONFIG* StrmReqBuildFsFileReadFromStorage(KerMess** slot, int32_t service, const char* path,
                                                          uint32_t fileFlags) {
  return FsFileRequest(slot, CDRI_E_MODE_RX, nullptr, service, FS_E_FILE_DISPOSITION_OPEN_EXISTING, fileFlags,
                       -1, service, path);
}

CDRI3_S_FS_FILE_CONFIG* StrmReqBuildFsFileWrite(KerMess** slot, int32_t service, const char* path) {
  // The service goes only into the file descriptor here; the address is built with -1.
  return FsFileRequest(slot, CDRI_E_MODE_TX, nullptr, -1, FS_E_FILE_DISPOSITION_CREATE_ALWAYS,
                       FS_B_FILE_FLAGS_DB_EVIDENCE, -1, service, path);
}

void StrmReqBuildFsFileReadById(KerMess** slot, int32_t fileId) {
  // The file is chosen by its id, so the name stays empty.
  FsFileRequest(slot, CDRI_E_MODE_RX, nullptr, -1, FS_E_FILE_DISPOSITION_OPEN_EXISTING,
                FS_B_FILE_FLAGS_DB_EVIDENCE, fileId, -1, "");
}

void StrmReqBuildFsFileWriteDesc(KerMess** slot, const FS_S_FILE_DESC* desc) {
  CDRI3_S_FS_FILE_CONFIG* c =
      FsFileRequest(slot, CDRI_E_MODE_TX, nullptr, -1, FS_E_FILE_DISPOSITION_CREATE_ALWAYS,
                    FS_B_FILE_FLAGS_DB_EVIDENCE, -1, -1, "");
  // Replaces the whole descriptor, including the default size limit, lifetime and name, so desc
  // must be complete. Disposition and the configuration's own Flags lie outside it and stay.
  c->FileDesc = *desc;
}

CDRI3_S_MEDIA_AUDIO_GEN_CONFIG* StrmReqBuildAudioGenerator(KerMess** slot,
                                                           const MEDIA_S_AUDIO_FORMAT* format) {
  auto* c = SimpleRequest<CDRI3_S_MEDIA_AUDIO_GEN_CONFIG>(slot, CDRI_E_TYPE_MEDIA_AUDIO_GENERATOR,
                                                          CDRI_E_MODE_TX, CDRI3_IE_MEDIA_AUDIO_GEN_CONFIG);
  c->ClockMode = MEDIA_E_CLOCK_MODE_OFF;
  c->Type = 0;
  c->Flags = 0;
  c->Format = *format;
  c->Samples = 0xFFFFFFFFu;
  c->Periodicity = 10;
  // Every channel gets the same settings; a caller that wants different ones changes them through
  // the returned pointer.
  for (auto& ch : c->Channel) ch = CDRI3_S_MEDIA_AUDIO_GEN_CHANNEL{1000, 2147483647, 0, 0};
  return c;
}

CDRI3_S_MEDIA_AUDIO_PBX_TONE_GEN_CONFIG* StrmReqBuildToneGen(KerMess** slot, const uint32_t* pattern,
                                                             uint32_t n) {
  // The pattern words lie in the same element, directly behind the fixed part: 3 words add 12
  // bytes. The reader can find their number only from the element length.
  uint32_t size = sizeof(CDRI3_S_MEDIA_AUDIO_PBX_TONE_GEN_CONFIG) + 4 * n;
  StrmReqInit(slot, CDRI_E_TYPE_MEDIA_PBX_PG_TONE_PLAYER, KerIePadded(size));
  void* env;
  // Only StatsSize is changed; the mode keeps the default for both directions.
  StrmReqAddTransConfig(slot, &env)->StatsSize = 960000;
  auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_PBX_TONE_GEN_CONFIG*>(
      AddChild(slot, &env, CDRI3_IE_MEDIA_AUDIO_PBX_TONE_GEN_CONFIG, size));
  c->ClockMode = MEDIA_E_CLOCK_MODE_OFF;
  c->Format = MEDIA_S_AUDIO_FORMAT{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
  c->Periodicity = 10;
  auto* words = reinterpret_cast<uint8_t*>(c + 1);
  // Without a pattern the n words are still reserved and cleared, so the caller can write them
  // later behind the returned structure.
  if (pattern)
    memcpy(words, pattern, 4 * n);
  else
    memset(words, 0, 4 * n);
  return c;
}

CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG* StrmReqBuildAudioFileSource(KerMess** slot, const char* path) {
  // Counts the terminating zero that StrmReqAddConfigStr writes. A null path takes no room and
  // adds no element.
  uint32_t pathBytes = path ? uint32_t(strlen(path)) + 1 : 0;
  StrmReqInit(slot, CDRI_E_TYPE_MEDIA_AUDIO_FILE_SOURCE,
              KerIePadded(pathBytes) + KerIePadded(sizeof(CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG)));
  void* env;
  StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_TX;
  // The path goes in before the configuration because the configuration pointer is returned; an
  // element added after it could move the message and leave that pointer stale.
  if (path) StrmReqAddConfigStr(slot, &env, CDRI3_IE_PATH, KerStrSliceOfStr(path));
  auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG*>(AddChild(
      slot, &env, CDRI3_IE_MEDIA_AUDIO_FILE_SOURCE_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG)));
  *c = CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG{0, MEDIA_E_CLOCK_MODE_OFF, 10, -1, 0};
  return c;
}

CDRI3_S_MEDIA_AUDIO_RTP_SOURCE_CONFIG* StrmReqBuildRtpSource(KerMess** slot, int32_t bindPort, void** env) {
  auto* c = SimpleRequest<CDRI3_S_MEDIA_AUDIO_RTP_SOURCE_CONFIG>(
      slot, CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE, CDRI_E_MODE_TX, CDRI3_IE_MEDIA_AUDIO_RTP_SOURCE_CONFIG, env);
  c->Flags = 0;
  c->BindAddr.Port = bindPort;
  AnyIp(&c->BindAddr.Ip, 4);
  c->ConnectAddr.Port = 0;
  c->ConnectAddr.Ip.Version = 0;
  c->McastGroup.Version = 0;
  c->ClockMode = MEDIA_E_CLOCK_MODE_SYNC;
  c->HoldUpTime = 1000;
  c->DropOutTime = -1;
  c->Format = MEDIA_S_AUDIO_FORMAT{-1, -1, -1};
  c->Periodicity = 10;
  return c;
}

CDRI3_S_MEDIA_AUDIO_RESAMPLER_CONFIG* StrmReqBuildResampler(KerMess** slot,
                                                            const MEDIA_S_AUDIO_FORMAT* primary,
                                                            const MEDIA_S_AUDIO_FORMAT* secondary) {
  auto* c = SimpleRequest<CDRI3_S_MEDIA_AUDIO_RESAMPLER_CONFIG>(
      slot, CDRI_E_TYPE_MEDIA_AUDIO_RESAMPLER, CDRI_E_MODE_RX, CDRI3_IE_MEDIA_AUDIO_RESAMPLER_CONFIG);
  c->PrimaryFormat = *primary;
  c->SecondaryFormat = *secondary;
  return c;
}

CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG* StrmReqBuildCodec(KerMess** slot, int32_t coding,
                                                    const MEDIA_S_AUDIO_FORMAT* format) {
  // 20 ms is the default packet time; callers with another value overwrite PacketTime in the
  // result.
  return CodecRequest(slot, CDRI_E_TYPE_MEDIA_AUDIO_CODEC, CDRI_E_MODE_RXTX, coding, format, 20);
}

CDRI3_S_MEDIA_AUDIO_MPEG_ENCODER_CONFIG* StrmReqBuildMpegEncoder(KerMess** slot, int32_t type,
                                                                 const MEDIA_S_AUDIO_FORMAT* format,
                                                                 int32_t bitRate) {
  auto* c = SimpleRequest<CDRI3_S_MEDIA_AUDIO_MPEG_ENCODER_CONFIG>(slot, type, CDRI_E_MODE_RX,
                                                                   CDRI3_IE_MEDIA_AUDIO_MPEG_ENCODER_CONFIG);
  FillMpegEncoder(c, format, bitRate);
  return c;
}

CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG* StrmReqBuildMpegDecoder(KerMess** slot, int32_t type,
                                                                 const MEDIA_S_AUDIO_FORMAT* format) {
  auto* c = SimpleRequest<CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG>(slot, type, CDRI_E_MODE_TX,
                                                                   CDRI3_IE_MEDIA_AUDIO_MPEG_DECODER_CONFIG);
  c->Format = *format;
  c->Flags = 0;
  return c;
}

KER_MSGB_CORE_S_CHAN_CONFIG_XML* StrmReqBuildMsgbChannel(KerMess** slot) {
  // The 16 bytes make room for the small owner element that goes in beside the channel
  // configuration.
  StrmReqInit(slot, CDRI_E_TYPE_ZR_MSGB, 16 + KerIePadded(sizeof(KER_MSGB_CORE_S_CHAN_CONFIG_XML)));
  void* env;
  StrmReqAddTransConfig(slot, &env);
  // The owner is whatever handle is current while the request is built, not when it is used later,
  // so this has to run in the context that shall own the channel.
  KER_T_HANDLE owner = KerGetCurrentHandle();
  KerMessAddChildIe(slot, &env, &owner, CDRI3_IE_MSGB_CONFIG_OWNER, 4);
  auto* c = static_cast<KER_MSGB_CORE_S_CHAN_CONFIG_XML*>(
      AddChild(slot, &env, CDRI3_IE_MSGB_CONFIG_CORE, sizeof(KER_MSGB_CORE_S_CHAN_CONFIG_XML)));
  // A new element is not assumed to be zeroed, and the fields not set below have to be 0.
  memset(c, 0, sizeof *c);
  c->TraceTimeTriger = 100;
  c->TraceSizeTriger = 1024;
  c->SecSrvUserOwner = SEC_S_USER_OWNER{SEC_E_USER_OWNER_TYPE_MAIN, -1};
  return c;
}

CDRI3_S_NET_TCP_CONFIG* StrmReqAddTcpConfig(KerMess** slot, void** env) {
  auto* c = static_cast<CDRI3_S_NET_TCP_CONFIG*>(
      AddChild(slot, env, CDRI3_IE_NET_TCP_CONFIG, sizeof(CDRI3_S_NET_TCP_CONFIG)));
  FillTcp(c);
  return c;
}

CDRI3_S_NET_TCP_CONFIG* StrmReqBuildTcp(KerMess** slot, void** env) {
  auto* c = SimpleRequest<CDRI3_S_NET_TCP_CONFIG>(slot, CDRI_E_TYPE_NET_TCP, CDRI_E_MODE_RXTX,
                                                  CDRI3_IE_NET_TCP_CONFIG, env);
  FillTcp(c);
  return c;
}

void StrmReqBuildTcpConnect(KerMess** slot, const char* host, int32_t port) {
  uint32_t hostBytes = host ? uint32_t(strlen(host)) + 1 : 0;
  void* env;
  auto* c = SimpleRequest<CDRI3_S_NET_TCP_CONFIG>(slot, CDRI_E_TYPE_NET_TCP, CDRI_E_MODE_RXTX,
                                                  CDRI3_IE_NET_TCP_CONFIG, &env, KerIePadded(hostBytes));
  // The order matters: the defaults reset the port, so they come before it, and the host is added
  // last because a further element can move the message away from c.
  FillTcp(c);
  // Only the port is set in the address; its IP version stays 0 and the host travels as text in
  // its own element.
  c->ConnectAddr.Port = port;
  if (host) StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_CONNECT_URL_ADDR, KerStrSliceOfStr(host));
}

void StrmTcpConfigSetServer(CDRI3_S_NET_TCP_CONFIG* c, int32_t port, int32_t maxClients) {
  // Changes a configuration already filled with defaults: the buffer flags are kept, keep-alive
  // goes and the server flag comes in. Binding is set to the port with version 0 instead of the
  // IPv4 address from FillTcp, and any peer is removed.
  c->Flags = (c->Flags & ~uint32_t(CDRI3_B_NET_TCP_FLAGS_KEEP_ALIVE)) | CDRI3_B_NET_TCP_FLAGS_SERVER;
  c->BindAddr.Port = port;
  c->BindAddr.Ip.Version = 0;
  c->MaxClients = maxClients;
  c->MaxPendingClients = -1;
  c->ConnectAddr.Port = 0;
  c->ConnectAddr.Ip.Version = 0;
}

void StrmTcpConfigSetConnect(CDRI3_S_NET_TCP_CONFIG* c, const NET_S_TCPUDP_ADDR* address) {
  // Sets the peer and drops the local binding. Flags are not touched, so they have to suit a
  // connecting socket already.
  c->ConnectAddr = *address;
  c->BindAddr.Port = 0;
  c->BindAddr.Ip.Version = 0;
}

CDRI3_S_NET_WEB_STREAM_CONFIG* StrmReqBuildWebStream(KerMess** slot) {
  auto* c = SimpleRequest<CDRI3_S_NET_WEB_STREAM_CONFIG>(slot, CDRI_E_TYPE_NET_WEB_STREAM, CDRI_E_MODE_RXTX,
                                                         CDRI3_IE_NET_WEB_STREAM_CONFIG);
  c->Flags = 0;
  c->Owner = NET_E_WEB_PROXY_RULE_OWNER_DEFAULT;
  c->ClockMode = MEDIA_E_CLOCK_MODE_UNSYNC;
  c->HoldUpTime = 80;
  c->DropOutTime = -1;
  c->AudioFormat.Base = MEDIA_S_AUDIO_FORMAT{-1, -1, -1};
  c->AudioFormat.Coding = -1;
  c->AudioFormat.BitRate = -1;
  c->AudioFormat.PacketTime = -1;
  c->AudioContentType = -1;
  return c;
}

CDRI3_S_NET_UDP_CONFIG* StrmReqBuildUdp(KerMess** slot, void** env) {
  auto* c = SimpleRequest<CDRI3_S_NET_UDP_CONFIG>(slot, CDRI_E_TYPE_NET_UDP, CDRI_E_MODE_RXTX,
                                                  CDRI3_IE_NET_UDP_CONFIG, env);
  c->Flags = CDRI3_B_NET_UDP_FLAGS_SNDBUF_ADJUST | CDRI3_B_NET_UDP_FLAGS_RCVBUF_ADJUST |
             CDRI3_B_NET_UDP_FLAGS_RECVFROM_ADDR;
  c->Ttl = -1;
  c->Dscp = -1;
  c->StunNr = 4;
  c->StunKeepAlive = 60;
  c->BindAddr.Port = 0;
  AnyIp(&c->BindAddr.Ip, 4);
  c->ConnectAddr.Port = 0;
  c->ConnectAddr.Ip.Version = 0;
  c->McastGroup.Version = 0;
  return c;
}

uint32_t* StrmReqBuildNullEndpoint(KerMess** slot) {
  auto* c = SimpleRequest<CDRI3_S_NULL_ENDPOINT_TRANS_CONFIG>(
      slot, CDRI_E_TYPE_NULL_ENDPOINT, CDRI_E_MODE_RXTX, CDRI3_IE_NULL_ENDPOINT_TRANS_CONFIG);
  c->DataRate = 0;
  // Points into the message, so the caller can set the rate in place, but only until the message
  // is changed or released.
  return &c->DataRate;
}

// ---- codec requests ----

uint32_t StrmReqBuildAudioEncoder(KerMess** slot, int32_t coding, const MEDIA_S_AUDIO_FORMAT* format,
                                  int32_t bitRate, int64_t packetTime) {
  // packetTime counts units of 100 ns, 10000 to the millisecond: 200000 gives 20. Zero selects 20
  // ms; a fraction of a millisecond is cut off.
  int32_t packetMs = packetTime ? int32_t(packetTime / 10000) : 20;
  switch (coding) {
    case MEDIA_E_AUDIO_CODING_G711_ULAW:
    case MEDIA_E_AUDIO_CODING_G711_ALAW:
    case MEDIA_E_AUDIO_CODING_G729:
      StrmReqBuildCodec(slot, coding, format)->PacketTime = packetMs;
      // The return value is the number of samples per packet and channel: 8000 Hz and 20 ms give
      // 160. The product is formed in 64 bits to avoid an overflow.
      return uint32_t(int64_t(format->SampleRate) * packetMs / 1000);
    case MEDIA_E_AUDIO_CODING_G722:
      // Encoders with a type of their own are opened for receiving only, and the matching decoders
      // below for sending only.
      CodecRequest(slot, CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G722, CDRI_E_MODE_RX, coding, format, packetMs);
      return uint32_t(int64_t(format->SampleRate) * packetMs / 1000);
    case MEDIA_E_AUDIO_CODING_MP2:
    case MEDIA_E_AUDIO_CODING_MP3:
    case MEDIA_E_AUDIO_CODING_AAC:
      StrmReqBuildMpegEncoder(slot, StrmCodingToCdriType(coding), format, bitRate)->Flags |=
          CDRI3_B_AUDIO_CODEC_MPEG_FLAGS_REAL_TIME;
      // MPEG codecs work in frames of fixed length, 1024 samples for AAC and 1152 for the others
      // here, so packetTime has no influence on them.
      return coding == MEDIA_E_AUDIO_CODING_AAC ? 1024 : 1152;
    case MEDIA_E_AUDIO_CODING_OPUS: {
      auto* c = SimpleRequest<CDRI3_S_MEDIA_AUDIO_OPUS_ENCODER_CONFIG>(
          slot, CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS, CDRI_E_MODE_RX, CDRI3_IE_MEDIA_AUDIO_OPUS_ENCODER_CONFIG);
      // The default is 100000, which is 10 ms, not the 20 ms of the other codings.
      FillOpusEncoder(c, format, bitRate, packetTime ? packetTime : 100000, MEDIA_E_OPUS_APPLICATION_AUDIO,
                      MEDIA_E_OPUS_VBR_OFF);
      // Computed from the 100 ns units and not from packetMs, so short packets stay exact: 2.5 ms
      // is 25000, and at 48000 Hz that gives 120 samples. Dividing last keeps the fraction.
      return uint32_t(c->PacketTime * format->SampleRate / 10000000);
    }
    default:
      // An unsupported coding leaves the slot as it was, so 0 has to be checked before the request
      // is used.
      return 0;
  }
}

// Returns 1 when a request was built. For a coding not listed the result is 0 and the slot keeps
// its old contents.
int StrmReqBuildAudioDecoder(KerMess** slot, int32_t coding, const MEDIA_S_AUDIO_FORMAT* format) {
  switch (coding) {
    case MEDIA_E_AUDIO_CODING_G711_ULAW:
    case MEDIA_E_AUDIO_CODING_G711_ALAW:
      StrmReqBuildCodec(slot, coding, format);
      return 1;
    case MEDIA_E_AUDIO_CODING_G722:
      CodecRequest(slot, CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G722, CDRI_E_MODE_TX, coding, format, 20);
      return 1;
    case MEDIA_E_AUDIO_CODING_MP2:
    case MEDIA_E_AUDIO_CODING_MP3:
    case MEDIA_E_AUDIO_CODING_AAC:
      StrmReqBuildMpegDecoder(slot, StrmCodingToCdriType(coding), format)->Flags =
          CDRI3_B_AUDIO_CODEC_MPEG_FLAGS_REAL_TIME | CDRI3_B_AUDIO_CODEC_MPEG_FLAGS_SYNCHRONIZE;
      return 1;
    case MEDIA_E_AUDIO_CODING_OPUS:
      SimpleRequest<CDRI3_S_MEDIA_AUDIO_OPUS_DECODER_CONFIG>(
          slot, CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS, CDRI_E_MODE_TX, CDRI3_IE_MEDIA_AUDIO_OPUS_DECODER_CONFIG)
          ->Format = *format;
      return 1;
    default:
      return 0;
  }
}

int StrmReqBuildCodecFromSdp(KerMess** slot, const MEDIA_S_AUDIO_CODEC_FORMAT* format, void* sdp) {
  void* env;
  if (format->Coding == MEDIA_E_AUDIO_CODING_MP2) {
    // One request serves both directions: the encoder configuration comes first and the decoder
    // configuration follows as a second child, whose room is reserved here. The encoder has to be
    // complete before that child is added.
    auto* enc = SimpleRequest<CDRI3_S_MEDIA_AUDIO_MPEG_ENCODER_CONFIG>(
        slot, CDRI_E_TYPE_MEDIA_AUDIO_CODEC_MP2, CDRI_E_MODE_RXTX, CDRI3_IE_MEDIA_AUDIO_MPEG_ENCODER_CONFIG,
        &env, KerIePadded(sizeof(CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG)));
    FillMpegEncoder(enc, &format->Base, format->BitRate);
    CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG dec{format->Base, 0};
    KerMessAddChildIe(slot, &env, &dec, CDRI3_IE_MEDIA_AUDIO_MPEG_DECODER_CONFIG, sizeof dec);
    return 1;
  }
  if (format->Coding == MEDIA_E_AUDIO_CODING_OPUS) {
    auto* enc = SimpleRequest<CDRI3_S_MEDIA_AUDIO_OPUS_ENCODER_CONFIG>(
        slot, CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS, CDRI_E_MODE_RXTX, CDRI3_IE_MEDIA_AUDIO_OPUS_ENCODER_CONFIG,
        &env, KerIePadded(sizeof(CDRI3_S_MEDIA_AUDIO_OPUS_DECODER_CONFIG)));
    FillOpusEncoder(enc, &format->Base, format->BitRate, format->PacketTime, MEDIA_E_OPUS_APPLICATION_VOIP,
                    MEDIA_E_OPUS_VBR_ON);
    // The peer's wishes override the defaults: constant bit rate switches variable rate off, and
    // in-band error correction is enabled if asked for. A null sdp or a missing attribute leaves
    // the defaults in place.
    if (auto* opus = static_cast<SDP_S_RTP_OPUS_ATTRIB*>(
            StrmIeFindChildSized(sdp, SDP_IE_RTP_OPUS_ATTRIB, sizeof(SDP_S_RTP_OPUS_ATTRIB)))) {
      if (opus->Cbr > 0) enc->Vbr = MEDIA_E_OPUS_VBR_OFF;
      if (opus->UseInbandFec > 0) enc->Fec = MEDIA_E_OPUS_FEC_ON;
    }
    CDRI3_S_MEDIA_AUDIO_OPUS_DECODER_CONFIG dec{format->Base};
    KerMessAddChildIe(slot, &env, &dec, CDRI3_IE_MEDIA_AUDIO_OPUS_DECODER_CONFIG, sizeof dec);
    return 1;
  }
  // Every other coding takes the general codec request, without a check that it is supported. The
  // packet time is converted from 100 ns units to milliseconds, 200000 becoming 20.
  StrmReqBuildCodec(slot, format->Coding, &format->Base)->PacketTime = int32_t(format->PacketTime / 10000);
  return 1;
}

// ---- RTP codec parameters ----

uint32_t StrmChannelsOfLayout(int32_t layout) {
  // Planar and interleaved layouts count the same. An unknown layout, including -1 for an open
  // format, gives 0, which also makes a frame size computed from it 0.
  switch (layout) {
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO:
      return 1;
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO:
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_STEREO:
      return 2;
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_THEATER_5_1:
    case MEDIA_E_AUDIO_CHANNEL_LAYOUT_PLANAR_THEATER_5_1:
      return 6;
    default:
      return 0;
  }
}

uint32_t StrmBytesPerSample(int32_t sampleFormat) {
  // Indexed by the sample format, so the entries must follow the order of that enum. The range
  // test also catches -1; such values give 0.
  static const uint32_t bits[] = {8, 16, 24, 32, 32, 64};
  return sampleFormat >= 0 && sampleFormat < 6 ? (bits[sampleFormat] + 7) / 8 : 0;
}

namespace {

// Fills the fields shared by the encoder and decoder; the encoder's PacketAlign through align.
template <typename Config>
void CodecFromFormat(Config* c, int32_t payloadType, int32_t coding, const MEDIA_S_AUDIO_FORMAT* f,
                     int32_t* align) {
  // RTP payload types have 7 bits. A value of 128 or more is replaced by 96, the first of the
  // dynamic types.
  c->PayloadTypes[0] = payloadType < 128 ? payloadType : 96;
  c->CodecType = StrmCodingToCdriType(coding);
  c->ClockRate = c->FrameRate = f->SampleRate;
  // 20 ms of audio: 160 samples at 8000 Hz. Codings with a fixed packet or clock replace these
  // first values in the switch.
  c->PacketSamples = f->SampleRate * 20 / 1000;
  switch (coding) {
    case MEDIA_E_AUDIO_CODING_PCM:
      c->EndianFormat = f->SampleFormat;
      c->ChannelLayout = f->ChannelLayout;
      // Bytes of one sample across all channels, for instance 2 channels of 2 bytes give 4. With
      // 960 samples the alignment is then 3840, one whole packet.
      c->FrameSize = int32_t(StrmChannelsOfLayout(f->ChannelLayout) * StrmBytesPerSample(f->SampleFormat));
      if (align) *align = c->FrameSize * c->PacketSamples;
      break;
    case MEDIA_E_AUDIO_CODING_MP2:
    case MEDIA_E_AUDIO_CODING_MP3:
      // RTP carries MPEG audio with a 90 kHz clock whatever the sample rate; FrameRate keeps the
      // real one.
      c->ClockRate = 90000;
      c->PacketSamples = 1152;
      break;
    case MEDIA_E_AUDIO_CODING_OPUS:
      // Opus uses a 48 kHz RTP clock for every actual sample rate, so 20 ms are 960 samples.
      c->ClockRate = c->FrameRate = 48000;
      c->PacketSamples = 960;
      break;
    default:
      break;
  }
}

template <typename Config>
int CodecFromSdp(Config* c, const MEDIA_S_AUDIO_CODEC_FORMAT* f, void* sdp, int32_t* align) {
  auto* a = static_cast<SDP_S_CODEC_ATTRIB*>(
      StrmIeFindChildSized(sdp, SDP_IE_RTP_CODEC_ATTRIB, sizeof(SDP_S_CODEC_ATTRIB)));
  // Without a complete codec attribute, or with a null sdp, nothing is written to c and 0 tells
  // the caller to find the parameters elsewhere.
  if (!a) return 0;
  c->PayloadTypes[0] = a->PayloadType;
  c->ClockRate = c->FrameRate = f->Base.SampleRate;
  // A clock rate in the SDP wins over the sample rate; FrameRate stays at the sample rate.
  if (a->ClockRate > 0) c->ClockRate = a->ClockRate;
  c->CodecType = StrmCodingToCdriType(f->Coding);
  // The SDP value is in milliseconds, the one in the format in 100 ns units. 64 bits also keep the
  // product with the clock rate from overflowing.
  int64_t packetMs = a->PacketTime > 0 ? a->PacketTime : f->PacketTime / 10000;
  c->PacketSamples = int32_t(packetMs * c->ClockRate / 1000);
  // Chosen by the codec id from the SDP, not by f->Coding, which only decides CodecType. Ids not
  // listed keep the values computed above.
  switch (a->Id) {
    case SDP_E_RTP_CODEC_L16: {
      c->EndianFormat = f->Base.SampleFormat;
      c->ChannelLayout = f->Base.ChannelLayout;
      // A channel count from the SDP comes before the one of the layout.
      uint32_t channels =
          a->Channels > 0 ? uint32_t(a->Channels) : StrmChannelsOfLayout(f->Base.ChannelLayout);
      c->FrameSize = int32_t(StrmBytesPerSample(f->Base.SampleFormat) * channels);
      if (align) *align = c->FrameSize * c->PacketSamples;
      break;
    }
    case SDP_E_RTP_CODEC_MPEG12:
      c->ClockRate = 90000;
      c->PacketSamples = 1152;
      break;
    case SDP_E_RTP_CODEC_G722:
      // The RTP clock of G.722 is 8000 by definition although the audio is sampled at 16000 Hz.
      // The samples are therefore counted with 16000: 20 ms give 320, not 160.
      if (a->ClockRate <= 0) c->ClockRate = 8000;
      c->PacketSamples = int32_t(packetMs * 16000 / 1000);
      break;
    case SDP_E_RTP_CODEC_OPUS:
      // Replaces even a clock rate given in the SDP, and the packet samples are counted again with
      // it: 20 ms give 960.
      c->ClockRate = c->FrameRate = 48000;
      c->PacketSamples = int32_t(packetMs * 48000 / 1000);
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace

void StrmRtpCodecFromFormat(CDRI3_S_MEDIA_RTP_ENCODER_CONFIG* c, int32_t payloadType, int32_t coding,
                            const MEDIA_S_AUDIO_FORMAT* format) {
  CodecFromFormat(c, payloadType, coding, format, &c->PacketAlign);
}

void StrmRtpDecCodecFromFormat(CDRI3_S_MEDIA_RTP_DECODER_CONFIG* c, int32_t payloadType, int32_t coding,
                               const MEDIA_S_AUDIO_FORMAT* format) {
  // The decoder side passes null for the alignment, so that step is skipped; everything else is
  // derived exactly as for the encoder, which keeps both ends consistent.
  CodecFromFormat(c, payloadType, coding, format, nullptr);
}

int StrmRtpCodecFromSdp(CDRI3_S_MEDIA_RTP_ENCODER_CONFIG* c, const MEDIA_S_AUDIO_CODEC_FORMAT* format,
                        void* sdp) {
  // A return of 0 means that c, including PacketAlign, is unchanged. PacketAlign is also left
  // alone for codecs other than L16, so the caller should have set it beforehand.
  return CodecFromSdp(c, format, sdp, &c->PacketAlign);
}

int StrmRtpDecCodecFromSdp(CDRI3_S_MEDIA_RTP_DECODER_CONFIG* c, const MEDIA_S_AUDIO_CODEC_FORMAT* format,
                           void* sdp) {
  return CodecFromSdp(c, format, sdp, nullptr);
}
