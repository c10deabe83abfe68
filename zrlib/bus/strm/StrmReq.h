// Transport requests: a StrmTransRequest is a kernel message used as a template (never sent as it
// is) that says which element type to open (CDRI3_IE_TYPE), optionally at which resource
// (CDRI3_IE_ADDR), and how (CDRI3_IE_CONFIG_ENV holding CDRI3_IE_TRANS_CONFIG first and the type's
// configuration records). It lives in a caller-owned slot (KerMess*, null = empty). This header also
// holds the envelope helpers (results, properties, resources, proposals) shared by clients,
// providers and the resource manager, the builders by transport type and the RTP codec derivation.
//
// "env" arguments are the caller's reference to the CDRI3_IE_CONFIG_ENV data: appends inside it
// grow the message when needed and then rebase the reference and update the slot. A container is
// filled while it is the last top-level field. Lookups return null for an empty slot or a missing
// field; they trust the message layout, so a message from outside is checked first
// (StrmMessCheck).
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/StrmTypes.h"

// Room every request reserves beyond what its builder needs.
enum : uint32_t { STRM_REQ_RESERVE = 1128 };

// ---- request helpers ----
void StrmReqInit(KerMess** slot, int32_t type, uint32_t n);
CDRI3_S_TRANS_CONFIG* StrmReqAddTransConfig(KerMess** slot, void** env);
void* StrmReqInitWithTransConfig(KerMess** slot, int32_t type, uint32_t n);
CDRI_S_ADDR* StrmReqAddAddr(KerMess** slot, uint32_t size);
void* StrmReqAddConfigItem(KerMess** slot, void** env, int32_t id, uint32_t size);
void StrmReqCopyConfigItem(KerMess** slot, void** env, const void* ie);
void* StrmReqAddConfigStr(KerMess** slot, void** env, int32_t id, KerStrSlice text);
void StrmReqAddAtOnceMessCount(KerMess** slot, void** env, uint32_t count);
MEDIA_S_FORMAT* StrmReqAddStreamFormat(KerMess** slot, void** container, const MEDIA_S_AUDIO_FORMAT* format);
MEDIA_S_STREAM_TIMING* StrmReqAddStreamTiming(KerMess** slot, void** container, int32_t clockMode,
                                              int32_t periodicity);

int32_t StrmReqType(KerMess* const* slot);
CDRI_S_ADDR* StrmReqFindAddr(KerMess* const* slot);
void* StrmReqFindConfigEnv(KerMess* const* slot);
void* StrmReqFindConfig(KerMess* const* slot, int32_t id);
CDRI_S_TRACE_DESC* StrmReqFindTraceDesc(KerMess* const* slot);
// The preferred name, else the element type's name ("Item_" and hex digits without one), else "".
const char* StrmReqName(KerMess* const* slot);
int32_t StrmCodingToCdriType(int32_t coding);
// Name of a CDRI_E_TYPE value ("Item_" and 2 or 4 lower-case hex digits for a value without one).
const char* StrmTypeName(int32_t type);

// ---- addresses ----
inline uint32_t StrmAddrBytes(const CDRI_S_ADDR* a) {
  return 4u + a->Size;
}
// Equal when Type, Size and the value bytes are equal (null equals null only).
int StrmAddrEqual(const CDRI_S_ADDR* a, const CDRI_S_ADDR* b);
// Order: address Type, then Size, then value bytes; a null address sorts first.
int StrmAddrCompare(const CDRI_S_ADDR* a, const CDRI_S_ADDR* b);
// Whether a received CDRI3_IE_ADDR field holds its whole value (length at least Size + 4).
int StrmAddrFieldValid(const void* ie);

// ---- checked reading of received messages ----
// Whether every field of the message lies inside it and its containers (1 = sound).
int StrmMessCheck(const KerMess* m);
// The data of a top-level or child field of at least minLen bytes; null when absent or short.
void* StrmMessFindSized(KerMess* m, int32_t id, uint32_t minLen);
void* StrmIeFindChildSized(void* container, int32_t id, uint32_t minLen);

// ---- envelopes ----
void* Cdri3MessResultAdd(KerMess** slot, CDRI3_S_TRACE_RESULT** out);
void* Cdri3MessResultGet(KerMess* m, CDRI3_S_TRACE_RESULT** out);
void* Cdri3MessPropsAdd(KerMess** slot, int32_t type);
void* Cdri3MessPropsFind(KerMess* m, int32_t id);
void* Cdri3MessResourceAdd(KerMess** slot, int32_t type, const CDRI_S_ADDR* address);
void* Cdri3MessProposalAdd(KerMess** slot, int32_t type, const CDRI_S_ADDR* address, KER_T_HANDLE handle);
// Type and address of a resource environment; the address is null when absent or short, and the
// result 0 when the environment lacks CDRI3_IE_TYPE.
int Cdri3ResourceEnvRead(void* env, int32_t* type, CDRI_S_ADDR** address);
CDRI_S_ADDR* Cdri3ProposalRead(KerMess* m, void* env, int32_t* type, KER_T_HANDLE* handle);

