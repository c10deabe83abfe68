// The RTP elements of the media engine and the codec dispatcher.
//
// MEDIA_RTP (type 55) has two shapes, chosen by the open request:
//   RtpElement       an endpoint with an audio path (link slot 1), an RTP path (slot 2) and an RTCP
//                    path (slot 3) around one RtpSession: audio from slot 1 leaves as RTP on slot 2,
//                    RTP from slot 2 leaves as audio, stream reports and telephone events on slot 1.
//                    With SHARE_RTP_RTCP_DATA RTCP travels on the RTP path.
//   RtpServerElement a decoder config with DECODER_SERVER: one RTP input; every new SSRC whose payload
//                    type it knows becomes a child transport (RtpServerChannel) offered to the user
//                    with an OPEN_IND carrying MEDIA_IE_RTP_AUDIO_PROPS. Packets that arrive before
//                    the channel's output is active are held up to BufferSizeMax bytes.
// MEDIA_AUDIO_CODEC (type 20) dispatches to the codec element of the requested coding (type
// Coding + 21) registered at the request's address.
//
// Calls the stream framework (relay objects, one-path provider transports, children of a server),
// the media element frame, the RTP session, SRTP and the MPEG header probe. Each object runs on its
// own turn; a server enters a channel's lock when it hands the channel a packet.
#pragma once

#include <cstdint>

#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/rtp/RtpTypes.h"

// The link slot of the RTCP path.
enum : uint32_t { RTP_LINK_SLOT_RTCP = 3 };
// Senders one server element takes at most (a packet of a further SSRC is dropped).
enum : uint32_t { RTP_SERVER_CHANNELS_MAX = 64 };
// Private messages of the elements: a failed channel ends (0), monitor tick (1), RTCP report (2).
enum : uint16_t { RTP_MESS_CHANNEL_END = 0, RTP_MESS_MONITOR = 1, RTP_MESS_RTCP = 2 };

// The factory of MEDIA_RTP: a server with DECODER_SERVER, else a full element.
StrmPvdTrans* RtpFactoryCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);
// The factory of MEDIA_AUDIO_CODEC: opens the codec element of type Coding + 21 at the request's
// address through the registry it was asked on. {PVD_RESOURCE_NOT_FOUND, MEDIA_AUDIO_CODEC, 3} when
// no such element is registered there, ADDR_NOT_FOUND for a Coding above 15 or no address.
StrmPvdTrans* MediaCodecFactoryCreate(StrmResource* resource, KerMess** request, uint32_t* resultId);

// What the server element offers for a first packet of a sender: props from the static payload
// types (payload type 14 probes the MPEG frame header after the 4-byte RFC 2250 header). Returns
// false when no channel is made for it (an unknown static type, or type 14 without a frame header).
bool RtpServerPropsOf(const uint8_t* packet, int32_t length, MEDIA_S_RTP_AUDIO_PROPS* props);
