// The ALSA device provider: devices, scans, the "AudioNotify" thread, reports and the default
// device.
#include "zrlib/media/alsa/MediaAlsaPvd.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/media/alsa/MediaAlsaStream.h"
#include "zrlib/media/mng/MediaMngTypes.h"

// The playback volume of a render device: the "Master" (else "PCM") element of the mixer of the
// PCM's control device. The MediaMng thread reads it; the AudioNotify thread waits on its
// descriptors and says when it changed.
struct MediaAlsaVolume {
  snd_mixer_t* Mixer = nullptr;
  snd_mixer_elem_t* Element = nullptr;
  std::vector<pollfd> Fds;
};

// The card mixer of a polled render device, set to full playback volume by the mixer step. The
// volume it had is put back when the device goes, unless someone changed it meanwhile: the server
// does not leave the machine's volume changed behind it.
struct MediaAlsaSpeaker {
  snd_mixer_t* Mixer = nullptr;
  snd_mixer_elem_t* Element = nullptr;
  std::vector<std::pair<snd_mixer_selem_channel_id_t, long>> Before;
  long Max = 0;
};

// The descriptors the AudioNotify thread waits on besides its own (guarded by Lock); Wake makes it
// take the set again.
struct MediaAlsaWatch {
  MediaAlsaWatch() = default;
  MediaAlsaWatch(const MediaAlsaWatch&) = delete;
  MediaAlsaWatch& operator=(const MediaAlsaWatch&) = delete;
  ~MediaAlsaWatch() {
    if (Wake >= 0) close(Wake);
    if (Files >= 0) close(Files);
  }
  std::mutex Lock;
  std::map<std::string, std::vector<pollfd>> Fds;  // by PCM, while armed
  int Wake = -1;
  // The inotify descriptor on the files that may change the PCM list, and its watches (watch ->
  // file name, "" any). Set before the notice thread starts, so that no change after the first
  // scan goes unseen; read-only afterwards.
  int Files = -1;
  std::map<int, std::string> FileOfWatch;
};

struct MediaAlsaPvd {
  MediaMngEnv Env;
  std::shared_ptr<MediaAlsaWatch> Watch = std::make_shared<MediaAlsaWatch>();
  StrmProvider Capture{};
  StrmProvider Render{};
  KER_T_HANDLE Db = 0;
  KER_T_HANDLE Notify = 0;  // the "AudioNotify" thread
  std::map<std::string, std::shared_ptr<MediaAlsaTap>> Taps;  // by PCM, shared with the streams
};

