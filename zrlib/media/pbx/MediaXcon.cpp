/*
 * Switches and mixes PBX audio between branches and conferences, which are channels joined by
 * one-way links. Audio, events, stream items and speech flags are copied into the queue of each
 * started outgoing link; MediaXconProduce, driven by MediaXconRun, then reads those queues through
 * the standard, progress and immediate stages. A branch's result goes to the host callbacks, while
 * a conference's result is delivered again into its own outgoing links. Queue order keeps control
 * items in step with the audio, and Queued counts audio samples alone. Operations naming a missing
 * branch can wait in Pending until MediaXconBranchLinked.
 */
#include "zrlib/media/pbx/MediaXcon.h"

#include <algorithm>
#include <cstdlib>

#include "zrlib/media/media/MediaFormat.h"

namespace {

constexpr int64_t kSilencePieceMs = 10;
constexpr int64_t kTimeErrorSeconds = 30;

uint32_t Rate(const MediaPbxXcon* x) { return uint32_t(x->Format.SampleRate); }

using Action = MEDIA_E_PBX_TRACE_XCON_OP_ACTION;

MEDIA_S_PBX_XCON_ADDR AddressOf(const MediaXconChannel* c) {
  if (!c) return {MEDIA_E_PBX_XCON_ADDR_TYPE_EMPTY, 0};
  return {c->Conference ? MEDIA_E_PBX_XCON_ADDR_TYPE_CONF : MEDIA_E_PBX_XCON_ADDR_TYPE_BRANCH, uint32_t(c->Id)};
}

void Trace(MediaPbxXcon* x, Action action, MEDIA_S_PBX_XCON_ADDR src, MEDIA_S_PBX_XCON_ADDR dst, int32_t mode,
           CDRI3_S_MEDIA_PBX_XCON_OP head = {}, MEDIA_S_PBX_TRACE_XCON_LINK_PARAM param = {}) {
  if (!x->Host.Trace) return;
  MEDIA_S_PBX_TRACE_XCON_OP_DATA r{};
  r.Action = action;
  r.Src = src;
  r.Dest = dst;
  r.Mode = mode;
  r.Head = head;
  r.Param = param;
  x->Host.Trace(x->Host.Context, &r);
}

void TraceLink(const MediaXconLink* link, Action action, MEDIA_S_PBX_TRACE_XCON_LINK_PARAM param = {}) {
  Trace(link->Source->Xcon, action, AddressOf(link->Source), AddressOf(link->Destination), link->ConnectMode, {},
        param);
}

// Samples of ms (whole frames).
uint64_t SamplesOfMs(const MediaPbxXcon* x, int64_t ms) { return uint64_t(ms) * Rate(x) / 1000 * x->Channels; }
// Both divisions round down: at 8000 Hz mono, 100 samples give 12 ms, and in stereo 160 samples
// are 80 frames or 10 ms.
int64_t MsOfSamples(const MediaPbxXcon* x, uint64_t samples) {
  return int64_t(samples / x->Channels * 1000 / Rate(x));
}

// The stream time a source has reached.
int64_t StreamTime(const MediaXconChannel* c) { return c->StartMs + MsOfSamples(c->Xcon, c->Received); }

// Takes over the message and appends it. Audio pays off the Skip debt first; control items are
// queued regardless, since they have no samples to lose.
void LinkPush(MediaXconLink* link, MediaXconMessage message) {
  if (message.IsControl()) {
    if (message.Control) link->Queue.push_back(std::move(message));
    return;
  }
  // With Skip at 200, a 160-sample message vanishes and leaves 40; the next one loses its first 40
  // samples and 120 are queued.
  if (link->Skip > 0) {
    const size_t skipped = size_t(std::min<uint64_t>(link->Skip, message.Samples.size()));
    message.Samples.erase(message.Samples.begin(), message.Samples.begin() + skipped);
    link->Skip -= skipped;
  }
  if (message.Samples.empty()) return;
  link->Queued += message.Samples.size();
  link->Queue.push_back(std::move(message));
}

// A control item the reading of a link reached: a speech flag is the link's from now on, an event
// goes to the destination before its next audio.
void TakeControl(MediaXconLink* link, MediaXconMessage message) {
  MediaXconControl& c = *message.Control;
  // A negative Speech means the item carries no flag. It is cleared after use because it belongs
  // to this link alone and must not travel on to the destination.
  if (c.Speech >= 0) link->Speech = c.Speech != 0;
  c.Speech = -1;
  MediaXconChannel* dst = link->Destination;
  const bool alone = link->ConnectMode != CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_STD_STREAM || dst->Standard.size() == 1;
  if (!alone || dst->Conference) c.Items.clear();  // a stream's own items mean nothing in a mix
  if (!c.HasEvent && c.Items.empty()) return;
  // The origin lets DeliverMessage recognise the way back to this member and leave the event out
  // there.
  c.From = link->Member ? link : nullptr;
  dst->ReadyOutput.push_back(std::move(message));
}

MediaXconMessage ControlMessage() {
  MediaXconMessage message;
  message.Control = std::make_unique<MediaXconControl>();
  return message;
}

void TakeControls(MediaXconLink* link) {
  // A front message with FrontUsed above 0 is half-read audio, so controls behind it wait their
  // turn.
  while (!link->Queue.empty() && link->FrontUsed == 0 && link->Queue.front().IsControl()) {
    MediaXconMessage message = std::move(link->Queue.front());
    link->Queue.pop_front();
    TakeControl(link, std::move(message));
  }
}

// The rest of the front message with audio (the link holds some).
MediaXconMessage LinkNextMessage(MediaXconLink* link) {
  TakeControls(link);
  MediaXconMessage message = std::move(link->Queue.front());
  link->Queue.pop_front();
  // If LinkRead already took 60 of 160 samples, the remaining 100 are returned; Queued lost the 60
  // at that time, so just the remainder comes off now.
  message.Samples.erase(message.Samples.begin(), message.Samples.begin() + link->FrontUsed);
  link->FrontUsed = 0;
  link->Queued -= message.Samples.size();
  return message;
}

// n samples across messages; the link holds at least n.
std::vector<int32_t> LinkRead(MediaXconLink* link, size_t n) {
  std::vector<int32_t> out;
  out.reserve(n);
  while (out.size() < n) {
    // Controls between two audio messages are acted on as the read passes them, which also puts
    // audio at the front before its Samples are used. With fewer than n samples queued the loop
    // would run into an empty queue.
    TakeControls(link);
    const std::vector<int32_t>& front = link->Queue.front().Samples;
    const size_t take = std::min(n - out.size(), front.size() - link->FrontUsed);
    out.insert(out.end(), front.begin() + link->FrontUsed, front.begin() + link->FrontUsed + take);
    link->FrontUsed += take;
    if (link->FrontUsed == front.size()) {
      link->Queue.pop_front();
      link->FrontUsed = 0;
    }
  }
  link->Queued -= n;
  return out;
}

// Waiting controls are dropped unacted along with the audio. History goes too, since it lines up
// with conference audio this link has yet to receive.
void LinkFlush(MediaXconLink* link) {
  link->Queue.clear();
  link->FrontUsed = 0;
  link->Queued = 0;
  link->History.clear();
}

// An event through a link: a BEGIN (or a CONTINUED of an event not seen begin) makes the link hold
// its END, an END releases it.
void NoteEvent(MediaXconLink* link, const MEDIA_S_PBX_EVENT& event) {
  if (event.Appearance == MEDIA_E_PBX_EVENT_APPEARANCE_END) {
    link->HasHeldEnd = false;
  } else if (event.Appearance == MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN || !link->HasHeldEnd) {
    link->HasHeldEnd = true;
    link->HeldEnd = event;
    link->HeldEnd.Appearance = MEDIA_E_PBX_EVENT_APPEARANCE_END;
  }
}

// A link that stops or goes ends at its destination the event begun through it.
void ReleaseHeldEnd(MediaXconLink* link) {
  // The END goes straight to the destination's ReadyOutput, because the link's own queue is about
  // to be flushed or freed. Clearing the flag keeps a second call from sending it twice.
  if (!link->HasHeldEnd) return;
  link->HasHeldEnd = false;
  MediaXconMessage end = ControlMessage();
  end.Control->HasEvent = true;
  end.Control->Event = link->HeldEnd;
  end.Control->From = link->Member ? link : nullptr;
  link->Destination->ReadyOutput.push_back(std::move(end));
}

// A member whose stream carries no speech is not heard in its conference.
bool Silenced(const MediaXconLink* link) { return link->Member && !link->Speech; }

// What a member put into the conference, kept for the way back (only while that link runs, so
// that history and conference output stay sample for sample in step).
void KeepForMixMinus(MediaXconLink* link, const std::vector<int32_t>& contribution) {
  if (link->Member && link->Paired && link->Paired->Started)
    link->Paired->History.insert(link->Paired->History.end(), contribution.begin(), contribution.end());
}

// Puts the link to work and, for a standard source, lines its stream time up with the
// destination's. Progress and immediate links begin with whatever arrives next, without alignment.
void LinkStart(MediaXconLink* link) {
  MediaXconChannel* src = link->Source;
  MediaXconChannel* dst = link->Destination;
  MediaPbxXcon* x = src->Xcon;
  link->Started = true;
  if (src->ConnectMode != CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_STD_STREAM) return;
  int64_t destinationMs = MsOfSamples(x, dst->Produced) + dst->AnnouncedStartMs;
  // Output parked by a waiting stage is already past the mix, so this link's audio can join only
  // after it.
  if (dst->HasOutput) destinationMs += MsOfSamples(x, dst->Output.Samples.size());
  const int64_t sourceMs = StreamTime(src);
  // Positive when the destination is ahead. A source started at 1000 ms with 8000 samples received
  // at 8000 Hz mono stands at 2000 ms; against a destination at 2050 ms h is 50, and Skip becomes
  // 400 samples.
  const int64_t h = destinationMs - sourceMs;
  TraceLink(link, MEDIA_E_PBX_TRACE_XCON_OP_ACTION_LINK_ACTIVATE,
            {int64_t(src->Received), sourceMs, int64_t(dst->Produced), destinationMs, h});
  // Divided to whole seconds, so 29999 ms is still near and 30000 ms is not. The limit keeps huge
  // amounts of silence out of the queue: a source too far ahead joins unaligned, while one behind
  // by any amount still gets its Skip.
  const bool tooFar = std::llabs(h) / 1000 >= kTimeErrorSeconds;
  if (tooFar && x->Host.Error) x->Host.Error(x->Host.Context, kMediaXconTimeErrorId);
  // For h of -25 the other case queues pieces of 10, 10 and 5 ms, that is 80, 80 and 40 samples at
  // 8000 Hz mono.
  if (h >= 1) {
    link->Skip = SamplesOfMs(x, h);  // the source is behind: its first h ms are late
    TraceLink(link, MEDIA_E_PBX_TRACE_XCON_OP_ACTION_LINK_DATA_FLUSH,
              {sourceMs, destinationMs, h, int64_t(link->Skip), 0});
  } else if (h < 0 && !tooFar) {
    // The source is ahead: silence in front, in pieces of at most 10 ms.
    for (int64_t left = -h; left > 0; left -= kSilencePieceMs)
      LinkPush(link, MediaXconMessage{std::vector<int32_t>(SamplesOfMs(x, std::min(left, kSilencePieceMs)), 0)});
    TraceLink(link, MEDIA_E_PBX_TRACE_XCON_OP_ACTION_LINK_DATA_ADD,
              {sourceMs, destinationMs, h, int64_t(link->Queued), 0});
  }
}

// Called wherever one of these conditions can become true, so they may come in any order; a link
// already started is left alone and not aligned twice.
void StartIfReady(MediaXconLink* link) {
  if (!link->Started && link->Source->SourceActive && link->Source->FormatValid && link->Destination->DestActive)
    LinkStart(link);
}

// Leaves the link in its channels' lists, so StartIfReady can start it again for the next stream.
// Audio queued but not yet mixed is lost.
void LinkStop(MediaXconLink* link) {
  if (link->Started) TraceLink(link, MEDIA_E_PBX_TRACE_XCON_OP_ACTION_LINK_DEACTIVATE);
  ReleaseHeldEnd(link);
  link->Started = false;
  LinkFlush(link);
}

MediaXconLink* FindLink(MediaXconChannel* source, MediaXconChannel* destination) {
  for (MediaXconLink* link : source->Outgoing)
    if (link->Destination == destination) return link;
  return nullptr;
}

// The links into a destination: standard, progress and immediate.
template <typename Fn>
void ForEachIncoming(MediaXconChannel* dst, Fn fn) {
  for (MediaXconLink* link : dst->Standard) fn(link);
  for (MediaXconLink* link : dst->Progress) fn(link);
  if (dst->Immediate) fn(dst->Immediate);
}

bool HasIncoming(const MediaXconChannel* dst) {
  return !dst->Standard.empty() || !dst->Progress.empty() || dst->Immediate;
}

template <typename C, typename T>
void Erase(C& container, T* item) {
  container.erase(std::remove(container.begin(), container.end(), item), container.end());
}

// Unhooks the link from both channels and frees it, so a caller walking one of their link lists
// needs a copy. The trace and the held END come first because they still use the link.
void LinkDestroy(MediaPbxXcon* x, MediaXconLink* link) {
  MediaXconChannel* src = link->Source;
  MediaXconChannel* dst = link->Destination;
  TraceLink(link, MEDIA_E_PBX_TRACE_XCON_OP_ACTION_LINK_DELETE);
  ReleaseHeldEnd(link);
  Erase(src->Outgoing, link);
  Erase(dst->Standard, link);
  Erase(dst->Progress, link);  // a head that goes lets the next one take over
  if (dst->Immediate == link) dst->Immediate = nullptr;
  if (link->Paired) link->Paired->Paired = nullptr;
  // With its last link gone the source may be connected in another mode; MediaXconConnect refuses
  // one that differs from a nonzero ConnectMode.
  if (src->Outgoing.empty()) src->ConnectMode = 0;
  if (!HasIncoming(dst)) dst->AnnouncedType = -1;
  // Reported after the unlinking, so that the conference already meets the emptiness test of
  // DELETE_CONFERENCE when the host hears of it.
  for (MediaXconChannel* end : {src, dst})
    if (end->Conference && end->Outgoing.empty() && !HasIncoming(end) && x->Host.Orphaned)
      x->Host.Orphaned(x->Host.Context, end->Id);
  x->Links.erase(std::remove_if(x->Links.begin(), x->Links.end(),
                                [link](const std::unique_ptr<MediaXconLink>& l) { return l.get() == link; }),
                 x->Links.end());
}

// A conference turns into a source once it is the destination of a CONNECT: its timeline starts at
// the stream time of that first source.
void ConferenceBecomesDestination(MediaXconChannel* conf, MediaXconChannel* firstSource) {
  // SourceActive doubles as the mark that this has been done, so later connects do not restart the
  // timeline.
  if (conf->SourceActive) return;
  conf->AnnouncedStartMs = firstSource->SourceActive ? StreamTime(firstSource) : 0;
  conf->StartMs = conf->AnnouncedStartMs;
  conf->Received = 0;
  conf->Produced = 0;
  conf->FormatValid = true;
  conf->SourceActive = true;
  conf->DestActive = true;
  for (MediaXconLink* link : conf->Outgoing) StartIfReady(link);
}

// Gives each started outgoing link its own copy; a link that has not started misses the message
// for good. Audio going back to a conference member has that member's share taken out through
// History.
void DeliverMessage(MediaXconChannel* src, const MediaXconMessage& message) {
  if (message.IsControl() && !message.Control) return;  // nothing at all
  for (MediaXconLink* link : src->Outgoing) {
    if (!link->Started) continue;
    if (message.IsControl()) {
      // A member's event is not sent back to it; an event leaves the conference with no origin.
      const MediaXconControl& c = *message.Control;
      if (c.HasEvent && c.From && link->Paired == c.From) continue;
      if (c.HasEvent) NoteEvent(link, c.Event);
      MediaXconMessage control;
      control.Control = std::make_unique<MediaXconControl>(c);
      control.Control->From = nullptr;
      LinkPush(link, std::move(control));
      continue;
    }
    MediaXconMessage copy;
    copy.Samples = message.Samples;  // audio carries nothing else
    // Members at 30000 and 10000 mix to 40000, and the first gets back 40000 - 30000 = 10000. The
    // subtraction precedes LinkPush, so samples dropped there through Skip still use up their
    // History.
    for (int32_t& sample : copy.Samples) {
      if (link->History.empty()) break;
      sample -= link->History.front();
      link->History.pop_front();
    }
    LinkPush(link, std::move(copy));
  }
}

void SendOutput(MediaXconChannel* dst, MediaXconMessage message) {
  MediaPbxXcon* x = dst->Xcon;
  if (dst->Conference) {
    dst->Received += message.Samples.size();
    DeliverMessage(dst, message);
    return;
  }
  if (message.IsControl()) {
    const MediaXconControl* c = message.Control.get();
    if (!c) return;
    if (c->HasEvent && x->Host.OutputEvent) x->Host.OutputEvent(x->Host.Context, dst, &c->Event);
    if (!c->Items.empty() && x->Host.OutputItems) x->Host.OutputItems(x->Host.Context, dst, &c->Items);
    return;
  }
  std::vector<int16_t> out(message.Samples.size());
  // Clamping waits until here because a conference sum must stay exact: cutting 40000 to 32767
  // earlier would make the subtraction in DeliverMessage wrong.
  for (size_t i = 0; i < out.size(); i++) out[i] = int16_t(std::clamp(message.Samples[i], -32768, 32767));
  if (x->Host.Output) x->Host.Output(x->Host.Context, dst, out.data(), uint32_t(out.size()));
}

// The output of the started standard links (one or more): the rest of the front message of the link
// holding least, plus as many samples from each other link; false while one of them holds nothing.
bool Mix(MediaXconChannel* dst, const std::vector<MediaXconLink*>& links) {
  MediaXconLink* base = links.front();
  for (MediaXconLink* link : links) {
    if (link->Queued == 0) return false;
    if (link->Queued < base->Queued) base = link;
  }
  // The base holds the least, so its front message cannot be longer than what another link has
  // queued, which is what LinkRead requires.
  dst->Output = LinkNextMessage(base);
  // Checked after the read, since reading may just have applied a speech flag. Zeroing comes
  // before KeepForMixMinus, so what is subtracted later is what was mixed.
  if (Silenced(base)) std::fill(dst->Output.Samples.begin(), dst->Output.Samples.end(), 0);
  KeepForMixMinus(base, dst->Output.Samples);
  const size_t n = dst->Output.Samples.size();
  for (MediaXconLink* link : links) {
    if (link == base) continue;
    std::vector<int32_t> part = LinkRead(link, n);
    if (Silenced(link)) std::fill(part.begin(), part.end(), 0);  // read all the same
    for (size_t i = 0; i < n; i++) dst->Output.Samples[i] += part[i];
    KeepForMixMinus(link, part);
  }
  return true;
}

// A progress or immediate link over the output; false stops the stage.
bool Overlay(MediaXconChannel* dst, MediaXconLink* link) {
  MediaPbxXcon* x = dst->Xcon;
  if (dst->HasOutput && dst->Output.IsControl()) return true;  // control items pass as they are
  TakeControls(link);
  // Without audio the stage waits and the output so far stays parked in the destination. For an
  // ending source the host is told once, and the wait lasts until the link goes or gets audio.
  if (!link->Started || link->Queued == 0) {
    if (link->Ending && !link->EndReported) {
      link->EndReported = true;
      if (x->Host.PostDisconnect) x->Host.PostDisconnect(x->Host.Context, link->Source, dst);
    }
    return false;
  }
  if (!dst->HasOutput) {
    dst->Output = LinkNextMessage(link);
    dst->HasOutput = true;
    return true;
  }
  // With 160 samples of output and 100 queued, the first 100 are replaced and the last 60 keep
  // what was there.
  const size_t n = size_t(std::min<uint64_t>(dst->Output.Samples.size(), link->Queued));
  const std::vector<int32_t> part = LinkRead(link, n);
  std::copy(part.begin(), part.end(), dst->Output.Samples.begin());
  return true;
}

}  // namespace

