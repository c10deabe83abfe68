/*
 * Turns the fixed words of SIP (methods, status codes, option tags, header parameters and so on)
 * into small integers and back. Each vocabulary is a constant list in which a word's index is its
 * value; at first use the lists are compiled once into tables that serve both directions. Text
 * goes through a hash probe to a value, and a value goes through an array to its entry, both
 * ignoring ASCII case where words are compared. The status helpers at the end read the status list
 * directly or go through the same look-up, so they share its numbering.
 */
#include "zrlib/sip/syntax/SipVocabulary.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

// One vocabulary word. Phrase is filled only for status codes, where it holds the reason text;
// look-ups go by Text alone.
struct Word {
  const char* Text;
  const char* Phrase = nullptr;
};

// Texts in enum order (the index is the value).
const Word kMethods[] = {{"ACK"},     {"BYE"},      {"CANCEL"},    {"INFO"},  {"INVITE"},
                         {"MESSAGE"}, {"NOTIFY"},   {"OPTIONS"},   {"PRACK"}, {"PUBLISH"},
                         {"REFER"},   {"REGISTER"}, {"SUBSCRIBE"}, {"UPDATE"}};
// The index, not the code, is the status value used elsewhere: "100" is 0, "180" is 1, "200" is 3.
// Inserting a line shifts every later value, so the status enum has to change in step. Each Text
// must be exactly three digits, since SipStatusCodeValue reads three characters.
const Word kStatus[] = {{"100", "Trying"},
                        {"180", "Ringing"},
                        {"183", "Session Progress"},
                        {"200", "OK"},
                        {"202", "Accepted"},
                        {"300", "Multiple Choices"},
                        {"301", "Moved Permanently"},
                        {"302", "Moved Temporarily"},
                        {"305", "Use Proxy"},
                        {"380", "Alternative Service"},
                        {"400", "Bad Request"},
                        {"401", "Unauthorized"},
                        {"402", "Payment Required"},
                        {"403", "Forbidden"},
                        {"404", "Not Found"},
                        {"405", "Method Not Allowed"},
                        {"406", "Not acceptable"},
                        {"407", "Proxy Authentication Required"},
                        {"408", "Request Timeout"},
                        {"410", "Gone"},
                        {"413", "Request Entity Too Long"},
                        {"414", "Request-URI Too Long"},
                        {"415", "Unsupported Media Type"},
                        {"416", "Unsupported URI Scheme"},
                        {"420", "Bad Extension"},
                        {"421", "Extension Required"},
                        {"423", "Interval Too Brief"},
                        {"480", "Temporarily unavailable"},
                        {"481", "Call Does Not Exist"},
                        {"482", "Loop Detect"},
                        {"483", "Too Many Hops"},
                        {"484", "Addresss Incomplete"},
                        {"485", "Ambiguous"},
                        {"486", "Busy Here"},
                        {"487", "Request Terminated"},
                        {"488", "Not Acceptable Here"},
                        {"489", "Bad Event"},
                        {"491", "Request Pending"},
                        {"500", "Server Internal Error"},
                        {"501", "Not Implemented"},
                        {"502", "Bad Gateway"},
                        {"503", "Service Unavailable"},
                        {"504", "Server Timeout"},
                        {"513", "Message Too Large"},
                        {"600", "Busy Everywhere"},
                        {"603", "Decline"},
                        {"604", "Does Not Exist Anywhere"},
                        {"606", "Not Acceptable"}};
const Word kOptionTags[] = {{"100rel"},
                            {"199"},
                            {"answermode"},
                            {"early-session"},
                            {"eventlist"},
                            {"explicitsub"},
                            {"from-change"},
                            {"geolocation-http"},
                            {"geolocation-sip"},
                            {"gin"},
                            {"gruu"},
                            {"histinfo"},
                            {"ice"},
                            {"join"},
                            {"multiple-refer"},
                            {"norefersub"},
                            {"nosub"},
                            {"outbound"},
                            {"path"},
                            {"policy"},
                            {"precondition"},
                            {"pref"},
                            {"privacy"},
                            {"recipient-list-invite"},
                            {"recipient-list-message"},
                            {"recipient-list-subscribe"},
                            {"record-aware"},
                            {"replaces"},
                            {"resource-priority"},
                            {"sdp-anat"},
                            {"sec-agree"},
                            {"siprec"},
                            {"tdialog"},
                            {"timer"},
                            {"trickle-ice"},
                            {"uui"}};