namespace {

constexpr const char* kDefaultPcm = "default";
constexpr uint32_t kReportBytesPerDevice = 256;
constexpr int32_t kRoles[] = {MEDIA_E_ROLE_CONSOLE, MEDIA_E_ROLE_MULTIMEDIA, MEDIA_E_ROLE_DEDEDIDAZUVADE};

MediaAlsaDevice* DeviceOf(StrmResource* r) {
  return reinterpret_cast<MediaAlsaDevice*>(r);
}
// A device of this provider (not a default-device resource).
bool IsOurs(MediaAlsaPvd* p, StrmResource* r) {
  return (r->Provider == &p->Capture || r->Provider == &p->Render) && r->Address && r->Ops &&
         r->Ops->Open == MediaAlsaStreamOpen;
}
bool Polled(const MediaAlsaDevice* d) {
  return (d->Kind & MEDIA_ALSA_POLLED) != 0;
}

std::vector<uint8_t> TextAddress(const std::string& text) {
  std::vector<uint8_t> a(sizeof(CDRI_S_ADDR) + text.size() + 1);
  CDRI_S_ADDR head{uint16_t(text.size() + 1), CDRI_E_ADDR_TYPE_STRING};
  memcpy(a.data(), &head, sizeof head);
  memcpy(a.data() + sizeof head, text.c_str(), text.size() + 1);
  return a;
}
std::vector<uint8_t> UuidAddress(const uint8_t uuid[16]) {
  std::vector<uint8_t> a(sizeof(CDRI_S_ADDR) + 16);
  CDRI_S_ADDR head{16, CDRI_E_ADDR_TYPE_UUID};
  memcpy(a.data(), &head, sizeof head);
  memcpy(a.data() + sizeof head, uuid, 16);
  return a;
}
const CDRI_S_ADDR* AsAddr(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const CDRI_S_ADDR*>(bytes.data());
}
std::vector<uint8_t> AddressOf(const MediaAlsaDevice* d) {
  return Polled(d) ? UuidAddress(d->Uuid) : TextAddress(d->Pcm);
}

MediaAlsaDevice* Find(MediaAlsaPvd* p, int32_t type, const std::string& pcm) {
  std::vector<uint8_t> a = TextAddress(pcm);
  StrmResource* r = StrmRegistryFindResource(p->Env.Registry, type, AsAddr(a));
  return r && IsOurs(p, r) ? DeviceOf(r) : nullptr;
}

// ---- devices ----

void VolumeClose(MediaAlsaDevice* d);
void SpeakerClose(MediaAlsaDevice* d);

int DeviceDestroy(StrmResource* r) {
  MediaAlsaDevice* d = DeviceOf(r);
  VolumeClose(d);
  SpeakerClose(d);
  StrmResourceTeardown(r);
  d->~MediaAlsaDevice();
  free(d);
  return 0;
}
int DeviceRegistered(StrmResource*) {
  return 0;
}
int DeviceUnregistered(StrmResource*, const uint32_t*) {
  return 0;
}
const StrmResourceOps kDeviceOps{DeviceDestroy, DeviceRegistered, DeviceUnregistered, MediaAlsaStreamOpen};

MediaAlsaDevice* AddDevice(MediaAlsaPvd* p, StrmProvider* provider, const std::string& pcm, uint32_t kind,
                           const uint8_t* uuid = nullptr) {
  auto* d = new (calloc(1, sizeof(MediaAlsaDevice))) MediaAlsaDevice();
  d->Pvd = p;
  d->Pcm = pcm;
  d->Kind = kind;
  if (uuid) memcpy(d->Uuid, uuid, 16);
  StrmResourceInit(&d->Resource, d, &kDeviceOps, provider);
  std::vector<uint8_t> a = AddressOf(d);
  StrmResourceSetAddress(&d->Resource, AsAddr(a), 0);
  d->Resource.Flags |= STRM_RES_REGISTER_WANTED;
  StrmResourceRegister(&d->Resource);
  return d;
}

// ---- endpoint volume ----

// The control device of a PCM: the card of "hw:CARD=x,DEV=n" (or "plughw:..."), else the same name.
std::string CtlOf(const std::string& pcm) {
  size_t card = pcm.find("CARD=");
  if (card == std::string::npos) return pcm;
  size_t end = pcm.find(',', card);
  return "hw:" + pcm.substr(card, end == std::string::npos ? std::string::npos : end - card);
}

void Arm(MediaAlsaPvd* p, MediaAlsaDevice* d) {
  if (!d->Volume) return;
  {
    std::lock_guard guard(p->Watch->Lock);
    p->Watch->Fds[d->Pcm] = d->Volume->Fds;
  }
  uint64_t one = 1;
  (void)!write(p->Watch->Wake, &one, sizeof one);
}

void VolumeClose(MediaAlsaDevice* d) {
  if (!d->Volume) return;
  {
    std::lock_guard guard(d->Pvd->Watch->Lock);
    d->Pvd->Watch->Fds.erase(d->Pcm);
  }
  uint64_t one = 1;
  (void)!write(d->Pvd->Watch->Wake, &one, sizeof one);
  snd_mixer_close(d->Volume->Mixer);
  delete d->Volume;
  d->Volume = nullptr;
}

void VolumeOpen(MediaAlsaPvd* p, MediaAlsaDevice* d) {
  snd_mixer_t* mixer = nullptr;
  if (snd_mixer_open(&mixer, 0) < 0) return;
  snd_mixer_elem_t* element = nullptr;
  if (snd_mixer_attach(mixer, CtlOf(d->Pcm).c_str()) == 0 && snd_mixer_selem_register(mixer, nullptr, nullptr) == 0 &&
      snd_mixer_load(mixer) == 0) {
    for (const char* name : {"Master", "PCM"}) {
      snd_mixer_selem_id_t* id;
      snd_mixer_selem_id_alloca(&id);
      snd_mixer_selem_id_set_name(id, name);
      element = snd_mixer_find_selem(mixer, id);
      if (element && snd_mixer_selem_has_playback_volume(element)) break;
      element = nullptr;
    }
  }
  if (!element) {
    snd_mixer_close(mixer);
    return;
  }
  d->Volume = new MediaAlsaVolume{mixer, element, {}};
  d->Volume->Fds.resize(size_t(std::max(snd_mixer_poll_descriptors_count(mixer), 0)));
  snd_mixer_poll_descriptors(mixer, d->Volume->Fds.data(), unsigned(d->Volume->Fds.size()));
  Arm(p, d);
}

// The current playback volume in the gain scale (0 when it cannot be read).
int32_t VolumeRead(MediaAlsaDevice* d) {
  long min = 0, max = 0, value = 0;
  if (!d->Volume || snd_mixer_selem_get_playback_volume_range(d->Volume->Element, &min, &max) < 0 || max <= min ||
      snd_mixer_selem_get_playback_volume(d->Volume->Element, SND_MIXER_SCHN_FRONT_LEFT, &value) < 0)
    return 0;
  return MediaAlsaVolumeToGain(double(value - min) / double(max - min));
}

void Offer(MediaAlsaPvd* p, int32_t type, const std::string& pcm, const std::string& name, uint32_t kind) {
  StrmProvider* provider = type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER ? &p->Render : &p->Capture;
  MediaAlsaDevice* d = Find(p, type, pcm);
  if (d && d->Dropped) return;  // back once the resource manager has destroyed the old one
  if (!d) {
    d = AddDevice(p, provider, pcm, kind);
    if (type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER) VolumeOpen(p, d);
  }
  d->Name = name;
  d->Kind = kind;
  d->Enable = true;  // a listed PCM is usable; an open that fails reports it
  d->Seen = true;
}

// The description's first line (hints put the card's name on the next).
std::string FirstLine(const char* text) {
  if (!text) return "";
  const char* nl = strchr(text, '\n');
  return nl ? std::string(text, size_t(nl - text)) : std::string(text);
}

void ForEachDevice(MediaAlsaPvd* p, void (*fn)(MediaAlsaPvd*, MediaAlsaDevice*)) {
  std::vector<MediaAlsaDevice*> all;
  for (StrmProvider* provider : {&p->Capture, &p->Render})
    for (KerListNode* n = provider->Resources.first; n; n = n->next) {
      auto* r = static_cast<StrmResource*>(n->item);
      if (IsOurs(p, r)) all.push_back(DeviceOf(r));
    }
  for (MediaAlsaDevice* d : all) fn(p, d);
}

// Lists the PCMs again: new ones become devices, known ones are refreshed, and devices whose PCM
// is gone are dropped (the resource manager destroys them with their streams).
void Scan(MediaAlsaPvd* p) {
  ForEachDevice(p, [](MediaAlsaPvd*, MediaAlsaDevice* d) { d->Seen = false; });
  snd_config_update();
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) == 0) {
    for (void** h = hints; *h; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* desc = snd_device_name_get_hint(*h, "DESC");
      char* io = snd_device_name_get_hint(*h, "IOID");
      if (name && *name) {
        bool plays = !io || strcmp(io, "Output") == 0;
        bool records = !io || strcmp(io, "Input") == 0;
        std::string text = FirstLine(desc);
        if (text.empty()) text = name;  // a hint without a description still names its endpoint row
        if (plays) Offer(p, CDRI_E_TYPE_MEDIA_AUDIO_RENDER, name, text, MEDIA_ALSA_OWN_ENDPOINT);
        if (records) Offer(p, CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE, name, text, MEDIA_ALSA_OWN_ENDPOINT);
        else Offer(p, CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE, name, text, MEDIA_ALSA_LOOPBACK);
      }
      free(name);
      free(desc);
      free(io);
    }
    snd_device_name_free_hint(hints);
  }
  ForEachDevice(p, [](MediaAlsaPvd*, MediaAlsaDevice* d) {
    if (!d->Seen && !d->Dropped && !Polled(d)) {
      d->Dropped = true;
      StrmResourceForEachTrans(&d->Resource, MediaAlsaStreamDeviceGone, nullptr);
      d->Enable = false;
      StrmResourceUnref(&d->Resource);
    }
  });
}

