// The prompt builder: what each grammar says for numbers, times, dates, counts and calling numbers,
// and the commands it appends.
#include "zrlib/switch/progress/SwPrompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks the prompt builder by comparing the names of the prompts it appends with expected
// strings. Number, Time and Date call the speaking functions directly, while Expand first packs a
// value into a request and goes through the parameter checks. Each of these helpers builds a Reply
// and a row, makes one call and reads the result back with Said(), with "failed" standing for a
// refusal. The last tests cover the prompt table and its text file. SwPromptTimeTest changes
// process-wide state, the time zone and the kernel clock offset, and puts it back after each test.
constexpr uint16_t EN = KER_LANG_ID_EN, CS = KER_LANG_ID_CS;

// A reply under construction with one open container and what the builder appended to it.
struct Reply {
  // Owned: a request passed to the constructor is released by the destructor, so the caller must
  // not release it too. b.Request is a second pointer to the same message.
  KerMess* request = nullptr;
  SwPromptBuilder b{};
  explicit Reply(uint16_t lang, KerMess* req = nullptr) : request(req) {
    b.Request = req;
    b.Reply = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_CONF, 64);
    // The container starts empty and is the last field of the reply, so commands can be appended
    // to it. The reply is passed by address because adding a field may move the message.
    b.Env = KerMessAddIe(&b.Reply, nullptr, SW_IE_PROGRESS_ENV, 0);
    b.Language = lang;
    // The next action id to hand out, so the first command appended gets 1.
    b.Sequence = 1;
  }
  ~Reply() {
    KerMessRelease(b.Reply);
    if (request) KerMessRelease(request);
  }
  // The pointers lead into the reply itself. Fetch them again after appending, since the reply may
  // have moved as it grew.
  std::vector<SW_S_PROGRESS_CMD*> Commands() {
    std::vector<SW_S_PROGRESS_CMD*> out;
    for (void* c = KerIeFindChild(b.Env, SW_IE_PROGRESS_CMD); c;
         c = KerIeFindNextChild(b.Env, c, SW_IE_PROGRESS_CMD))
      out.push_back(static_cast<SW_S_PROGRESS_CMD*>(c));
    return out;
  }
  // The prompts said, by name, blank-separated.
  std::string Said() {
    std::string out;
    for (SW_S_PROGRESS_CMD* c : Commands()) {
      std::string name = c->FileName;
      // Cuts the language folder and then the four characters of the extension: "cz/nm_00_1.pcm"
      // becomes "nm_00_1.pcm" and then "nm_00_1".
      size_t slash = name.find('/');
      if (slash != std::string::npos) name = name.substr(slash + 1);
      if (name.size() > 4) name.resize(name.size() - 4);
      out += (out.empty() ? "" : " ") + name;
    }
    return out;
  }
};

// The fixed values are progress id 7, one repeat, duration 0xffffffff and sequence id -1. The
// tests that use this row vary the parameter kind and format, which decide what is said.
SwPromptRow Row(int32_t par, int32_t fmt) {
  return {7, SW_E_PROGRESS_ACTION_PLAY_PARAM, 1, 0xffffffffu, -1, par, fmt};
}

// The parameter kind only fills the row, since the number is passed directly and no parameter is
// read. On a refusal the result is plain "failed", without showing what may have been appended
// before it.
std::string Number(uint16_t lang, uint32_t n, int32_t fmt = SW_E_PROGRESS_PAR_FMT_NUMBER_NM) {
  Reply r(lang);
  SwPromptRow row = Row(SW_E_PROGRESS_PAR_VM_NEW_RECORDS, fmt);
  if (!SwPromptSayNumber(&r.b, &row, n)) return "failed";
  return r.Said();
}

KER_S_TIME Clock(int hour, int minute) {
  KER_S_TIME t{};
  t.Hour = uint16_t(hour);
  t.Minute = uint16_t(minute);
  return t;
}

std::string Time(uint16_t lang, int hour, int minute, int32_t fmt) {
  Reply r(lang);
  SwPromptRow row = Row(SW_E_PROGRESS_PAR_ACTUAL_TIME, fmt);
  KER_S_TIME t = Clock(hour, minute);
  if (!SwPromptSayTime(&r.b, &row, &t)) return "failed";
  return r.Said();
}

