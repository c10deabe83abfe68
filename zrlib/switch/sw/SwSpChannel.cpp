// The SP channel class.
#include "zrlib/switch/sw/SwSpChannel.h"

#include "zrlib/switch/sw/SwMedia.h"

namespace {

void Init(SwChannel* ch) {
  ch->Own = {ch->Id, ch->Id};
  if (SwChannelMedia* m = SwMediumSetupBuiltIn(ch, SW_MEDIA_AUDIO, nullptr)) SwMediaActivateStreams(m);
}
void Allocate(SwChannel* ch, void*) {
  SwChannelAllocConf(ch, 0);
}
// The medium is built in: a new channel info changes nothing.
void Reallocate(SwChannel* ch, void*) {
  SwChannelReallocConf(ch, 0);
}
void Check(SwChannel* ch, void*) {
  SwChannelCheckConf(ch, 0);
}

SwChannelClass Make() {
  SwChannelClass c{};
  c.Init = Init;
  c.Free = SwChannelMediaFree;
  c.Allocate = Allocate;
  c.Reallocate = Reallocate;
  c.Check = Check;
  return c;
}
const SwChannelClass kClass = Make();

}  // namespace

const SwChannelClass* SwSpChannelClass() {
  return &kClass;
}