// ---- polled devices ----


MediaAlsaCardLister g_lister = nullptr;

// Sets the card's speaker volume ("Master", else "Speaker") to its maximum; false when it has none.
bool SpeakerOpen(MediaAlsaDevice* d, const std::string& ctl) {
  snd_mixer_t* mixer = nullptr;
  if (snd_mixer_open(&mixer, 0) < 0) return false;
  snd_mixer_elem_t* element = nullptr;
  if (snd_mixer_attach(mixer, ctl.c_str()) == 0 && snd_mixer_selem_register(mixer, nullptr, nullptr) == 0 &&
      snd_mixer_load(mixer) == 0) {
    for (const char* name : {"Master", "Speaker"}) {
      snd_mixer_selem_id_t* id;
      snd_mixer_selem_id_alloca(&id);
      snd_mixer_selem_id_set_name(id, name);
      element = snd_mixer_find_selem(mixer, id);
      if (element && snd_mixer_selem_has_playback_volume(element)) break;
      element = nullptr;
    }
  }
  long min = 0, max = 0;
  if (!element || snd_mixer_selem_get_playback_volume_range(element, &min, &max) < 0) {
    snd_mixer_close(mixer);
    return element == nullptr;  // a mixer without the control leaves the volume alone
  }
  auto* speaker = new MediaAlsaSpeaker{mixer, element, {}, max};
  for (int c = 0; c <= SND_MIXER_SCHN_LAST; ++c) {
    auto channel = snd_mixer_selem_channel_id_t(c);
    long v;
    if (snd_mixer_selem_has_playback_channel(element, channel) &&
        snd_mixer_selem_get_playback_volume(element, channel, &v) == 0)
      speaker->Before.emplace_back(channel, v);
  }
  snd_mixer_selem_set_playback_volume_all(element, max);
  d->Speaker = speaker;
  return true;
}