// ---- builders ----
CDRI3_S_FS_FILE_CONFIG* StrmReqBuildFsFileRead(KerMess** slot, const CDRI_S_ADDR* address, const char* path);
CDRI3_S_FS_FILE_CONFIG* StrmReqBuildFsFileReadFromStorage(KerMess** slot, int32_t service, const char* path,
                                                          uint32_t fileFlags);
CDRI3_S_FS_FILE_CONFIG* StrmReqBuildFsFileWrite(KerMess** slot, int32_t service, const char* path);
void StrmReqBuildFsFileReadById(KerMess** slot, int32_t fileId);
void StrmReqBuildFsFileWriteDesc(KerMess** slot, const FS_S_FILE_DESC* desc);
CDRI3_S_MEDIA_AUDIO_GEN_CONFIG* StrmReqBuildAudioGenerator(KerMess** slot,
                                                           const MEDIA_S_AUDIO_FORMAT* format);
CDRI3_S_MEDIA_AUDIO_PBX_TONE_GEN_CONFIG* StrmReqBuildToneGen(KerMess** slot, const uint32_t* pattern,
                                                             uint32_t n);
CDRI3_S_MEDIA_AUDIO_FILE_SOURCE_CONFIG* StrmReqBuildAudioFileSource(KerMess** slot, const char* path);
CDRI3_S_MEDIA_AUDIO_RTP_SOURCE_CONFIG* StrmReqBuildRtpSource(KerMess** slot, int32_t bindPort, void** env);
CDRI3_S_MEDIA_AUDIO_RESAMPLER_CONFIG* StrmReqBuildResampler(KerMess** slot,
                                                            const MEDIA_S_AUDIO_FORMAT* primary,
                                                            const MEDIA_S_AUDIO_FORMAT* secondary);
CDRI3_S_MEDIA_AUDIO_CODEC_CONFIG* StrmReqBuildCodec(KerMess** slot, int32_t coding,
                                                    const MEDIA_S_AUDIO_FORMAT* format);
CDRI3_S_MEDIA_AUDIO_MPEG_ENCODER_CONFIG* StrmReqBuildMpegEncoder(KerMess** slot, int32_t type,
                                                                 const MEDIA_S_AUDIO_FORMAT* format,
                                                                 int32_t bitRate);
CDRI3_S_MEDIA_AUDIO_MPEG_DECODER_CONFIG* StrmReqBuildMpegDecoder(KerMess** slot, int32_t type,
                                                                 const MEDIA_S_AUDIO_FORMAT* format);
KER_MSGB_CORE_S_CHAN_CONFIG_XML* StrmReqBuildMsgbChannel(KerMess** slot);
CDRI3_S_NET_TCP_CONFIG* StrmReqBuildTcp(KerMess** slot, void** env);
void StrmReqBuildTcpConnect(KerMess** slot, const char* host, int32_t port);
CDRI3_S_NET_WEB_STREAM_CONFIG* StrmReqBuildWebStream(KerMess** slot);
CDRI3_S_NET_UDP_CONFIG* StrmReqBuildUdp(KerMess** slot, void** env);
uint32_t* StrmReqBuildNullEndpoint(KerMess** slot);
CDRI3_S_NET_TCP_CONFIG* StrmReqAddTcpConfig(KerMess** slot, void** env);
void StrmTcpConfigSetServer(CDRI3_S_NET_TCP_CONFIG* config, int32_t port, int32_t maxClients);
void StrmTcpConfigSetConnect(CDRI3_S_NET_TCP_CONFIG* config, const NET_S_TCPUDP_ADDR* address);

// Codec requests: samples per packet (0 and the slot untouched for an unsupported coding).
uint32_t StrmReqBuildAudioEncoder(KerMess** slot, int32_t coding, const MEDIA_S_AUDIO_FORMAT* format,
                                  int32_t bitRate, int64_t packetTime);
int StrmReqBuildAudioDecoder(KerMess** slot, int32_t coding, const MEDIA_S_AUDIO_FORMAT* format);
int StrmReqBuildCodecFromSdp(KerMess** slot, const MEDIA_S_AUDIO_CODEC_FORMAT* format, void* sdp);

// RTP codec fields (the callers set the others). The SDP forms return 0 and write nothing when the
// container lacks SDP_IE_RTP_CODEC_ATTRIB.
void StrmRtpCodecFromFormat(CDRI3_S_MEDIA_RTP_ENCODER_CONFIG* config, int32_t payloadType, int32_t coding,
                            const MEDIA_S_AUDIO_FORMAT* format);
void StrmRtpDecCodecFromFormat(CDRI3_S_MEDIA_RTP_DECODER_CONFIG* config, int32_t payloadType, int32_t coding,
                               const MEDIA_S_AUDIO_FORMAT* format);
int StrmRtpCodecFromSdp(CDRI3_S_MEDIA_RTP_ENCODER_CONFIG* config, const MEDIA_S_AUDIO_CODEC_FORMAT* format,
                        void* sdp);
int StrmRtpDecCodecFromSdp(CDRI3_S_MEDIA_RTP_DECODER_CONFIG* config, const MEDIA_S_AUDIO_CODEC_FORMAT* format,
                           void* sdp);
uint32_t StrmChannelsOfLayout(int32_t layout);
uint32_t StrmBytesPerSample(int32_t sampleFormat);
