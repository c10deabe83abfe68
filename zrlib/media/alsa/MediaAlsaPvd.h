// The device provider of the "MediaMng" thread on ALSA: the machine's PCMs as element resources of
// MEDIA_AUDIO_CAPTURE (38) and MEDIA_AUDIO_RENDER (39).
//
// Devices: every PCM that ALSA's name hints list (cards' "hw:CARD=id,DEV=n" and the configured
// PCMs such as "default") gives a render device when it plays and a capture device when it
// records; a PCM that only plays also gives a loopback capture device at the same address, which
// hears what this server renders to that PCM. The text address is the PCM name (STRING). Each
// provider also has a default-device resource that opens the device of the "default" PCM.
//
// Reports go to the DB service (port 2 of the thread): the endpoint list (ENDPOINT_UPDATE_REQ)
// and the defaults per type (ENDPOINT_UPDATE_DEFAULTS_REQ) when the DB is found and after every
// change; an endpoint volume change (ENDPOINT_UPDATE_CONTROL_REQ) when the card's mixer reports one.
// Changes are noticed by the "AudioNotify" thread (inotify on /dev/snd and on the ALSA
// configuration files), which hands them to the thread as MEDIA ENDPOINT_UPDATE_IND; a rescan drops
// the devices whose PCM is gone.
//
// Calls: ALSA (libasound), the kernel, the stream framework's registry and resources, the device
// streams (MediaAlsaStream.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zrlib/media/mng/MediaMng.h"

// The block to list in the MediaMng init block.
const MediaMngBlock* MediaAlsaBlock();

// Kinds of device (flags).
enum : uint32_t { MEDIA_ALSA_LOOPBACK = 1, MEDIA_ALSA_OWN_ENDPOINT = 2 };

struct MediaAlsaPvd;
struct MediaAlsaTap;
struct MediaAlsaVolume;

// One device: a resource of the capture or render provider.
struct MediaAlsaDevice {
  StrmResource Resource;  // first: the registry hands this back
  MediaAlsaPvd* Pvd;
  std::string Pcm;   // the PCM name, also the text address
  std::string Name;  // the hint's description (its first line)
  bool Enable;
  uint32_t Kind;
  bool Seen;     // listed by the last scan
  bool Dropped;  // its PCM is gone: the reference was dropped, it waits to be destroyed
  MediaAlsaVolume* Volume;  // render devices: the playback volume of the PCM's mixer (null: none)
};

// The exit sync of the "MediaMng" thread the device lives on (its streams' workers end with it).
KER_T_HANDLE MediaAlsaExitSync(MediaAlsaDevice* device);
// The render device a loopback capture device listens to (null when there is none).
MediaAlsaDevice* MediaAlsaRenderDeviceOf(MediaAlsaDevice* loopback);
// The tap that render streams of a device feed and loopback streams read (made on first use; the
// streams share it with the provider).
std::shared_ptr<MediaAlsaTap> MediaAlsaDeviceTap(MediaAlsaDevice* render);

// Volume scale of the endpoint volume: a mixer fraction s (0..1) is v = trunc(s x 100000) - 100000.
int32_t MediaAlsaVolumeToGain(double fraction);