// Refuses everything but 16-bit samples at a positive rate, and then leaves the cross-connect
// untouched. Rate and Channels are divisors in MsOfSamples, so neither may be 0.
int MediaXconOpen(MediaPbxXcon* xcon, const MediaXconHost* host, const MEDIA_S_AUDIO_FORMAT* format) {
  if (!format || format->SampleFormat != MEDIA_E_SAMPLE_FORMAT_S16 || format->SampleRate <= 0) return 0;
  const uint32_t frame = MediaAudioFormatFrameBytes(format);
  if (frame < 2) return 0;
  xcon->Host = *host;
  xcon->Format = *format;
  xcon->Channels = frame / 2;
  return 1;
}

// Links hold plain pointers to the channel; it lives on the heap, so growth of Branches does not
// move it. Stored operations are not run here but by MediaXconBranchLinked.
MediaXconChannel* MediaXconBranchCreate(MediaPbxXcon* xcon, int64_t linkId) {
  auto channel = std::make_unique<MediaXconChannel>();
  channel->Xcon = xcon;
  channel->Id = linkId;
  xcon->Branches.push_back(std::move(channel));
  return xcon->Branches.back().get();
}

MediaXconChannel* MediaXconConf(MediaPbxXcon* xcon, int64_t conferenceId) {
  auto& slot = xcon->Conferences[conferenceId];
  if (!slot) {
    slot = std::make_unique<MediaXconChannel>();
    slot->Xcon = xcon;
    slot->Conference = true;
    slot->Id = conferenceId;
  }
  return slot.get();
}