void SpeakerClose(MediaAlsaDevice* d) {
  MediaAlsaSpeaker* s = d->Speaker;
  if (!s) return;
  snd_mixer_handle_events(s->Mixer);
  for (const auto& [channel, v] : s->Before) {
    long now;
    if (snd_mixer_selem_get_playback_volume(s->Element, channel, &now) == 0 && now == s->Max)
      snd_mixer_selem_set_playback_volume(s->Element, channel, v);
  }
  snd_mixer_close(s->Mixer);
  delete s;
  d->Speaker = nullptr;
}

// The mixer step: the card mixers from the highest index down; the first whose card name equals the
// device's Name in the first 31 characters gets its speaker volume set to full.
void MixerStep(MediaAlsaDevice* d, const std::vector<MediaAlsaCard>& cards) {
  std::vector<const MediaAlsaCard*> order;
  for (const MediaAlsaCard& c : cards) order.push_back(&c);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->Index > b->Index; });
  for (const MediaAlsaCard* c : order)
    if (c->Name.substr(0, 31) == d->Name.substr(0, 31)) {
      SpeakerOpen(d, c->Ctl);
      return;
    }
}

// Offers every card's PCM devices directly: the hints listed nothing usable at start-up.
void OfferCards(MediaAlsaPvd* p) {
  std::vector<MediaAlsaCard> cards = (g_lister ? g_lister : MediaAlsaListCards)();
  for (const MediaAlsaCard& card : cards)
    for (const MediaAlsaCardPcm& pcm : card.Pcms)
      for (bool render : {false, true}) {
        if (render ? !pcm.Plays : !pcm.Records) continue;
        if (card.Id.empty() || card.Name.empty()) continue;
        uint8_t uuid[16];
        MediaAlsaCardPcmUuid(card.Id, pcm.Device, render, uuid);
        MediaAlsaDevice* d =
            AddDevice(p, render ? &p->Render : &p->Capture, pcm.Open, MEDIA_ALSA_POLLED | MEDIA_ALSA_OWN_ENDPOINT, uuid);
        d->Name = card.Name;
        d->Enable = true;
        d->Seen = true;
        if (render) MixerStep(d, cards);
      }
}

bool AnyDevice(MediaAlsaPvd* p) {
  for (StrmProvider* provider : {&p->Capture, &p->Render})
    for (KerListNode* n = provider->Resources.first; n; n = n->next)
      if (IsOurs(p, static_cast<StrmResource*>(n->item))) return true;
  return false;
}

// ---- reports ----

void AddAddrChild(KerMess** m, void** env, const std::vector<uint8_t>& a) {
  KerMessAddChildIe(m, env, a.data(), CDRI3_IE_ADDR, uint32_t(a.size()));
}

void AddControl(KerMess** m, void** env, int32_t type, int32_t persist, int32_t value) {
  void* ctl = KerMessAddChildIe(m, env, nullptr, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_ENV, 0);
  MEDIA_S_AUDIO_ENDPOINT_CONTROL_KEY key{type, 0};
  MEDIA_S_AUDIO_ENDPOINT_CONTROL_DESC desc{persist};
  memcpy(KerMessAddGrandchildIe(m, env, &ctl, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_KEY, sizeof key), &key, sizeof key);
  memcpy(KerMessAddGrandchildIe(m, env, &ctl, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_DESC, sizeof desc), &desc, sizeof desc);
  memcpy(KerMessAddGrandchildIe(m, env, &ctl, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_VALUE, 4), &value, 4);
}

// One endpoint per address: a PCM that plays and records is one endpoint with both flags (the
// DB keys its rows by address). A loopback capture is the render endpoint's own, not a capture
// endpoint. The controls are those of the render device.
void Describe(MediaAlsaDevice* d, bool render, bool capture, KerMess** m, void** env) {
  std::vector<uint8_t> desc(sizeof(MEDIA_S_AUDIO_ENDPOINT_DESC) + d->Name.size() + 1);
  MEDIA_S_AUDIO_ENDPOINT_DESC head{d->Enable ? 1 : 0, render ? 1 : 0, capture ? 1 : 0};
  memcpy(desc.data(), &head, sizeof head);
  memcpy(desc.data() + sizeof head, d->Name.c_str(), d->Name.size() + 1);
  KerMessAddChildIe(m, env, desc.data(), MEDIA_IE_AUDIO_ENDPOINT_DESC, uint32_t(desc.size()));
  if (render) AddControl(m, env, MEDIA_E_CONTROL_TYPE_DEFAULT_VOLUME, 0, 0);
  if (d->Volume) AddControl(m, env, MEDIA_E_CONTROL_TYPE_ENDPOINT_VOLUME, 1, VolumeRead(d));
}