const Word kEvents[] = {{"call-completion"},
                        {"certificate"},
                        {"credential"},
                        {"conference"},
                        {"consent-pending-additions"},
                        {"dialog"},
                        {"http-monitor"},
                        {"kpml"},
                        {"load-control"},
                        {"message-summary"},
                        {"poc-settings"},
                        {"presence"},
                        {"reg"},
                        {"refer"},
                        {"session-spec-policy"},
                        {"spirits-INDPs"},
                        {"spirits-user-prof"},
                        {"ua-profile"},
                        {"vq-rtcpxr"},
                        {"winfo"},
                        {"xcap-diff"},
                        {"check-sync"},
                        {"reboot_now"},
                        {"qov-control"}};
// Matched as complete texts, so a value still carrying parameters after the subtype is not found.
const Word kContentTypes[] = {{"application/broadsoft"},
                              {"application/dialog-info+xml"},
                              {"application/dtmf"},
                              {"application/dtmf-relay"},
                              {"application/json"},
                              {"application/sdp"},
                              {"application/simple-message-summary"},
                              {"text/plain"}};
const Word kPriorities[] = {{"non-urgent"}, {"normal"}, {"urgent"}, {"emergency"}, {"psap-callback"}};
const Word kPrivacy[] = {{"user"}, {"header"}, {"session"}, {"none"}, {"critical"}, {"id"}, {"history"}};
const Word kReasonProtocols[] = {{"SIP"},           {"Q.850"},        {"Preemption"}, {"EMM"},
                                 {"ESM"},           {"S1AP-RNL"},     {"S1AP-TL"},    {"S1AP-NAS"},
                                 {"S1AP-MISC"},     {"S1AP-PROT"},    {"DIAMETER"},   {"IKEV2"},
                                 {"RELEASE_CAUSE"}, {"FAILURE_CAUSE"}};
const Word kSubscStates[] = {{"active"}, {"pending"}, {"terminated"}};
const Word kSubscReasons[] = {{"deactivated"}, {"probation"}, {"rejected"},
                              {"timeout"},     {"giveup"},    {"noresource"}};
const Word kSubscParams[] = {{"reason"}, {"expires"}, {"retry-after"}};
const Word kTransports[] = {{"UDP"}, {"TCP"}, {"TLS"}, {"SCTP"}, {"TLS-SCTP"}, {"WS"}, {"WSS"}};
const Word kSchemes[] = {{"sip"}, {"sips"}};
const Word kUriParams[] = {{"transport"}, {"user"},      {"method"},      {"ttl"},
                           {"maddr"},     {"lr"},        {"line"},        {"ftag"},
                           {"intercom"},  {"ws-src-ip"}, {"ws-src-port"}, {"ws-src-proto"}};
const Word kViaParams[] = {{"branch"}, {"rport"}, {"received"}, {"ttl"}, {"maddr"}};
const Word kTagParams[] = {{"tag"}, {"from-tag"}, {"to-tag"}, {"early-only"}};
const Word kContactParams[] = {{"q"}, {"expires"}, {"+sip.instance"}};
const Word kCallInfoParams[] = {{"Answer-After"}};

// A word list with its length, so that lists of different sizes can be walked by one loop.
struct Source {
  const Word* Words;
  uint32_t Count;
};
// The count comes from the array's own size, so adding a word needs no second edit here. It works
// only on a real array, not on a pointer.
#define SRC(a) \
  { a, uint32_t(sizeof a / sizeof a[0]) }
// Indexed by vocabulary kind, so the order here must be that of the SIP_VOCAB_ constants. Swapping
// two entries would still compile but answer look-ups from the wrong list.
const Source kSources[SIP_VOCAB_COUNT] = {
    SRC(kMethods),     SRC(kStatus),        SRC(kOptionTags),      SRC(kEvents),      SRC(kContentTypes),
    SRC(kPriorities),  SRC(kPrivacy),       SRC(kReasonProtocols), SRC(kSubscStates), SRC(kSubscReasons),
    SRC(kSubscParams), SRC(kTransports),    SRC(kSchemes),         SRC(kUriParams),   SRC(kViaParams),
    SRC(kTagParams),   SRC(kContactParams), SRC(kCallInfoParams)};
#undef SRC

// The compiled form of one vocabulary. Sorted owns the entries, ByValue points into it, and Slots
// carries its own copy of what a probe needs.
struct Table {
  std::vector<SipVocabEntry> Sorted;
  // Indexed by enum value. The pointers refer to elements of Sorted, which therefore must not grow
  // or be reordered once this is filled.
  std::vector<const SipVocabEntry*> ByValue;
  // Open addressing over Sorted (indexes, -1 empty), at most a quarter full: a look-up hashes the
  // text once and compares one entry, where a binary search compared a handful (half full, the
  // probes of a miss, such as an unknown parameter, showed in profiles).
  // Each slot holds the word's length, value and text itself (Text null: empty), so that a probe
  // reads one slot rather than following an index into Sorted.
  struct Slot {
    uint32_t Len;
    // Returned directly by a hit; -1 in an empty slot, though emptiness is tested on Text.
    int32_t Value;
    const char* Text;
  };
  std::vector<Slot> Slots;
  // Slot count minus one. The count is a power of two, so "& Mask" wraps a hash or a probe step
  // into range without a division.
  uint32_t Mask = 0;
};

