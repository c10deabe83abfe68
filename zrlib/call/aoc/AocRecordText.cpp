// The one-line text form of a call record, as the record-logging thread receives it.
#include <cstdio>
#include <ctime>

#include "zrlib/call/aoc/AocRecord.h"

namespace {

// By service number; the last entry stands for every number outside the table.
constexpr const char* kServiceCodes[] = {
    "GLST", "D001", "D002", "D003", "D004", "D005", "D006", "ASUS", "ASST", "ASGR", "ASMG", "PARK",
    "UPRK", "PRKI", "STLI", "STLO", "STLG", "UCHP", "PRCL", "PRMS", "ALRM", "ALCN", "CTOR", "CTID",
    "UREN", "URDI", "RBST", "RBNU", "CBIN", "VMPO", "VMRA", "VMSU", "VMRU", "VMSB", "VMRB", "VMSN",
    "VMRN", "VMGR", "VMGP", "VMGD", "CFCD", "CFSC", "BSLI", "BSLO", "BULI", "BULO", "CTOC", "ACPF",
    "DCPF", "FWNA", "FWBU", "FWUN", "FCNA", "FCBU", "FCUN", "FCAL", "D008", "D009", "STIM", "SDAT",
    "SUPR", "PTON", "PRGR", "PRGP", "PRGD", "CFAC", "CFRO", "CLRE", "CLRD", "EALR", "EALC", "SWRS",
    "SWRG", "REUS", "VMEN", "VMEA", "VMPE", "VMPW", "VMDR", "VMAR", "VMGI", "VMPL", "VMPN", "VMPP",
    "VMDR", "VMAR", "VMGI", "VMDA", "VMCP", "ACLI", "ACLO", "AGLI", "AGLO", "INVA"};
// Valid indexes are 0 to 93, with "INVA" at 93. Side uses 93 as a literal, so a change in the
// table's length must be made there too.
static_assert(sizeof kServiceCodes / sizeof kServiceCodes[0] == 94);

// Appends pieces to the caller's buffer, never past its end; remembers the last piece's length.
class Line {
 public:
  // A size of 0 is allowed: nothing is written to the buffer then, not even the zero.
  Line(char* buffer, size_t size) : buf_(buffer), size_(size) {
    if (size_) buf_[0] = 0;
  }
  template <class... A>
  void Put(const char* format, A... args) {
    // When the buffer is used up this becomes snprintf(nullptr, 0, ...), which only measures the
    // text.
    const int n = snprintf(Tail(), Room(), format, args...);
    Advance(n);
  }
  // A text without its ":" and "-" (the line's own separators).
  void Copied(const char* text) {
    const size_t start = used_;
    // The test used_ + 1 < size_ keeps one byte free for the closing zero; a null text adds
    // nothing.
    for (const char* p = text ? text : ""; *p; ++p)
      if (*p != ':' && *p != '-' && used_ + 1 < size_) buf_[used_++] = *p;
    if (size_) buf_[used_ < size_ ? used_ : size_ - 1] = 0;
    last_ = int(used_ - start);
  }
  int Last() const { return last_; }