// The volume changed outside the server: tell the DB, then wait for the next change.
void ReportVolume(MediaAlsaPvd* p, MediaAlsaDevice* d) {
  if (!d->Volume) return;
  snd_mixer_handle_events(d->Volume->Mixer);
  KerMess* m = KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_CONTROL_REQ, 256);
  int32_t type = d->Resource.Type;
  KerMessAddIe(&m, &type, CDRI3_IE_TYPE, 4);
  std::vector<uint8_t> a = TextAddress(d->Pcm);
  KerMessAddIe(&m, a.data(), CDRI3_IE_ADDR, uint32_t(a.size()));
  MEDIA_S_AUDIO_ENDPOINT_CONTROL_KEY key{MEDIA_E_CONTROL_TYPE_ENDPOINT_VOLUME, 0};
  KerMessAddIe(&m, &key, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_KEY, sizeof key);
  int32_t value = VolumeRead(d);
  KerMessAddIe(&m, &value, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_VALUE, 4);
  KerMessSendFrom(m, p->Db, p->Env.Registry->OwnHandle);  // to handle 0 (no DB yet) it is dropped
  Arm(p, d);
}

void ReportEndpoints(MediaAlsaPvd* p) {
  if (!p->Db) return;
  uint32_t count = 0;
  StrmRegistry* g = p->Env.Registry;
  for (KerAvlNode* n = KerAvlFirst(&g->Resources); n; n = KerAvlNext(n)) count++;
  KerMess* m = KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_REQ,
                          count * kReportBytesPerDevice);
  // Key order: type (capture before render), then the address (a shorter name first); an address
  // both types hold is reported once, where it comes first.
  std::set<std::vector<uint8_t>> reported;
  for (KerAvlNode* n = KerAvlFirst(&g->Resources); n; n = KerAvlNext(n)) {
    auto* r = static_cast<StrmResource*>(n->item);
    if (!IsOurs(p, r) || DeviceOf(r)->Dropped) continue;
    MediaAlsaDevice* d = DeviceOf(r);
    std::vector<uint8_t> address = AddressOf(d);
    if (!reported.insert(address).second) continue;
    MediaAlsaDevice* renderDevice = d->Resource.Type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER ? d : nullptr;
    MediaAlsaDevice* captureDevice = renderDevice ? nullptr : d;
    if (!Polled(d)) {
      if (MediaAlsaDevice* other = Find(p, CDRI_E_TYPE_MEDIA_AUDIO_RENDER, d->Pcm); other && !other->Dropped)
        renderDevice = other;
      if (MediaAlsaDevice* other = Find(p, CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE, d->Pcm); other && !other->Dropped)
        captureDevice = other;
    }
    bool capture = captureDevice && !(captureDevice->Kind & MEDIA_ALSA_LOOPBACK);
    if (!renderDevice && !capture) continue;
    void* env = KerMessAddIe(&m, nullptr, MEDIA_IE_AUDIO_ENDPOINT_ENV, 0);
    AddAddrChild(&m, &env, address);
    Describe(renderDevice ? renderDevice : d, renderDevice != nullptr, capture, &m, &env);
  }
  KerMessSendFrom(m, p->Db, g->OwnHandle);
}

// The "default" PCM is the default of every role; ALSA announces no changes of it.
void ReportDefaults(MediaAlsaPvd* p, int32_t type) {
  if (!p->Db) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_DEFAULTS_REQ, 512);
  if (Find(p, type, kDefaultPcm)) {
    int32_t endpointType = type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER ? MEDIA_E_ENDPOINT_TYPE_RENDER
                                                                  : MEDIA_E_ENDPOINT_TYPE_CAPTURE;
    for (int32_t role : kRoles) {
      void* env = KerMessAddIe(&m, nullptr, MEDIA_IE_AUDIO_DEFAULT_ENDPOINT_ENV, 0);
      KerMessAddChildIe(&m, &env, &endpointType, MEDIA_IE_ENDPOINT_TYPE, 4);
      KerMessAddChildIe(&m, &env, &role, MEDIA_IE_ROLE, 4);
      AddAddrChild(&m, &env, TextAddress(kDefaultPcm));
    }
  }
  KerMessSendFrom(m, p->Db, p->Env.Registry->OwnHandle);
}