std::string Date(uint16_t lang, int year, int month, int day, int dow, int32_t fmt) {
  Reply r(lang);
  SwPromptRow row = Row(SW_E_PROGRESS_PAR_CREATE_TIME, fmt);
  KER_S_TIME t{};
  t.Year = uint16_t(year);
  t.Month = uint16_t(month);
  t.Day = uint16_t(day);
  t.DayOfWeek = uint16_t(dow);
  // A language other than English goes to the Czech function, so the KER_LANG_ID_DEF case below
  // checks that this function itself refuses a foreign language.
  int ok = lang == EN ? SwPromptEnDate(&r.b, &row, &t) : SwPromptCsDate(&r.b, &row, &t);
  return ok ? r.Said() : "failed";
}

// A parse request holding one parameter of the given bytes; the builder's current parameter.
KerMess* RequestWith(int32_t id, const void* value, uint32_t len, void** param) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_REQ, 64);
  // The field holds a 4-byte parameter id followed by the value, so an 8-byte time stamp makes a
  // field of 12 bytes. Lengths passed to Expand count the value alone.
  std::vector<uint8_t> data(4 + len);
  memcpy(data.data(), &id, 4);
  if (len) memcpy(data.data() + 4, value, len);
  *param = KerMessAddIe(&m, data.data(), SW_IE_PROGRESS_PAR_DATA, uint32_t(data.size()));
  return m;
}

std::string Expand(uint16_t lang, int32_t par, int32_t fmt, const void* value, uint32_t len) {
  void* param = nullptr;
  KerMess* req = RequestWith(par, value, len, &param);
  // r takes over req, and param points into it. Both stay valid until the return because nothing
  // more is added to the request.
  Reply r(lang, req);
  r.b.Param = param;
  SwPromptRow row = Row(par, fmt);
  // What was said is added after "failed: ", so an expected value of exactly "failed: " also
  // proves that no prompt was appended before the refusal.
  if (!SwPromptExpandParam(&r.b, &row)) return "failed: " + r.Said();
  return r.Said();
}

// A call address whose Info text (from byte 20) is the given digits.
std::vector<uint8_t> CallAddress(const char* info) {
  std::string text(20, '\0');
  text += info;
  return std::vector<uint8_t>(text.begin(), text.end() + 1);
}

struct NumberCase {
  const char* name;
  uint16_t lang;
  uint32_t value;
  int32_t fmt;
  const char* said;
};

TEST(SwPromptTest, NumbersFollowEachGrammar) {
  const int32_t NM = SW_E_PROGRESS_PAR_FMT_NUMBER_NM, NF = SW_E_PROGRESS_PAR_FMT_NUMBER_NF,
                AF = SW_E_PROGRESS_PAR_FMT_NUMBER_AF, NN = SW_E_PROGRESS_PAR_FMT_NUMBER_NN;
  // English speaks groups of three digits: 4294967295 is 4, 294, 967 and 295, each but the last
  // followed by its magnitude. A magnitude takes form _2 after a spoken count and _1 when the
  // count is one and left out, as in 1000. In Czech the format picks the form of a lone unit, so 2
  // is nm_02_2 in the feminine, but 22 ends in nm_02_1 even there. Czech magnitudes vary with the
  // count: 300 uses nm_100_3 and 600 uses nm_100_4.
  const NumberCase cases[] = {
      {"en zero", EN, 0, NM, "nm_00_1"},
      {"en hundred", EN, 100, NM, "nm_100_1"},
      {"en two hundred", EN, 200, NM, "nm_02_1 nm_100_2"},
      {"en thousand has no unit before it", EN, 1000, NM, "nm_1000_1"},
      {"en 2001", EN, 2001, NM, "nm_02_1 nm_1000_2 nm_01_1"},
      {"en 115", EN, 115, NM, "nm_100_1 nm_15_1"},
      {"en 4294967295", EN, 4294967295u, NM,
       "nm_04_1 nm_1000000000_2 nm_02_1 nm_100_2 nm_90_1 nm_04_1 nm_1000000_2 nm_09_1 nm_100_2 nm_60_1 "
       "nm_07_1 "
       "nm_1000_2 nm_02_1 nm_100_2 nm_90_1 nm_05_1"},
      {"en format is not used", EN, 2, 99, "nm_02_1"},
      {"cs 2 feminine", CS, 2, NF, "nm_02_2"},
      {"cs 2 neuter", CS, 2, NN, "nm_02_2"},
      {"cs 2 masculine", CS, 2, NM, "nm_02_1"},
      {"cs 22 feminine", CS, 22, NF, "nm_20_1 nm_02_1"},
      {"cs 1 feminine accusative", CS, 1, AF, "nm_01_4"},
      {"cs 1 feminine nominative", CS, 1, NF, "nm_01_2"},
      {"cs 21", CS, 21, NM, "nm_20_1 nm_01_2"},
      {"cs 2000", CS, 2000, NM, "nm_02_1 nm_1000_2"},
      {"cs 5000", CS, 5000, NM, "nm_05_1 nm_1000_1"},
      {"cs 300", CS, 300, NM, "nm_03_1 nm_100_3"},
      {"cs 600", CS, 600, NM, "nm_06_1 nm_100_4"},
      {"cs 0", CS, 0, NM, "nm_00_1"},
      {"cs 2000000000 milliards are feminine", CS, 2000000000u, NM, "nm_02_1 nm_1000000000_2"},
      {"cs a unit format is no number format", CS, 3, SW_E_PROGRESS_PAR_FMT_UNITS_N, "failed"},
      {"de is not spoken", KER_LANG_ID_DEF, 3, NM, "failed"},
  };
  for (const NumberCase& c : cases) EXPECT_EQ(c.said, Number(c.lang, c.value, c.fmt)) << c.name;
}