int MediaXconConnect(MediaPbxXcon* xcon, MediaXconChannel* source, MediaXconChannel* destination, int32_t mode) {
  // The old link goes before the checks: if it was the source's last, ConnectMode falls back to 0
  // and the pair can be reconnected in a different mode.
  if (MediaXconLink* existing = FindLink(source, destination)) LinkDestroy(xcon, existing);
  destination->AnnouncedType = MEDIA_E_TYPE_AUDIO;
  if (mode < CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_STD_STREAM || mode > CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_IMMEDIATELY)
    return 0;
  // All links of a source share one mode, so a source in PROGRESS mode is refused a STD_STREAM
  // link while it has other links.
  if (source->ConnectMode != 0 && source->ConnectMode != mode) return 0;
  source->ConnectMode = mode;
  auto owned = std::make_unique<MediaXconLink>();
  MediaXconLink* link = owned.get();
  xcon->Links.push_back(std::move(owned));
  link->ConnectMode = mode;
  link->Source = source;
  link->Destination = destination;
  link->Member = destination->Conference;
  source->Outgoing.push_back(link);
  switch (mode) {
    case CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_STD_STREAM:
      destination->Standard.push_back(link);
      // A member and its conference linked both ways know each other's link, for taking the
      // member's own audio and events out of the way back.
      if (destination->Conference || source->Conference) {
        if (MediaXconLink* back = FindLink(destination, source)) {
          link->Paired = back;
          back->Paired = link;
        }
      }
      break;
    case CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_PROGRESS:
      destination->Progress.push_back(link);
      break;
    default:
      if (destination->Immediate) LinkDestroy(xcon, destination->Immediate);
      destination->Immediate = link;
      break;
  }
  TraceLink(link, MEDIA_E_PBX_TRACE_XCON_OP_ACTION_LINK_CREATE);
  // Must precede StartIfReady, which needs the conference's DestActive.
  if (destination->Conference) ConferenceBecomesDestination(destination, source);
  StartIfReady(link);
  return 1;
}