// ---- the default device ----

StrmPvdTrans* OpenDefault(StrmResource* r, KerMess** request, uint32_t* resultId) {
  auto* p = static_cast<MediaAlsaPvd*>(r->Provider->Owner);
  MediaAlsaDevice* d = Find(p, r->Type, kDefaultPcm);
  if (!d || d->Dropped) {
    *resultId = CDRI3_E_RESULT_PVD_RESOURCE_NOT_FOUND;
    return nullptr;
  }
  if (!(d->Resource.Flags & STRM_RES_REGISTERED)) {
    *resultId = CDRI3_E_RESULT_PVD_RESOURCE_NOT_REGISTERED;
    return nullptr;
  }
  return d->Resource.Ops->Open(&d->Resource, request, resultId);
}

// ---- the "AudioNotify" thread ----

struct NotifyInit {
  KER_T_HANDLE Mng;
  KER_T_HANDLE ExitSync;
  MediaAlsaWatch* Watch;  // the provider's, kept alive by the reference below
  std::shared_ptr<MediaAlsaWatch>* Keep;
};

void SendNotice(KER_T_HANDLE to, uint16_t id, int32_t type, const std::string& pcm) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MEDIA, id, 64 + uint32_t(pcm.size()));
  KerMessAddIe(&m, &type, CDRI3_IE_TYPE, 4);
  if (!pcm.empty()) {
    std::vector<uint8_t> a = TextAddress(pcm);
    KerMessAddIe(&m, a.data(), CDRI3_IE_ADDR, uint32_t(a.size()));
  }
  KerMessSend(m, to);
}

// The files whose change may change the PCM list: the ALSA configuration (ALSA_CONFIG_PATH, else
// the system and user files) and the device nodes.
std::vector<std::pair<std::string, std::string>> Watched() {  // folder, file ("" any)
  std::vector<std::pair<std::string, std::string>> w{{"/dev/snd", ""}};
  std::vector<std::string> files;
  if (const char* path = getenv("ALSA_CONFIG_PATH")) {
    std::string all = path;
    for (size_t at = 0; at <= all.size();) {
      size_t colon = all.find(':', at);
      if (colon == std::string::npos) colon = all.size();
      if (colon > at) files.push_back(all.substr(at, colon - at));
      at = colon + 1;
    }
  } else {
    files.push_back("/etc/asound.conf");
    if (const char* home = getenv("HOME")) files.push_back(std::string(home) + "/.asoundrc");
  }
  for (const std::string& f : files) {
    size_t slash = f.rfind('/');
    w.emplace_back(slash == std::string::npos ? "." : f.substr(0, slash ? slash : 1), f.substr(slash + 1));
  }
  return w;
}

void WatchFiles(MediaAlsaWatch* w) {
  w->Files = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (w->Files < 0) return;
  for (const auto& [folder, file] : Watched()) {
    int wd = inotify_add_watch(w->Files, folder.c_str(),
                               IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM);
    if (wd >= 0) w->FileOfWatch[wd] = file;
  }
}