// Built from the word lists above; Tables() makes them once (under the language's guard for a
// function-local static) and they are read-only afterwards.
std::vector<Table> BuildTables() {
  return [] {
    // Sized up front, so the reference t taken in the loop stays valid throughout.
    std::vector<Table> all(SIP_VOCAB_COUNT);
    for (int32_t k = 0; k < SIP_VOCAB_COUNT; ++k) {
      Table& t = all[size_t(k)];
      const Source& s = kSources[k];
      for (uint32_t i = 0; i < s.Count; ++i) {
        const Word& w = s.Words[i];
        // The list index is stored as the value here because the sort below destroys the list
        // order.
        t.Sorted.push_back({uint32_t(strlen(w.Text)), w.Text, int32_t(i),
                            w.Phrase ? uint32_t(strlen(w.Phrase)) : 0, w.Phrase});
      }
      std::sort(t.Sorted.begin(), t.Sorted.end(), [](const SipVocabEntry& a, const SipVocabEntry& b) {
        return SipVocabCompare(a.Text, a.Len, b.Text, b.Len) < 0;
      });
      // Done after the sort, since sorting moves entries and would leave earlier pointers at the
      // wrong words. The values run from 0 to Count - 1 without gaps, so no element stays null.
      t.ByValue.resize(s.Count);
      for (const SipVocabEntry& e : t.Sorted) t.ByValue[size_t(e.Value)] = &e;
      // Doubles from 4 until there are four slots per word: the 14 methods need 56 and get 64, the
      // 48 status codes need 192 and get 256, a single word gets 4. The empty slots this
      // guarantees are also what ends a probe for an unknown word.
      uint32_t size = 4;
      while (size < 4 * t.Sorted.size()) size *= 2;
      t.Slots.assign(size, Table::Slot{0, -1, nullptr});
      t.Mask = size - 1;
      for (size_t i = 0; i < t.Sorted.size(); ++i) {
        const SipVocabEntry& e = t.Sorted[i];
        // Must be the same hash and mask as in SipVocabLookup, or words would be stored where no
        // probe starts.
        uint32_t slot = SipVocabHash(e.Text, e.Len) & t.Mask;
        bool same = false;  // a word listed twice keeps its first entry
        // Linear probing: step on past other words until an empty slot or the same word turns up.
        // A repeated word is left out of Slots only; ByValue still has an entry for each of its
        // values.
        while (t.Slots[slot].Text && !same) {
          const Table::Slot& o = t.Slots[slot];
          same = SipVocabCompare(o.Text, o.Len, e.Text, e.Len) == 0;
          if (!same) slot = (slot + 1) & t.Mask;
        }
        if (!same) t.Slots[slot] = Table::Slot{e.Len, e.Value, e.Text};
      }
    }
    // Leaves by move or in place, which keeps the heap buffers of the Sorted vectors, so the
    // ByValue pointers stay good. Copying a Table would leave the copy pointing into the source.
    return all;
  }();
}

// Small enough to be inlined into the look-ups: the guard test and the table, nothing else.
inline const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = BuildTables();
  return tables;
}

}  // namespace