void MediaXconDisconnect(MediaPbxXcon* xcon, MediaXconChannel* source, MediaXconChannel* destination) {
  if (MediaXconLink* link = FindLink(source, destination)) LinkDestroy(xcon, link);
}

void MediaXconSourceActivate(MediaXconChannel* branch, int64_t startMs, bool formatValid) {
  // StartMs and a zeroed Received set the stream time LinkStart compares, so they come before the
  // links are started.
  branch->StartMs = startMs;
  branch->Received = 0;
  branch->FormatValid = formatValid;
  branch->SourceActive = true;
  for (MediaXconLink* link : branch->Outgoing) {
    link->Ending = false;  // a new stream
    StartIfReady(link);
  }
}

void MediaXconSourceDeactivate(MediaXconChannel* branch) {
  branch->SourceActive = false;
  for (MediaXconLink* link : branch->Outgoing) LinkStop(link);
}

void MediaXconDeliver(MediaXconChannel* branch, const int16_t* samples, uint32_t count) {
  // Counted before muting and even with no link started, so the stream time keeps up with the
  // source.
  branch->Received += count;
  MediaXconMessage message;
  message.Samples.assign(samples, samples + count);
  // Muted audio is sent as zeros, not withheld, since an empty link would stall the destination's
  // mix.
  if (branch->MuteTx) std::fill(message.Samples.begin(), message.Samples.end(), 0);
  DeliverMessage(branch, message);
}