TEST(SwPromptTest, TimesSayHourThenMinute) {
  const int32_t N = SW_E_PROGRESS_PAR_FMT_TIME_N, A = SW_E_PROGRESS_PAR_FMT_TIME_A;
  EXPECT_EQ("nm_00_1 nm_05_1 tm_am_1", Time(EN, 0, 5, N));
  // Noon is spoken "zero" as midnight is: the hour counts modulo 12.
  EXPECT_EQ("nm_00_1 nm_00_1 tm_pm_1", Time(EN, 12, 0, N));
  // 21 modulo 12 is 9, and the afternoon shows only in tm_pm_1. The A format changes nothing in
  // English.
  EXPECT_EQ("nm_09_1 nm_05_1 tm_pm_1", Time(EN, 21, 5, A));
  // In Czech the hour stays on the 24-hour clock, so 21 is said as 20 and 1. The format selects
  // the forms: one minute is nm_01_4 tm_minute_2 here and nm_01_2 tm_minute_1 in the N format
  // below.
  EXPECT_EQ("nm_20_1 nm_01_2 tm_hour_4 nm_01_4 tm_minute_2", Time(CS, 21, 1, A));
  EXPECT_EQ("nm_02_2 tm_hour_3 nm_01_2 tm_minute_1", Time(CS, 2, 1, N));
  EXPECT_EQ("failed", Time(KER_LANG_ID_DEF, 2, 1, N));
}

TEST(SwPromptTest, DatesSayDayMonthAndYear) {
  const int32_t DM = SW_E_PROGRESS_PAR_FMT_DAY_MONTH, DMY = SW_E_PROGRESS_PAR_FMT_DAY_MONTH_YEAR,
                WDM = SW_E_PROGRESS_PAR_FMT_DAYOFWEEK_DAY_MONTH,
                WDMY = SW_E_PROGRESS_PAR_FMT_DAYOFWEEK_DAY_MONTH_YEAR;
  // Only the last part of a day takes the ordinal form in English: 21 is nm_20_1 nm_01_2. Czech
  // puts both parts in it, nm_20_2 nm_01_5. The round days 20 and 30 are a single prompt in both
  // lists of forms, nm_20_2 and nm_30_2.
  EXPECT_EQ("nm_20_1 nm_01_2 dt_march_2", Date(EN, 2026, 3, 21, 6, DM));
  EXPECT_EQ("nm_20_2 nm_01_5 dt_march_2", Date(CS, 2026, 3, 21, 6, DM));
  EXPECT_EQ("nm_30_1 nm_01_2 dt_december_2", Date(EN, 2026, 12, 31, 4, DM));
  EXPECT_EQ("nm_30_2 dt_june_2", Date(EN, 2026, 6, 30, 2, DM));
  EXPECT_EQ("nm_20_2 dt_june_2", Date(EN, 2026, 6, 20, 6, DM));
  // The weekday is taken from the DayOfWeek field, where 0 is Sunday, and is not worked out from
  // the date.
  EXPECT_EQ("dt_sunday_1 nm_01_2 dt_may_2", Date(EN, 2026, 5, 1, 0, WDM));
  EXPECT_EQ("dt_friday_1 nm_02_3 dt_january_2", Date(CS, 2026, 1, 2, 5, WDM));
  // The weekday format with a year speaks no weekday.
  EXPECT_EQ("nm_09_2 dt_july_2 nm_02_1 nm_1000_2 nm_20_1 nm_06_1", Date(EN, 2026, 7, 9, 4, WDMY));
  EXPECT_EQ("nm_09_2 dt_july_2 nm_02_1 nm_1000_2 nm_20_1 nm_06_1", Date(CS, 2026, 7, 9, 4, DMY));
  // Out-of-range fields stay inside the tables.
  EXPECT_EQ("dt_december_2", Date(EN, 2026, 0, 0, 9, DM));
  EXPECT_EQ("failed", Date(KER_LANG_ID_DEF, 2026, 1, 1, 1, DM));
}