 private:
  char* Tail() { return used_ < size_ ? buf_ + used_ : nullptr; }
  size_t Room() const { return used_ < size_ ? size_ - used_ : 0; }
  void Advance(int n) {
    // snprintf reports the full length even when it cuts. With 10 bytes of room and a piece of 25,
    // last_ becomes 25 but used_ moves on by 9, onto the zero, so later pieces cannot run past the
    // end.
    last_ = n < 0 ? 0 : n;
    const size_t room = Room();
    used_ += room ? (size_t(last_) < room ? size_t(last_) : room - 1) : 0;
  }
  char* buf_;
  size_t size_;
  size_t used_ = 0;
  int last_ = 0;
};

// Passing null for %s is undefined, so null becomes an empty text.
const char* Text(const char* s) {
  return s ? s : "";
}

void Side(Line& line, const AOC_S_CALL_LEG& s) {
  switch (s.Type) {
    case AOC_E_CALL_LEG_TYPE_SERVICE:
      // Negative numbers and those from 93 up select the last entry, so the index stays inside the
      // table.
      line.Put("S-%s-", kServiceCodes[s.Port >= 0 && s.Port < 93 ? s.Port : 93]);
      line.Copied(s.Cpn.pInfo);
      return;
    case AOC_E_CALL_LEG_TYPE_DISA:
      line.Put("D-%i-%s", s.Port, Text(s.Cpn.pInfo));
      return;
    case AOC_E_CALL_LEG_TYPE_CONTACT_CENTER:
      line.Put("C-%i-%s", s.Port, Text(s.Cpn.pInfo));
      return;
    case AOC_E_CALL_LEG_TYPE_INCOMING:
    case AOC_E_CALL_LEG_TYPE_OUTGOING:
    case AOC_E_CALL_LEG_TYPE_MOBILITY:
      break;
    default:
      line.Put("U");
      return;
  }
  // Only three types reach this point, so the last alternative means mobility.
  line.Put(s.Type == AOC_E_CALL_LEG_TYPE_INCOMING   ? "I-"
           : s.Type == AOC_E_CALL_LEG_TYPE_OUTGOING ? "O-"
                                                    : "M-");
  // Port -1 is written as 0 and always with N, whatever Accounted says.
  if (s.Port == -1)
    line.Put("N0-");
  else
    line.Put(s.Accounted ? "A%i-" : "N%i-", s.Port);
  line.Copied(s.Clip.pInfo);
  line.Put("-");
  line.Copied(s.pUser);
  line.Put("-");
  // Without a user number the Clip text is written a second time, which keeps the number of fields
  // constant. An accounted incoming leg on port 3 with Clip 100, user Ann and Cpn 200 gives
  // "I-A3-100-Ann-100-200".
  line.Copied(s.pUserNum && s.pUserNum[0] ? s.pUserNum : s.Clip.pInfo);
  line.Put("-");
  line.Copied(s.Cpn.pInfo);
}

char CallLetter(int32_t isCall) {
  return isCall ? 'C' : 'I';
}

}  // namespace

int CcAocRecordText(const AOCT_S_RECORD* r, char* buffer, size_t size) {
  Line line(buffer, size);
  line.Put("%i-%i:", r->Reference, r->CallReference);
  const time_t end = r->EndOfCall;
  struct tm local;
  // localtime_r fills the caller's own struct, so threads do not share a result. tm_mon counts
  // from 0 and tm_year from 1900, hence the additions.
  if (localtime_r(&end, &local))
    line.Put("%i.%i.%i-%i.%.2i.%.2i:", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
             local.tm_min, local.tm_sec);
  else
    line.Put("1.1.1970-0.00.00:");
  Side(line, r->Calling);
  line.Put(":");
  Side(line, r->Called);
  line.Put(":");
  switch (r->CallStatus) {
    case AOC_E_CS_TYPE_FORWARDED:
      line.Put("F-%c%i:", CallLetter(r->PR1IsCall), r->ParentReference1);
      break;
    case AOC_E_CS_TYPE_TRANSFERED:
      // A transferred call names both parents, for example "T-C12-I7:" when the first is a call
      // and the second is not.
      line.Put("T-%c%i-%c%i:", CallLetter(r->PR1IsCall), r->ParentReference1, CallLetter(r->PR2IsCall),
               r->ParentReference2);
      break;
    case AOC_E_CS_TYPE_MESSAGE:
      line.Put("M:");
      break;
    default:
      line.Put("N:");
      break;
  }
  line.Put("%i-%i-%i-%c-%i-%i", int(r->AlertingTime), int(r->CallTime), int(r->Impulses),
           r->PrivateCall ? 'P' : 'N', int(r->OrderNum), r->CauseValue);
  return line.Last();
}