void MediaXconSourceEnding(MediaXconChannel* branch) {
  // The queues stay and run dry; an empty ending link no longer stalls the mix, and an empty
  // overlay is reported through PostDisconnect.
  for (MediaXconLink* link : branch->Outgoing) link->Ending = true;
}

void MediaXconDeliverEvent(MediaXconChannel* branch, const MEDIA_S_PBX_EVENT* event) {
  MediaXconMessage message = ControlMessage();
  message.Control->HasEvent = true;
  message.Control->Event = *event;
  DeliverMessage(branch, message);
}

void MediaXconDeliverItems(MediaXconChannel* branch, MediaXconItems items) {
  MediaXconMessage message = ControlMessage();
  message.Control->Items = std::move(items);
  DeliverMessage(branch, message);
}

void MediaXconDeliverSpeech(MediaXconChannel* branch, bool speech) {
  MediaXconMessage message = ControlMessage();
  message.Control->Speech = speech ? 1 : 0;
  DeliverMessage(branch, message);
}

int64_t MediaXconAnnouncedStart(const MediaXconChannel* branch, int64_t nowMs) {
  int64_t start = nowMs;
  bool found = false;
  auto consider = [&](const MediaXconLink* link) {
    const MediaXconChannel* src = link ? link->Source : nullptr;
    if (!src || !src->SourceActive || src->ConnectMode != CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_STD_STREAM) return;
    // With sources at 1200 and 1500 ms the answer is 1200, and LinkStart then pads the second with
    // 300 ms of silence. Without an active source nowMs stands.
    start = found ? std::min(start, StreamTime(src)) : StreamTime(src);
    found = true;
  };
  for (const MediaXconLink* link : branch->Standard) consider(link);
  consider(branch->Progress.empty() ? nullptr : branch->Progress.front());
  consider(branch->Immediate);
  return start;
}