TEST(SwPromptTest, CommandsNamePromptFilesOfTheLanguage) {
  Reply r(CS);
  SwPromptRow row{42, SW_E_PROGRESS_ACTION_PLAY_PARAM, 3, 500, 9, 0, 0};
  SW_S_PROGRESS_CMD* c = SwPromptAddFile(&r.b, &row, 202);
  ASSERT_NE(nullptr, c);
  // The fixed size leaves out the file name and its terminating zero. The name here has 14
  // characters, so the length is the fixed size plus 15, without padding.
  EXPECT_EQ(uint32_t(SW_PROGRESS_CMD_FIXED + 1 + strlen("cz/nm_00_1.pcm")), uint32_t(KerIeHeader(c)->Len));
  EXPECT_STREQ("cz/nm_00_1.pcm", c->FileName);
  EXPECT_EQ(42, c->Key.ProgressId);
  EXPECT_EQ(CS, c->Key.LanguageId);
  EXPECT_EQ(1, c->ActionId);
  // The row asks to play a parameter, but the appended command is an ordinary sound.
  EXPECT_EQ(SW_E_PROGRESS_ACTION_PLAY_SOUND, c->Action);
  EXPECT_EQ(3u, c->Repeat);
  EXPECT_EQ(500u, c->Duration);
  EXPECT_EQ(9, c->SequenceId);
  EXPECT_EQ(SW_E_PROGRESS_SOURCE_FILE, c->PlaySource);
  EXPECT_EQ(SW_PROGRESS_STORAGE_LOCALES, c->StorageId);
  // A command that plays a named file carries -1 in the fields for a file id, the auxiliary value
  // and the tone.
  EXPECT_EQ(-1, c->FileId);
  EXPECT_EQ(-1, c->Aux);
  EXPECT_EQ(-1, c->Tone.ProgressId);
  // 318 is one past the last prompt and 59 is a gap in the table. Neither appends anything, so the
  // count below stays at 1.
  EXPECT_EQ(nullptr, SwPromptAddFile(&r.b, &row, 318));
  EXPECT_EQ(nullptr, SwPromptAddFile(&r.b, &row, 59));
  EXPECT_EQ(1u, r.Commands().size());
  // An unknown language still names a folder.
  Reply u(1234);
  ASSERT_NE(nullptr, SwPromptAddFile(&u.b, &row, 0));
  EXPECT_STREQ("unkn/moh.pcm", u.Commands()[0]->FileName);
}

