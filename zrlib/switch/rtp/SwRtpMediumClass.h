// The medium class of SDP channels' audio media: the channel's decisions carried out on the medium's
// RTP element group (SwRtpAudioGroup.h). Register it once at start-up, beside the SDP channel class.
//
//   SwSdpChannelRegister();
//   SwRtpRegisterMediumClasses();
#pragma once

#include "zrlib/switch/sdp/SwSdpChannel.h"

const SwSdpMediumClass* SwRtpAudioMediumClass();
void SwRtpRegisterMediumClasses();
