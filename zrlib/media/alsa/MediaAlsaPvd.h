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
#include <vector>

#include "zrlib/media/mng/MediaMng.h"

// The block to list in the MediaMng init block.
const MediaMngBlock* MediaAlsaBlock();

// Kinds of device (flags). A polled device is one of a card's PCMs offered directly when the name
// hints list nothing usable: a UUID address, the configured format only, a 10 ms poll.
enum : uint32_t { MEDIA_ALSA_LOOPBACK = 1, MEDIA_ALSA_OWN_ENDPOINT = 2, MEDIA_ALSA_POLLED = 4 };

struct MediaAlsaPvd;
struct MediaAlsaTap;
struct MediaAlsaVolume;
struct MediaAlsaSpeaker;

// The sound cards and their PCM devices, as the start-up enumeration of polled devices sees them.
struct MediaAlsaCardPcm {
  int Device;
  bool Plays;
  bool Records;
  std::string Open;  // the PCM to open ("hw:CARD=id,DEV=n")
};
struct MediaAlsaCard {
  int Index;
  std::string Id;    // the card's id, stable across restarts and slots
  std::string Name;  // the card's name: the devices' Name and what the mixer step matches
  std::string Ctl;   // its control device ("hw:CARD=id"), which holds the mixer
  std::vector<MediaAlsaCardPcm> Pcms;
};
using MediaAlsaCardLister = std::vector<MediaAlsaCard> (*)();
// The machine's cards (snd_card_next, snd_ctl_pcm_next_device).
std::vector<MediaAlsaCard> MediaAlsaListCards();
// Replaces the card enumeration (tests: a card list of their own); null restores the machine's.
void MediaAlsaSetCardLister(MediaAlsaCardLister lister);
// The UUID of a card's PCM device: a name-based UUID of the card id, device number and direction.
void MediaAlsaCardPcmUuid(const std::string& cardId, int device, bool render, uint8_t uuid[16]);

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
  uint8_t Uuid[16];          // polled devices: the address
  MediaAlsaSpeaker* Speaker; // polled render devices: the card mixer the mixer step set (null: none)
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