TEST(SwPromptTest, SpokenPromptsTakeTheFollowingActionIds) {
  Reply r(EN);
  SwPromptRow row = Row(SW_E_PROGRESS_PAR_VM_NEW_RECORDS, SW_E_PROGRESS_PAR_FMT_NUMBER_NM);
  // Starts away from 1 to show that ids continue from the builder's counter: 2001 takes three
  // prompts, which get 5, 6 and 7 and leave 8 as the next.
  r.b.Sequence = 5;
  ASSERT_EQ(1, SwPromptSayNumber(&r.b, &row, 2001));
  std::vector<int32_t> ids;
  for (SW_S_PROGRESS_CMD* c : r.Commands()) ids.push_back(c->ActionId);
  EXPECT_EQ((std::vector<int32_t>{5, 6, 7}), ids);
  EXPECT_EQ(8u, r.b.Sequence);
  // The container's length covers exactly its commands.
  uint32_t sum = 0;
  // Each command's own length is unpadded, while the container's length includes the padding
  // between commands, so the lengths must be padded before they are added.
  for (SW_S_PROGRESS_CMD* c : r.Commands()) sum += KerIePadded(uint32_t(KerIeHeader(c)->Len));
  EXPECT_EQ(sum, uint32_t(KerIeHeader(r.b.Env)->Len));
}

TEST(SwPromptTest, ParametersAreCheckedBeforeTheyAreSpoken) {
  const int32_t PHONE = SW_E_PROGRESS_PAR_FMT_PHONE_NUMBER;
  std::vector<uint8_t> clip = CallAddress("+420 123");
  // The plus sign and the blank are passed over and each digit is said alone. Czech uses the forms
  // nm_01_2 and nm_02_2 for the digits 1 and 2.
  EXPECT_EQ("nm_04_1 nm_02_1 nm_00_1 nm_01_1 nm_02_1 nm_03_1",
            Expand(EN, SW_E_PROGRESS_PAR_CLIP, PHONE, clip.data(), uint32_t(clip.size())));
  EXPECT_EQ("nm_04_1 nm_02_2 nm_00_1 nm_01_2 nm_02_2 nm_03_1",
            Expand(CS, SW_E_PROGRESS_PAR_CLIP, PHONE, clip.data(), uint32_t(clip.size())));
  EXPECT_EQ("failed: ", Expand(EN, SW_E_PROGRESS_PAR_CLIP, SW_E_PROGRESS_PAR_FMT_NUMBER_NM, clip.data(),
                               uint32_t(clip.size())));
  // The Info text starts at byte 20, so a value of 12 bytes ends before it and is refused.
  EXPECT_EQ("failed: ", Expand(EN, SW_E_PROGRESS_PAR_CLIP, PHONE, clip.data(), 12));
  EXPECT_EQ("failed: ",
            Expand(KER_LANG_ID_DEF, SW_E_PROGRESS_PAR_CLIP, PHONE, clip.data(), uint32_t(clip.size())));
  // Info without its terminating zero ends with the field.
  EXPECT_EQ("nm_01_1 nm_02_1", Expand(EN, SW_E_PROGRESS_PAR_CLIP, PHONE, CallAddress("12").data(), 22));

  int32_t three = 3, one = 1, five = 5;
  EXPECT_EQ("nm_03_1",
            Expand(EN, SW_E_PROGRESS_PAR_VM_NEW_RECORDS, SW_E_PROGRESS_PAR_FMT_NUMBER_NM, &three, 4));
  // The units formats say a noun whose form follows the count, without the number: 1 gives _1, 3
  // gives _2 in English and 5 gives _3 in Czech. A queue order uses the same prompts.
  EXPECT_EQ("vm_new_records_1",
            Expand(EN, SW_E_PROGRESS_PAR_VM_NEW_RECORDS, SW_E_PROGRESS_PAR_FMT_UNITS_N, &one, 4));
  EXPECT_EQ("vm_new_records_2",
            Expand(EN, SW_E_PROGRESS_PAR_QUEUE_ORDER, SW_E_PROGRESS_PAR_FMT_UNITS_A, &three, 4));
  EXPECT_EQ("vm_new_records_3",
            Expand(CS, SW_E_PROGRESS_PAR_VM_NEW_RECORDS, SW_E_PROGRESS_PAR_FMT_UNITS_N, &five, 4));
  // A count needs all of its 4 bytes, so 3 are refused.
  EXPECT_EQ("failed: ",
            Expand(EN, SW_E_PROGRESS_PAR_VM_NEW_RECORDS, SW_E_PROGRESS_PAR_FMT_NUMBER_NM, &three, 3));
  EXPECT_EQ("failed: ", Expand(EN, SW_E_PROGRESS_PAR_QUEUE_ORDER, SW_E_PROGRESS_PAR_FMT_TIME_N, &three, 4));
  EXPECT_EQ("failed: ", Expand(EN, 6, SW_E_PROGRESS_PAR_FMT_NUMBER_NM, &three, 4));

  // A time needs all of its 8 bytes; nothing is spoken for a shorter one.
  uint64_t stamp = 116444736000000000ULL + uint64_t(21 * 3600 + 5 * 60) * 10000000ULL;
  EXPECT_EQ("failed: ", Expand(EN, SW_E_PROGRESS_PAR_CREATE_TIME, SW_E_PROGRESS_PAR_FMT_TIME_N, &stamp, 4));
  EXPECT_EQ("failed: ",
            Expand(EN, SW_E_PROGRESS_PAR_CREATE_TIME, SW_E_PROGRESS_PAR_FMT_NUMBER_NM, &stamp, 8));
  // This value has its full 8 bytes, yet is no time that can be spoken, so length alone is not
  // enough.
  uint64_t huge = ~0ULL;
  EXPECT_EQ("failed: ", Expand(EN, SW_E_PROGRESS_PAR_CREATE_TIME, SW_E_PROGRESS_PAR_FMT_TIME_N, &huge, 8));
}

class SwPromptTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    savedTz_ = tz ? tz : "";
    // Tells an unset TZ from an empty one, so that TearDown can unset it again instead of leaving
    // an empty value.
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // A changed TZ takes effect for the C library's local time only once tzset has read it.
    tzset();
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    // The adjustment is relative, so adding the negated current offset brings it back to zero.
    KerClockAdjustOffset(-KerClockOffset());
  }
  // Moves the kernel clock (its offset only) to hh:mm:30 of today, UTC.
  static void SetClock(int hour, int minute) {
    KER_T_TIME_STAMP now;
    KerClockNow(&now);
    // The integer division drops the time of day and leaves midnight UTC. For 21:05 the target is
    // 75930 seconds later; the extra 30 seconds keep the minute from turning over while the test
    // runs.
    uint64_t day = now / KER_TIME_UNITS_PER_DAY * KER_TIME_UNITS_PER_DAY;
    uint64_t target = day + (uint64_t(hour) * 3600 + uint64_t(minute) * 60 + 30) * 10000000ULL;
    // The difference is signed because the target may lie before the present time. It is measured
    // from the current kernel time, so a second call in one test moves on from the first.
    KerClockAdjustOffset(int64_t(target) - int64_t(now));
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(SwPromptTimeTest, ActualTimeWithoutParameterIsTheKernelClock) {
  SetClock(21, 5);
  Reply r(EN);
  SwPromptRow row = Row(SW_E_PROGRESS_PAR_ACTUAL_TIME, SW_E_PROGRESS_PAR_FMT_TIME_N);
  ASSERT_EQ(1, SwPromptExpandParam(&r.b, &row));
  EXPECT_EQ("nm_09_1 nm_05_1 tm_pm_1", r.Said());

  SetClock(21, 1);
  Reply c(CS);
  row.ParFmt = SW_E_PROGRESS_PAR_FMT_TIME_A;
  ASSERT_EQ(1, SwPromptExpandParam(&c.b, &row));
  EXPECT_EQ("nm_20_1 nm_01_2 tm_hour_4 nm_01_4 tm_minute_2", c.Said());
  // Another kind without its parameter has nothing to say.
  row.Par = SW_E_PROGRESS_PAR_CREATE_TIME;
  // b.Param is null here as well; only the actual time can fall back on the clock.
  EXPECT_EQ(0, SwPromptExpandParam(&c.b, &row));
}

TEST_F(SwPromptTimeTest, CreateTimeIsTheServersLocalTime) {
  // Replaces the fixture's UTC. In the POSIX notation a negative offset lies east of Greenwich, so
  // CET-1 is UTC plus one hour. TearDown still restores the zone saved before the test.
  setenv("TZ", "CET-1", 1);
  tzset();
  // 2026-03-21 20:30 UTC is 21:30 in a zone one hour east, a Saturday.
  KER_S_TIME t{2026, 3, 21, 0, 20, 30, 0, 0};
  KER_T_TIME_STAMP stamp;
  ASSERT_TRUE(KerTimeToFiletime(&t, &stamp));
  EXPECT_EQ("nm_09_1 nm_30_1 tm_pm_1",
            Expand(EN, SW_E_PROGRESS_PAR_CREATE_TIME, SW_E_PROGRESS_PAR_FMT_TIME_N, &stamp, 8));
  EXPECT_EQ("dt_saturday_1 nm_20_1 nm_01_2 dt_march_2",
            Expand(EN, SW_E_PROGRESS_PAR_CREATE_TIME, SW_E_PROGRESS_PAR_FMT_DAYOFWEEK_DAY_MONTH, &stamp, 8));
}

TEST(SwPromptTest, TestParameterFollowsTheParseCounter) {
  Reply r(EN);
  // The counter wraps at 64, so 106 picks the same test value as 42.
  r.b.TestCounter = 64 + 42;  // test value 1000
  SwPromptRow row = Row(SW_E_PROGRESS_PAR_TEST, SW_E_PROGRESS_PAR_FMT_NUMBER_NM);
  ASSERT_EQ(1, SwPromptExpandParam(&r.b, &row));
  EXPECT_EQ("nm_1000_1", r.Said());
  EXPECT_EQ(1111111u, SwPromptTestValue(63));
  // The values stop following the index after 30: the next one is already 40.
  EXPECT_EQ(30u, SwPromptTestValue(30));
  EXPECT_EQ(40u, SwPromptTestValue(31));

  Reply t(EN);
  t.b.TestCounter = 25;  // hour 1, minute 25
  row.ParFmt = SW_E_PROGRESS_PAR_FMT_TIME_N;
  ASSERT_EQ(1, SwPromptExpandParam(&t.b, &row));
  EXPECT_EQ("nm_01_1 nm_20_1 nm_05_1 tm_am_1", t.Said());
  row.ParFmt = SW_E_PROGRESS_PAR_FMT_PHONE_NUMBER;
  // The test parameter has no calling number to offer, so the phone format is refused.
  EXPECT_EQ(0, SwPromptExpandParam(&t.b, &row));
}

TEST(SwPromptTest, PromptTableNamesEveryIndex) {
  EXPECT_STREQ("moh", SwPromptName(0));
  EXPECT_STREQ("cnf_greeting", SwPromptName(58));
  EXPECT_EQ(nullptr, SwPromptName(59));
  EXPECT_STREQ("attention_monitoring", SwPromptName(60));
  EXPECT_STREQ("vm_new_records_3", SwPromptName(201));
  EXPECT_STREQ("nm_1000000000_3", SwPromptName(238));
  EXPECT_STREQ("nm_90_1", SwPromptName(266));
  EXPECT_STREQ("tm_second_4", SwPromptName(302));
  EXPECT_STREQ("user_reserve_connect2", SwPromptName(317));
  EXPECT_EQ(nullptr, SwPromptName(318));
  EXPECT_EQ(312, SwPromptIndexOf("correct_DTMF"));
  EXPECT_EQ(-1, SwPromptIndexOf("nope"));
  // The way back from name to index also proves that no two entries share a name, as the later one
  // would then return the earlier index. The gap at 59 is skipped.
  for (uint32_t i = 0; i < SW_PROMPT_COUNT; ++i) {
    if (const char* n = SwPromptName(i)) {
      EXPECT_EQ(int32_t(i), SwPromptIndexOf(n)) << n;
    }
  }
}

// The text table that makes the prompt files has one row for every prompt and nothing else, each
// with English text.
TEST(SwPromptTest, PromptTableFileHasEveryPrompt) {
  std::ifstream in(SW_PROMPT_TABLE);
  ASSERT_TRUE(in) << SW_PROMPT_TABLE;
  std::set<std::string> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    // Must stop the test here, since the cuts below rely on a valid tab position.
    ASSERT_NE(std::string::npos, tab) << line;
    EXPECT_GE(SwPromptIndexOf(line.substr(0, tab).c_str()), 0) << line;
    EXPECT_LT(tab + 1, line.size()) << "no English text: " << line;
    EXPECT_TRUE(rows.insert(line.substr(0, tab)).second) << "twice: " << line;
  }
  // The gap in the table has no row, hence one less than the count. Together with the checks for
  // known names and no duplicates, the right number of rows means that no prompt is left out.
  EXPECT_EQ(SW_PROMPT_COUNT - 1, rows.size());
}

}  // namespace