void MediaXconReset(MediaPbxXcon* xcon) {
  const MediaXconHost host = xcon->Host;
  xcon->Host.Orphaned = nullptr;  // the conferences go here and now
  while (!xcon->Links.empty()) LinkDestroy(xcon, xcon->Links.back().get());
  xcon->Host = host;
  xcon->Pending.clear();
  // Links point into these channels, so the conferences may go only once the links are destroyed.
  xcon->Conferences.clear();
  for (auto& branch : xcon->Branches) {
    branch->HasOutput = false;
    branch->Stage = 0;
    branch->Output = MediaXconMessage{};
    branch->ReadyOutput.clear();
  }
}

void MediaXconDestActivate(MediaXconChannel* branch, int64_t nowMs) {
  // The output's timeline starts at the earliest stream time of the standard sources feeding it.
  branch->AnnouncedStartMs = MediaXconAnnouncedStart(branch, nowMs);
  branch->Produced = 0;
  branch->HasOutput = false;
  branch->Stage = 0;
  branch->DestActive = true;
  // Comes last, because LinkStart measures against AnnouncedStartMs, Produced and HasOutput.
  ForEachIncoming(branch, StartIfReady);
}

void MediaXconDestDeactivate(MediaXconChannel* branch) {
  branch->DestActive = false;
  branch->HasOutput = false;
  branch->Stage = 0;
  ForEachIncoming(branch, LinkStop);
  // Has to follow LinkStop, which can still add held ENDs.
  branch->ReadyOutput.clear();  // its peer went: the events ended with its stream
}

// Narrows both limits, in bytes, where 0 means no limit. At 8000 Hz mono one 20 ms step is 320
// bytes, so a ProgressWindow of 100 ms gives a window of 1600; anything under 40 gives one step.
void MediaXconSourceLimits(const MediaXconChannel* source, uint32_t* packet, uint32_t* window) {
  const int32_t mode = source->ConnectMode;
  if (mode == CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_PROGRESS || mode == CDRI3_E_MEDIA_PBX_XCON_CONNECT_MODE_IMMEDIATELY) {
    constexpr uint32_t kStepMs = 20;
    const uint32_t step = uint32_t(SamplesOfMs(source->Xcon, kStepMs) * 2);
    const uint32_t limit = step * std::max<uint32_t>(1, source->ProgressWindow / kStepMs);
    *window = *window ? std::min(*window, limit) : limit;
    *packet = *packet ? std::min(*packet, step) : step;
  }
  if (*window && *packet > *window) *packet = *window;
}

void MediaXconDestinationLimits(const MediaXconChannel* dst, MediaXconPeerLimits peer, void* context,
                                uint32_t* packet, uint32_t* window) {
  uint32_t p = 0, w = 0;
  if (dst->Conference) {
    p = dst->ConfPacket;
    w = dst->ConfWindow;
  } else if (peer) {
    peer(context, dst, &p, &w);
  }
  if (p && (!*packet || p < *packet)) *packet = p;
  if (w && (!*window || w < *window)) *window = w;
}

bool MediaXconConfLimitsSet(MediaXconChannel* conf, uint32_t packet, uint32_t window) {
  const uint32_t step = uint32_t(SamplesOfMs(conf->Xcon, 20) * 2);
  const uint32_t bytes20 = packet ? std::min(packet, step) : step;
  // The smallest step seen so far is kept, so the packet size does not grow back: after 200 bytes,
  // a later 320 still gives 200.
  if (!conf->ConfSmallest20Ms || bytes20 < conf->ConfSmallest20Ms) conf->ConfSmallest20Ms = bytes20;
  packet = conf->ConfSmallest20Ms;
  if (window && packet > window) packet = window;
  const bool changed = packet != conf->ConfPacket || window != conf->ConfWindow;
  conf->ConfPacket = packet;
  conf->ConfWindow = window;
  return changed;
}

bool MediaXconConfLimitsUpdate(MediaPbxXcon* xcon, MediaXconPeerLimits peer, void* context) {
  bool any = false;
  // A chain of conferences settles in one pass per conference; a ring of them may not, so the
  // passes are bounded.
  for (size_t pass = 0; pass <= xcon->Conferences.size(); pass++) {
    bool changed = false;
    for (auto& [id, conf] : xcon->Conferences) {
      uint32_t packet = 0, window = 0;
      for (const MediaXconLink* link : conf->Outgoing)
        if (link->Destination != conf.get()) MediaXconDestinationLimits(link->Destination, peer, context, &packet, &window);
      MediaXconSourceLimits(conf.get(), &packet, &window);
      // The call stands first so that short-circuiting cannot skip it once changed is true.
      changed = MediaXconConfLimitsSet(conf.get(), packet, window) || changed;
    }
    any = any || changed;
    if (!changed) break;
  }
  return any;
}

