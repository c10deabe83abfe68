// The medium classes of SDP channels' audio and video media: the channel's decisions carried out on
// the medium's RTP element group (SwRtpAudioGroup.h, SwRtpVideoGroup.h). Register them once at
// start-up, beside the SDP channel class.
//
//   SwSdpChannelRegister();
//   SwRtpRegisterMediumClasses();
#pragma once

#include "zrlib/switch/sdp/SwSdpChannel.h"

const SwSdpMediumClass* SwRtpAudioMediumClass();
const SwSdpMediumClass* SwRtpVideoMediumClass();
void SwRtpRegisterMediumClasses();
