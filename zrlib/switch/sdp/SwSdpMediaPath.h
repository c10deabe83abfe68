// The media path of an SDP medium: direct media between the two far ends of a call (each told the
// other's address), network transcoding, or full transcoding by the switch with a codec of its own,
// decided from the medium's link to the other leg's medium, its transcoding flags and the codecs the
// two sides have in common; and the commitment of that codec and the crypto keys.
//
// The caller links the media of the two legs (Linked, both ways) and counts their connections; the
// switch core's connection search and the MPT groups are not taken into account here.
#pragma once

#include "zrlib/switch/sdp/SwSdpMedium.h"

// Decides and commits; m->Result holds the outcome (0 to 6 successful, MEDIA_NO_SELECTION, ...).
void SwMediaDecide(SwSdpMedium* m);