// Tries to send one output, audio or control, and returns whether it did. Stage remembers how far
// a half-built output got (1 mixed, 2 progress laid over, 3 complete), so the next call resumes
// there after a false return.
bool MediaXconProduce(MediaXconChannel* dst) {
  if (!dst->DestActive) return false;
  if (dst->Stage == 0) {
    // Taking leading controls before the mix lets an event out even while another link has no
    // audio.
    for (MediaXconLink* link : dst->Standard)
      if (link->Started) TakeControls(link);
  }
  if (dst->Stage == 0 && !dst->ReadyOutput.empty()) {
    dst->Output = std::move(dst->ReadyOutput.front());
    dst->ReadyOutput.pop_front();
    dst->HasOutput = true;
    // Control output skips the overlay stages, so a dry progress link does not hold it up.
    dst->Stage = 3;
  }
  if (dst->Stage == 0) {
    // A link whose source has ended and whose audio is all mixed holds nothing back: the others'
    // rest is mixed without it (else their last audio would never leave nor be acknowledged).
    std::vector<MediaXconLink*> started;
    for (MediaXconLink* link : dst->Standard)
      if (link->Started && !(link->Ending && link->Queued == 0)) started.push_back(link);
    // With no link to mix the stage still advances, as progress or immediate audio can form the
    // output by itself.
    if (!started.empty()) {
      if (!Mix(dst, started)) return false;
      dst->HasOutput = true;
    }
    dst->Stage = 1;
  }
  if (dst->Stage == 1) {
    // Just the head of Progress is heard; the others wait until it goes.
    if (!dst->Progress.empty() && !Overlay(dst, dst->Progress.front())) return false;
    dst->Stage = 2;
  }
  if (dst->Stage == 2) {
    if (dst->Immediate && !Overlay(dst, dst->Immediate)) return false;
    dst->Stage = 3;
  }
  dst->Stage = 0;
  if (!dst->HasOutput) return false;
  dst->HasOutput = false;
  // Muting changes the content alone; the samples still count in Produced, so the timeline runs
  // on.
  if (dst->MuteRx) std::fill(dst->Output.Samples.begin(), dst->Output.Samples.end(), 0);
  dst->Produced += dst->Output.Samples.size();
  SendOutput(dst, std::move(dst->Output));
  dst->Output = MediaXconMessage{};
  return true;
}

void MediaXconRun(MediaPbxXcon* xcon) {
  // Conferences feed branches and each other, so passes repeat until one produces nothing. Host
  // callbacks run inside these loops; one that created or destroyed a branch would invalidate the
  // walk over Branches.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto& [id, conf] : xcon->Conferences)
      while (MediaXconProduce(conf.get())) progress = true;
    for (auto& branch : xcon->Branches)
      while (MediaXconProduce(branch.get())) progress = true;
  }
}

// ---- operations ----