namespace {
// Made at compile time: a function-local table would test its guard on every compare.
constexpr std::array<uint8_t, 256> kLower = [] {
  std::array<uint8_t, 256> t{};
  // Folds only A to Z ('A' 65 becomes 97) and leaves bytes from 128 up alone, independent of the
  // locale. The counter is an int because a uint8_t could never reach 256 to end the loop.
  for (int c = 0; c < 256; ++c) t[size_t(c)] = uint8_t(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();
}  // namespace

// Orders two texts without regard to ASCII case; the lengths are given, so no terminator is
// needed. "REFER" sorts before "register" because 'f' - 'g' is -1 at the third letter. When one
// text is a prefix of the other the shorter comes first, as "sip" before "sips".
int SipVocabCompare(const char* a, uint32_t aLen, const char* b, uint32_t bLen) {
  uint32_t n = std::min(aLen, bLen);
  for (uint32_t i = 0; i < n; ++i) {
    // The cast matters where char is signed: a byte above 127 would otherwise be a negative index.
    int ca = kLower[uint8_t(a[i])], cb = kLower[uint8_t(b[i])];
    if (ca != cb) return ca - cb;
  }
  return aLen < bLen ? -1 : aLen > bLen ? 1 : 0;
}

// Gives the entry for a value, or null when the kind or value is out of range, which includes the
// -1 of a failed look-up. The entry lives in the static tables, so callers may keep the pointer
// but do not own it.
const SipVocabEntry* SipVocabName(int32_t kind, int32_t value) {
  if (kind < 0 || kind >= SIP_VOCAB_COUNT) return nullptr;
  const Table& t = Tables()[size_t(kind)];
  if (value < 0 || size_t(value) >= t.ByValue.size()) return nullptr;
  return t.ByValue[size_t(value)];
}

// Returns the enum value of a complete word, or -1 for an unknown kind or word. The probe follows
// the path the build took, so reaching an empty slot proves the word is not listed.
int32_t SipVocabLookup(int32_t kind, KerStrSlice text) {
  if (kind < 0 || kind >= SIP_VOCAB_COUNT) return -1;
  const Table& t = Tables()[size_t(kind)];
  uint32_t len = uint32_t(text.len);
  for (uint32_t slot = SipVocabHash(text.ptr, len) & t.Mask;; slot = (slot + 1) & t.Mask) {
    const Table::Slot& e = t.Slots[slot];
    if (!e.Text) return -1;
    // The length test has to come first: SipVocabEqual gets a single length, and without the test
    // "sip" would match the first three letters of "sips".
    if (e.Len == len && SipVocabEqual(text.ptr, e.Text, len)) return e.Value;
  }
}

// Valid values of a kind are 0 to this count minus 1. Reads the source list, so it does not cause
// the tables to be built; an unknown kind counts 0.
uint32_t SipVocabCount(int32_t kind) {
  return kind >= 0 && kind < SIP_VOCAB_COUNT ? kSources[kind].Count : 0;
}

// Yields the status index, not the number: "200" gives 3, an unlisted code gives -1.
int32_t SipStatusByCodeText(KerStrSlice digits) {
  return SipVocabLookup(SIP_VOCAB_STATUS, digits);
}

// Maps a numeric code to a status and never fails: a listed code gives its own status, an unlisted
// one the general status of its class, and anything outside 100 to 699 gives Bad Request.
int32_t SipStatusFromCode(int32_t code) {
  if (code >= 100 && code <= 999) {
    // Splits the code into digits: 486 gives 486 / 100 = 4, 48 % 10 = 8 and 486 % 10 = 6. The
    // range test above ensures exactly three digits, the form the list uses.
    char text[4] = {char('0' + code / 100), char('0' + code / 10 % 10), char('0' + code % 10), 0};
    int32_t s = SipStatusByCodeText(KerStrSliceOf(text, 3));
    if (s >= 0) return s;
  }
  // Codes from 700 to 999 were looked up above but end here. The test also keeps the index below
  // within 0 to 5: 181 gives 0 (Trying), 499 gives 3 (Bad Request), 699 gives 5 (Busy Everywhere).
  if (code < 100 || code >= 700) return SIP_E_MSG_STATUS_BAD_REQUEST;
  static const int32_t kByClass[] = {SIP_E_MSG_STATUS_TRYING,
                                     SIP_E_MSG_STATUS_OK,
                                     SIP_E_MSG_STATUS_MULTIPLE_CHOICES,
                                     SIP_E_MSG_STATUS_BAD_REQUEST,
                                     SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR,
                                     SIP_E_MSG_STATUS_BUSY_EVERYWHERE};
  return kByClass[code / 100 - 1];
}

// Takes a status index from 0 to 47 and uses it unchecked, as do the two functions below; callers
// must sort out a -1 beforehand.
const char* SipStatusCodeText(int32_t status) {
  return kStatus[status].Text;
}

const char* SipStatusReasonText(int32_t status) {
  return kStatus[status].Phrase;
}

// Reverses SipStatusFromCode for listed codes: "486" gives 4 * 100 + 8 * 10 + 6. An unlisted code
// does not survive the round trip, as 499 comes back as 400.
int32_t SipStatusCodeValue(int32_t status) {
  const char* t = kStatus[status].Text;
  return (t[0] - '0') * 100 + (t[1] - '0') * 10 + (t[2] - '0');
}

// Takes the method's index in kMethods, unchecked, and returns the upper-case spelling whatever
// case was received. The text is a literal, so it stays valid for the whole run.
const char* SipMethodText(int32_t method) {
  return kMethods[method].Text;
}