int NotifyMain(void*, void* init) {
  NotifyInit n = *static_cast<NotifyInit*>(init);
  int exitFd = KerExitSyncFd(n.ExitSync);
  alignas(inotify_event) char buffer[4096];
  std::shared_ptr<MediaAlsaWatch> watch = std::move(*n.Keep);
  delete n.Keep;
  const int in = watch->Files;
  const std::map<int, std::string>& files = watch->FileOfWatch;
  while (exitFd >= 0 && in >= 0) {
    // Its own descriptors, then the armed mixers' (each disarmed once it fired, until the
    // MediaMng thread has read the change).
    std::vector<pollfd> fds = {{exitFd, POLLIN, 0}, {in, POLLIN, 0}, {watch->Wake, POLLIN, 0}};
    std::vector<std::string> owners(3);
    {
      std::lock_guard guard(watch->Lock);
      for (const auto& [pcm, list] : watch->Fds)
        for (const pollfd& f : list) {
          fds.push_back(f);
          owners.push_back(pcm);
        }
    }
    int r = poll(fds.data(), nfds_t(fds.size()), -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[0].revents) break;
    if (fds[2].revents) {
      uint64_t v;
      (void)!read(watch->Wake, &v, sizeof v);
    }
    std::string fired;
    for (size_t i = 3; i < fds.size(); ++i)
      if (fds[i].revents && owners[i] != fired) {
        fired = owners[i];
        {
          std::lock_guard guard(watch->Lock);
          watch->Fds.erase(fired);
        }
        SendNotice(n.Mng, KER_MESS_ENUM_MEDIA_ENDPOINT_VOLUME_UPDATE_IND, CDRI_E_TYPE_MEDIA_AUDIO_RENDER, fired);
      }
    if (!fds[1].revents) continue;
    bool changed = false;
    ssize_t got;
    while ((got = read(in, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + got;) {
        auto* e = reinterpret_cast<inotify_event*>(at);
        auto it = files.find(e->wd);
        if (it != files.end() && (it->second.empty() || (e->len && it->second == e->name))) changed = true;
        at += sizeof(inotify_event) + e->len;
      }
    }
    if (!changed) continue;
    // A card coming or going touches several nodes: gather them into one notice.
    pollfd quiet[2] = {{exitFd, POLLIN, 0}, {in, POLLIN, 0}};
    while (poll(quiet, 2, 50) > 0 && !quiet[0].revents)
      while (read(in, buffer, sizeof buffer) > 0) {
      }
    SendNotice(n.Mng, KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_IND, 0, "");
  }
  KerHandleUnrefById(n.ExitSync);
  return 0;
}

void StartNotify(MediaAlsaPvd* p) {
  p->Watch->Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  WatchFiles(p->Watch.get());
  if (!KerExitSyncAcquire(p->Env.ExitSync)) return;
  NotifyInit n{p->Env.Registry->OwnHandle ? p->Env.Registry->OwnHandle : KerGetThreadHandle(), p->Env.ExitSync,
               p->Watch.get(), new std::shared_ptr<MediaAlsaWatch>(p->Watch)};
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Kind = KerThreadKind_THREAD_BODY;
  d.Priority = KerThreadPriority_PRO_AUDIO;
  d.Body = NotifyMain;
  d.InitBlock = &n;
  d.InitLen = sizeof n;
  d.Name = "AudioNotify";
  p->Notify = KerThreadCreate(&d);
  if (!p->Notify) {
    delete n.Keep;
    KerHandleUnrefById(p->Env.ExitSync);
  }
}

// ---- the block ----

// ALSA writes every failed look-up to standard error (a hinted PCM without a mixer, for one);
// the provider handles each result itself, so the library stays quiet.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

void* Start(const MediaMngEnv* env) {
  snd_lib_error_set_handler(QuietAlsa);
  auto* p = new MediaAlsaPvd{};
  p->Env = *env;
  StartNotify(p);
  for (auto [provider, type] : {std::pair{&p->Capture, int32_t(CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE)},
                                std::pair{&p->Render, int32_t(CDRI_E_TYPE_MEDIA_AUDIO_RENDER)}}) {
    StrmProviderDesc desc;
    StrmProviderDescInit(&desc, p, env->Registry, type);
    desc.Flags = STRM_PVD_F_LOCKED | STRM_PVD_F_MULTI_TRANS;
    StrmProviderInit(provider, &desc);
    StrmProviderAddDefaultResource(provider, OpenDefault);
  }
  MediaAlsaStreamClassesInit();
  Scan(p);
  if (!AnyDevice(p)) OfferCards(p);
  return p;
}

void PeerFound(void* state, int32_t port, KER_T_HANDLE peer) {
  auto* p = static_cast<MediaAlsaPvd*>(state);
  if (port != MEDIA_MNG_PORT_DB) return;
  p->Db = peer;
  ReportEndpoints(p);
  ReportDefaults(p, CDRI_E_TYPE_MEDIA_AUDIO_RENDER);
  ReportDefaults(p, CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE);
}

std::string AddrText(KerMess* m) {
  void* ie = KerMessFindIe(m, CDRI3_IE_ADDR);
  if (!ie || !StrmAddrFieldValid(ie)) return "";
  auto* a = static_cast<CDRI_S_ADDR*>(ie);
  if (a->Type != CDRI_E_ADDR_TYPE_STRING || !a->Size) return "";
  return std::string(reinterpret_cast<const char*>(a + 1), strnlen(reinterpret_cast<const char*>(a + 1), a->Size));
}

int32_t TypeOf(KerMess* m) {
  void* ie = KerMessFindIe(m, CDRI3_IE_TYPE);
  return ie && KerIeHeader(ie)->Len >= 4 ? *static_cast<int32_t*>(ie) : 0;
}

int Message(void* state, KerMess* m) {
  auto* p = static_cast<MediaAlsaPvd*>(state);
  if (m->Group != KER_MESS_GROUP_MEDIA) return 0;
  switch (m->Id) {
    case KER_MESS_ENUM_MEDIA_ENDPOINT_DELETE_IND: {
      std::string pcm = AddrText(m);
      for (int32_t type : {int32_t(CDRI_E_TYPE_MEDIA_AUDIO_RENDER), int32_t(CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE)})
        if (MediaAlsaDevice* d = pcm.empty() ? nullptr : Find(p, type, pcm))
          if (!d->Dropped) {
            d->Dropped = true;
            StrmResourceForEachTrans(&d->Resource, MediaAlsaStreamDeviceGone, nullptr);
            StrmResourceUnref(&d->Resource);
          }
      [[fallthrough]];
    }
    case KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_IND:
      Scan(p);
      ReportEndpoints(p);
      ReportDefaults(p, CDRI_E_TYPE_MEDIA_AUDIO_RENDER);
      ReportDefaults(p, CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE);
      return 1;
    case KER_MESS_ENUM_MEDIA_ENDPOINT_DEFAULT_UPDATE_IND:
      ReportDefaults(p, TypeOf(m));
      return 1;
    case KER_MESS_ENUM_MEDIA_ENDPOINT_VOLUME_UPDATE_IND: {
      std::string pcm = AddrText(m);
      if (MediaAlsaDevice* d = pcm.empty() ? nullptr : Find(p, TypeOf(m), pcm)) ReportVolume(p, d);
      return 1;
    }
    default:
      return 0;
  }
}

void Stop(void* state) {
  auto* p = static_cast<MediaAlsaPvd*>(state);
  StrmProviderDestroy(&p->Capture);
  StrmProviderDestroy(&p->Render);
  delete p;
}

const MediaMngBlock kBlock{"alsa", Start, PeerFound, Message, Stop};

}  // namespace