namespace {

using Op = MediaXconOp;

bool SameAddresses(const Op& a, const Op& b) {
  return a.SourceId == b.SourceId && a.DestinationId == b.DestinationId && a.ConferenceId == b.ConferenceId;
}

bool IsMute(int32_t operation, bool rx) {
  return rx ? operation == CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_RX || operation == CDRI3_E_MEDIA_PBX_XCON_OP_UNMUTE_RX
            : operation == CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_TX || operation == CDRI3_E_MEDIA_PBX_XCON_OP_UNMUTE_TX;
}

// The channel an address names: a branch by link id, or the operation's conference for id 0.
MediaXconChannel* Resolve(MediaPbxXcon* x, int64_t linkId, int64_t conferenceId) {
  if (linkId != 0) return MediaXconFindBranch(x, linkId);
  return MediaXconConf(x, conferenceId);
}

bool UsesDestination(int32_t operation) {
  return operation == CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT || operation == CDRI3_E_MEDIA_PBX_XCON_OP_DISCONNECT;
}

MEDIA_S_PBX_XCON_ADDR OpAddress(int64_t linkId, int64_t conferenceId) {
  if (linkId != 0) return {MEDIA_E_PBX_XCON_ADDR_TYPE_BRANCH, uint32_t(linkId)};
  return {MEDIA_E_PBX_XCON_ADDR_TYPE_CONF, uint32_t(conferenceId)};
}

void TraceOp(MediaPbxXcon* x, Action action, const Op& op) {
  const MEDIA_S_PBX_XCON_ADDR none{MEDIA_E_PBX_XCON_ADDR_TYPE_EMPTY, 0};
  Trace(x, action, OpAddress(op.SourceId, op.ConferenceId),
        UsesDestination(op.Operation) ? OpAddress(op.DestinationId, op.ConferenceId) : none, op.ConnectMode,
        {op.Operation, op.ConnectMode});
}

// Runs an operation whose branches all exist; false when one is missing.
bool TryRun(MediaPbxXcon* x, const Op& op) {
  // Checked before anything is changed, so a false return leaves the operation fit for storing. An
  // id of 0 names the conference, which Resolve creates if needed.
  if ((op.SourceId && !MediaXconFindBranch(x, op.SourceId)) ||
      (UsesDestination(op.Operation) && op.DestinationId && !MediaXconFindBranch(x, op.DestinationId)))
    return false;
  TraceOp(x, MEDIA_E_PBX_TRACE_XCON_OP_ACTION_PROCESS, op);
  MediaXconChannel* src = Resolve(x, op.SourceId, op.ConferenceId);
  switch (op.Operation) {
    case CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT:
      // The result is ignored: a refused CONNECT counts as run and is not stored.
      MediaXconConnect(x, src, Resolve(x, op.DestinationId, op.ConferenceId), op.ConnectMode);
      break;
    case CDRI3_E_MEDIA_PBX_XCON_OP_DISCONNECT:
      MediaXconDisconnect(x, src, Resolve(x, op.DestinationId, op.ConferenceId));
      break;
    case CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_RX:
    case CDRI3_E_MEDIA_PBX_XCON_OP_UNMUTE_RX:
      src->MuteRx = op.Operation == CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_RX;
      break;
    case CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_TX:
    case CDRI3_E_MEDIA_PBX_XCON_OP_UNMUTE_TX:
      src->MuteTx = op.Operation == CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_TX;
      break;
    case CDRI3_E_MEDIA_PBX_XCON_OP_SET_PROGRESS_WINDOW:
      src->ProgressWindow = op.ProgressWindowMs;
      break;
    default:
      break;
  }
  return true;
}

void Store(MediaPbxXcon* x, const Op& op) {
  // A stored CONNECT from 5 to 7 is removed by a new CONNECT or DISCONNECT of the same addresses;
  // a MUTE_RX of 5 by a MUTE_RX or UNMUTE_RX of 5, while its MUTE_TX stays. Progress window
  // settings pile up, and the last one run wins.
  auto replaced = [&op](const Op& kept) {
    if (UsesDestination(op.Operation)) return UsesDestination(kept.Operation) && SameAddresses(kept, op);
    for (bool rx : {true, false})
      if (IsMute(op.Operation, rx)) return IsMute(kept.Operation, rx) && kept.SourceId == op.SourceId;
    return false;
  };
  auto dropped = [&](const Op& kept) {
    if (!replaced(kept)) return false;
    TraceOp(x, MEDIA_E_PBX_TRACE_XCON_OP_ACTION_STORED_FREE, kept);
    return true;
  };
  x->Pending.erase(std::remove_if(x->Pending.begin(), x->Pending.end(), dropped), x->Pending.end());
  switch (op.Operation) {
    case CDRI3_E_MEDIA_PBX_XCON_OP_CONNECT:
    case CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_RX:
    case CDRI3_E_MEDIA_PBX_XCON_OP_MUTE_TX:
    case CDRI3_E_MEDIA_PBX_XCON_OP_SET_PROGRESS_WINDOW:
      TraceOp(x, MEDIA_E_PBX_TRACE_XCON_OP_ACTION_STORE, op);
      x->Pending.push_back(op);
      break;
    default:
      break;  // DISCONNECT and the unmutes only cancel
  }
}

}  // namespace

void MediaXconBranchDestroy(MediaPbxXcon* xcon, MediaXconChannel* branch) {
  // A copy is needed, as LinkDestroy edits the branch's own lists.
  std::vector<MediaXconLink*> links = branch->Outgoing;
  ForEachIncoming(branch, [&links](MediaXconLink* link) { links.push_back(link); });
  for (MediaXconLink* link : links) LinkDestroy(xcon, link);
  xcon->Branches.erase(std::remove_if(xcon->Branches.begin(), xcon->Branches.end(),
                                      [branch](const std::unique_ptr<MediaXconChannel>& b) { return b.get() == branch; }),
                       xcon->Branches.end());
}

MediaXconChannel* MediaXconFindBranch(MediaPbxXcon* xcon, int64_t linkId) {
  for (auto& branch : xcon->Branches)
    if (branch->Id == linkId) return branch.get();
  return nullptr;
}

void MediaXconOperation(MediaPbxXcon* xcon, const MediaXconOp* op) {
  // Handled ahead of the rest so that the conference is looked up without being created, as
  // Resolve would do. One that still has links is left alone.
  if (op->Operation == CDRI3_E_MEDIA_PBX_XCON_OP_DELETE_CONFERENCE) {
    auto it = xcon->Conferences.find(op->ConferenceId);
    if (it == xcon->Conferences.end()) return;
    const MediaXconChannel* conf = it->second.get();
    if (!HasIncoming(conf) && conf->Outgoing.empty())
      xcon->Conferences.erase(it);
    return;
  }
  if (op->Operation < 0 || op->Operation > CDRI3_E_MEDIA_PBX_XCON_OP_SET_PROGRESS_WINDOW) return;
  if (!TryRun(xcon, *op)) Store(xcon, *op);
}

void MediaXconBranchLinked(MediaPbxXcon* xcon, MediaXconChannel* branch) {
  std::vector<Op> waiting;
  // Starting from an empty list lets operations that cannot run be appended again in their old
  // order. A CONNECT from 5 to 7 stored with both missing goes back when 5 is linked and runs when
  // 7 is. The branch must already be in Branches for TryRun to find it.
  waiting.swap(xcon->Pending);
  for (const Op& op : waiting) {
    const bool names = op.SourceId == branch->Id || (UsesDestination(op.Operation) && op.DestinationId == branch->Id);
    if (!names || !TryRun(xcon, op)) xcon->Pending.push_back(op);
  }
}