std::vector<MediaAlsaCard> MediaAlsaListCards() {
  std::vector<MediaAlsaCard> cards;
  for (int index = -1; snd_card_next(&index) == 0 && index >= 0;) {
    snd_ctl_t* ctl;
    if (snd_ctl_open(&ctl, ("hw:" + std::to_string(index)).c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* info;
    snd_ctl_card_info_alloca(&info);
    if (snd_ctl_card_info(ctl, info) == 0) {
      MediaAlsaCard card{index, snd_ctl_card_info_get_id(info), snd_ctl_card_info_get_name(info), "", {}};
      card.Ctl = "hw:CARD=" + card.Id;
      for (int device = -1; snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0;) {
        snd_pcm_info_t* pcm;
        snd_pcm_info_alloca(&pcm);
        snd_pcm_info_set_device(pcm, unsigned(device));
        snd_pcm_info_set_subdevice(pcm, 0);
        snd_pcm_info_set_stream(pcm, SND_PCM_STREAM_PLAYBACK);
        bool plays = snd_ctl_pcm_info(ctl, pcm) == 0;
        snd_pcm_info_set_stream(pcm, SND_PCM_STREAM_CAPTURE);
        bool records = snd_ctl_pcm_info(ctl, pcm) == 0;
        card.Pcms.push_back({device, plays, records, "hw:CARD=" + card.Id + ",DEV=" + std::to_string(device)});
      }
      cards.push_back(std::move(card));
    }
    snd_ctl_close(ctl);
  }
  return cards;
}

void MediaAlsaSetCardLister(MediaAlsaCardLister lister) {
  g_lister = lister;
}

// Two FNV-1a hashes of "id,device,direction" with different starts, marked as a name-based UUID of
// the custom version (8) and the standard variant.
void MediaAlsaCardPcmUuid(const std::string& cardId, int device, bool render, uint8_t uuid[16]) {
  std::string name = cardId + "," + std::to_string(device) + (render ? ",p" : ",c");
  uint64_t h[2] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull};
  for (uint64_t& v : h)
    for (unsigned char c : name) v = (v ^ c) * 0x100000001b3ull;
  for (int i = 0; i < 16; ++i) uuid[i] = uint8_t(h[i / 8] >> (8 * (i % 8)));
  uuid[6] = uint8_t((uuid[6] & 0x0f) | 0x80);
  uuid[8] = uint8_t((uuid[8] & 0x3f) | 0x80);
}

const MediaMngBlock* MediaAlsaBlock() {
  return &kBlock;
}

KER_T_HANDLE MediaAlsaExitSync(MediaAlsaDevice* device) {
  return device->Pvd->Env.ExitSync;
}

MediaAlsaDevice* MediaAlsaRenderDeviceOf(MediaAlsaDevice* loopback) {
  return Find(loopback->Pvd, CDRI_E_TYPE_MEDIA_AUDIO_RENDER, loopback->Pcm);
}

std::shared_ptr<MediaAlsaTap> MediaAlsaDeviceTap(MediaAlsaDevice* render) {
  std::shared_ptr<MediaAlsaTap>& tap = render->Pvd->Taps[render->Pcm];
  if (!tap) tap = std::make_shared<MediaAlsaTap>();
  return tap;
}

int32_t MediaAlsaVolumeToGain(double fraction) {
  if (!(fraction > 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  return int32_t(fraction * 100000) - 100000;
}
