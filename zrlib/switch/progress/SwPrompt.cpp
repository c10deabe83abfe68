// Spoken prompts: the prompt table, the word tables of the two grammars and the speakers.
#include "zrlib/switch/progress/SwPrompt.h"

#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// Entry n is the prompt of SW_E_PROGRESS_FILE value n; 59 is unused.
constexpr const char* kNames[SW_PROMPT_COUNT] = {
    "moh",
    "error",
    "time_select",
    "time_invalid",
    "date_select",
    "date_invalid",
    "park_select",
    "park_ok",
    "wait",
    "no_talk_d",
    "no_talk_n",
    "out_office_d",
    "out_office_n",
    "busy",
    "me",
    "dialing_wait",
    "pin_set",
    "pin_invalid_rep",
    "pin_invalid",
    "pin_set_old",
    "pin_set_new",
    "pin_new_rep",
    "pin_changed",
    "cfec_set",
    "cfec_reset",
    "cfec_select",
    "cfna_set",
    "cfna_reset",
    "cfna_select",
    "cfu_set",
    "cfu_reset",
    "cfu_select",
    "cfall_reset",
    "alarm_set",
    "alarm_cancel",
    "alarm",
    "st_assume",
    "st_set",
    "st_login",
    "st_logout",
    "st_ring_on",
    "st_ring_off",
    "group_assume",
    "vm_cfall_reset",
    "vm_cfec_set",
    "vm_cfec_reset",
    "vm_cfna_set",
    "vm_cfna_reset",
    "vm_cfu_set",
    "vm_cfu_reset",
    "vm_gt_record",
    "vm_gt_play",
    "vm_gt_none",
    "vm_gt_default",
    "disa1_d",
    "disa1_n",
    "cnf_sel_subs",
    "cnf_sel_subs_conf",
    "cnf_greeting",
    "",
    "attention_monitoring",
    "bundle_number",
    "disa_dial",
    "emergency_call",
    "undefined1",
    "me2",
    "network_busy",
    "please_wait_busy",
    "please_wait_queue",
    "queue_user_busy",
    "restart",
    "service_active",
    "service_deactivated",
    "set_cross",
    "set_cross_last",
    "set_star",
    "st_select_asterisk_start",
    "cnf_select_num",
    "time_set",
    "date_set",
    "profile_set",
    "profile_reset",
    "profile_select",
    "acd_group_number",
    "afternoon",
    "alarm_all_cancel",
    "alarm_date_select",
    "alarm_service",
    "alarm_time_select",
    "attention_morning",
    "bundle_bad_number",
    "bundle_st_logout",
    "bundle_user_logout",
    "called_busy",
    "called_calling",
    "called_calling_queue",
    "called_calling_wait",
    "called_err",
    "called_na",
    "call_cf_pstn",
    "call_cf_st",
    "call_cf_usr",
    "call_cf_vm",
    "call_end",
    "call_next",
    "call_thanks",
    "cfecna_reset",
    "cfecna_select",
    "cfecna_set",
    "cnf_active",
    "cnf_login",
    "cnf_sel_subs1",
    "cnf_sel_subs_conf1",
    "date_invalid_rep",
    "day",
    "day_ok",
    "dest_unknown",
    "dial",
    "disa2_d",
    "disa2_n",
    "evening",
    "goodbye",
    "hang_up",
    "maintenance_progress",
    "morning",
    "network_busy_wait",
    "new_mesages",
    "night_ok",
    "no_hang_up",
    "no_rights",
    "number_unknown",
    "park_occupied",
    "park_occupied_all",
    "pin_set_err",
    "priv_call",
    "priv_call_dial",
    "priv_call_pin_set",
    "profile_code_lock",
    "profile_locked",
    "profile_time_reset",
    "profile_time_set",
    "profile_unlocked",
    "service_activated",
    "service_cfu",
    "service_reset",
    "service_set",
    "st_call_wait",
    "st_locked",
    "st_select",
    "st_select_asterisk_cross",
    "st_unlock",
    "time_format",
    "time_invalid_rep",
    "user_ring_off",
    "user_ring_on",
    "vm_cfec_active",
    "vm_cfna_active",
    "vm_cfu_active",
    "vm_gt_change",
    "vm_gt_delete_conf",
    "vm_gt_default_out_office",
    "vm_new",
    "wait_queue",
    "user_login",
    "pg_number_set",
    "pg_number_set_err",
    "pg_record",
    "pg_play",
    "pg_delete",
    "gong",
    "bio_on",
    "bio_off",
    "bio_events_enable",
    "cti_dtmf",
    "pg_record_conf",
    "clir_activated",
    "clir_deactivated",
    "cnf_sel_room",
    "group_order",
    "user_number_select",
    "sw_router_number_select",
    "sw_router_param_select",
    "sw_router_param_set",
    "have",
    "from_number",
    "unauth_sel",
    "vm_box_main_menu",
    "vm_box_listen_menu",
    "vm_box_listen_new_menu",
    "vm_box_forwarding_menu",
    "vm_box_settings_menu",
    "vm_record_obtained",
    "vm_record_deleted",
    "vm_conf_delete_all_records",
    "vm_all_records_deleted",
    "vm_no_next_record",
    "vm_no_prev_record",
    "vm_no_new_records",
    "vm_no_records",
    "vm_new_records_1",
    "vm_new_records_2",
    "vm_new_records_3",
    "nm_00_1",
    "nm_01_1",
    "nm_01_2",
    "nm_01_3",
    "nm_01_4",
    "nm_01_5",
    "nm_02_1",
    "nm_02_2",
    "nm_02_3",
    "nm_03_1",
    "nm_03_2",
    "nm_04_1",
    "nm_04_2",
    "nm_05_1",
    "nm_05_2",
    "nm_06_1",
    "nm_06_2",
    "nm_07_1",
    "nm_07_2",
    "nm_08_1",
    "nm_08_2",
    "nm_09_1",
    "nm_09_2",
    "nm_10_1",
    "nm_10_2",
    "nm_100_1",
    "nm_100_2",
    "nm_100_3",
    "nm_100_4",
    "nm_1000_1",
    "nm_1000_2",
    "nm_1000000_1",
    "nm_1000000_2",
    "nm_1000000_3",
    "nm_1000000000_1",
    "nm_1000000000_2",
    "nm_1000000000_3",
    "nm_11_1",
    "nm_11_2",
    "nm_12_1",
    "nm_12_2",
    "nm_13_1",
    "nm_13_2",
    "nm_14_1",
    "nm_14_2",
    "nm_15_1",
    "nm_15_2",
    "nm_16_1",
    "nm_16_2",
    "nm_17_1",
    "nm_17_2",
    "nm_18_1",
    "nm_18_2",
    "nm_19_1",
    "nm_19_2",
    "nm_20_1",
    "nm_20_2",
    "nm_30_1",
    "nm_30_2",
    "nm_40_1",
    "nm_50_1",
    "nm_60_1",
    "nm_70_1",
    "nm_80_1",
    "nm_90_1",
    "dt_yesterday_1",
    "dt_today_1",
    "dt_tomorrow_1",
    "dt_monday_1",
    "dt_tuesday_1",
    "dt_wednesday_1",
    "dt_thursday_1",
    "dt_friday_1",
    "dt_saturday_1",
    "dt_sunday_1",
    "dt_january_2",
    "dt_february_2",
    "dt_march_2",
    "dt_april_2",
    "dt_may_2",
    "dt_june_2",
    "dt_july_2",
    "dt_august_2",
    "dt_september_2",
    "dt_october_2",
    "dt_november_2",
    "dt_december_2",
    "tm_am_1",
    "tm_pm_1",
    "tm_hour_1",
    "tm_hour_2",
    "tm_hour_3",
    "tm_hour_4",
    "tm_minute_1",
    "tm_minute_2",
    "tm_minute_3",
    "tm_minute_4",
    "tm_second_1",
    "tm_second_2",
    "tm_second_3",
    "tm_second_4",
    "user_select",
    "user_reserve_cfna",
    "user_reserve_cfec",
    "user_reserve_queue",
    "user_reserve_conf",
    "user_reserve_incomming",
    "invalid_record",
    "callback_prompt",
    "contact_calling",
    "correct_DTMF",
    "position_in_queue",
    "repeat_entry",
    "service_activation",
    "user_reserve_connect",
    "user_reserve_connect2",
};
static_assert(sizeof kNames / sizeof kNames[0] == SW_PROMPT_COUNT);

// Runs in the compiler alone: a misspelled prompt name reaches the throw, which cannot be
// evaluated there, so the build stops instead of a wrong prompt being played. The word tables
// below can therefore name prompts and need no change when entries move.
consteval uint32_t P(std::string_view name) {
  for (uint32_t i = 0; i < SW_PROMPT_COUNT; ++i)
    if (name == kNames[i]) return i;
  throw "unknown prompt";  // only ever evaluated at compile time
}
// These values pin names at several places in kNames. Dropping or inserting an entry shifts all
// later ones, and the numbers must keep matching the SW_E_PROGRESS_FILE values, so an edit that
// shifts them past one of these points fails to build.
static_assert(P("nm_00_1") == 202 && P("nm_11_1") == 239 && P("dt_yesterday_1") == 267 &&
              P("user_select") == 303 && P("user_reserve_connect2") == 317);

constexpr uint32_t kUnits[20] = {P("nm_00_1"), P("nm_01_1"), P("nm_02_1"), P("nm_03_1"), P("nm_04_1"),
                                 P("nm_05_1"), P("nm_06_1"), P("nm_07_1"), P("nm_08_1"), P("nm_09_1"),
                                 P("nm_10_1"), P("nm_11_1"), P("nm_12_1"), P("nm_13_1"), P("nm_14_1"),
                                 P("nm_15_1"), P("nm_16_1"), P("nm_17_1"), P("nm_18_1"), P("nm_19_1")};
// Indexed by the tens digit. The first two entries are fillers that must not be spoken, because 0
// is itself a valid index (the prompt "moh"); callers come here only for remainders of 20 and
// more.
constexpr uint32_t kTens[10] = {0,
                                0,
                                P("nm_20_1"),
                                P("nm_30_1"),
                                P("nm_40_1"),
                                P("nm_50_1"),
                                P("nm_60_1"),
                                P("nm_70_1"),
                                P("nm_80_1"),
                                P("nm_90_1")};
// [case][gender], gender 0 masculine, 1 feminine, 2 neuter; case 0 nominative, 1 accusative.
constexpr uint32_t kCsOne[2][3] = {{P("nm_01_1"), P("nm_01_2"), P("nm_01_3")},
                                   {P("nm_01_1"), P("nm_01_4"), P("nm_01_3")}};
// Indexed by gender like the columns of kCsOne, but without a case dimension; feminine and neuter
// share one recording.
constexpr uint32_t kCsTwo[3] = {P("nm_02_1"), P("nm_02_2"), P("nm_02_2")};
// Group words by count, index min(k - 1, 4); 0 and counts above 9 take index 4.
constexpr uint32_t kCsHundreds[5] = {P("nm_100_1"), P("nm_100_2"), P("nm_100_3"), P("nm_100_3"),
                                     P("nm_100_4")};
// The rows follow kGroupSize (milliards, millions, thousands) and the columns follow GroupIndex.
// The thousands row uses the same word for one and for five or more.
constexpr uint32_t kCsGroups[3][5] = {
    {P("nm_1000000000_1"), P("nm_1000000000_2"), P("nm_1000000000_2"), P("nm_1000000000_2"),
     P("nm_1000000000_3")},
    {P("nm_1000000_1"), P("nm_1000000_2"), P("nm_1000000_2"), P("nm_1000000_2"), P("nm_1000000_3")},
    {P("nm_1000_1"), P("nm_1000_2"), P("nm_1000_2"), P("nm_1000_2"), P("nm_1000_1")}};
// The rows follow kGroupSize; column 0 is for a count of exactly one, column 1 for larger counts.
constexpr uint32_t kEnGroups[3][2] = {{P("nm_1000000000_1"), P("nm_1000000000_2")},
                                      {P("nm_1000000_1"), P("nm_1000000_2")},
                                      {P("nm_1000_1"), P("nm_1000_2")}};
// Largest first, because the number speakers walk it in speaking order. The rows of kCsGroups and
// kEnGroups must stay in the same order.
constexpr uint32_t kGroupSize[3] = {1000000000u, 1000000u, 1000u};
// Ordinal days 1..19.
constexpr uint32_t kEnOrdinals[19] = {P("nm_01_2"), P("nm_02_2"), P("nm_03_2"), P("nm_04_2"), P("nm_05_2"),
                                      P("nm_06_2"), P("nm_07_2"), P("nm_08_2"), P("nm_09_2"), P("nm_10_2"),
                                      P("nm_11_2"), P("nm_12_2"), P("nm_13_2"), P("nm_14_2"), P("nm_15_2"),
                                      P("nm_16_2"), P("nm_17_2"), P("nm_18_2"), P("nm_19_2")};
// Only days 1 and 2 differ from the English table; from 3 on both languages use the same prompt
// names, each resolved in its own language's directory.
constexpr uint32_t kCsOrdinals[19] = {P("nm_01_5"), P("nm_02_3"), P("nm_03_2"), P("nm_04_2"), P("nm_05_2"),
                                      P("nm_06_2"), P("nm_07_2"), P("nm_08_2"), P("nm_09_2"), P("nm_10_2"),
                                      P("nm_11_2"), P("nm_12_2"), P("nm_13_2"), P("nm_14_2"), P("nm_15_2"),
                                      P("nm_16_2"), P("nm_17_2"), P("nm_18_2"), P("nm_19_2")};
// Monday is entry 0, so a day number of 1 to 7 is used less one; SayDateWith also maps a Sunday
// given as 0 to the last entry.
constexpr uint32_t kWeekdays[7] = {P("dt_monday_1"),   P("dt_tuesday_1"), P("dt_wednesday_1"),
                                   P("dt_thursday_1"), P("dt_friday_1"),  P("dt_saturday_1"),
                                   P("dt_sunday_1")};
constexpr uint32_t kMonths[12] = {P("dt_january_2"), P("dt_february_2"), P("dt_march_2"),
                                  P("dt_april_2"),   P("dt_may_2"),      P("dt_june_2"),
                                  P("dt_july_2"),    P("dt_august_2"),   P("dt_september_2"),
                                  P("dt_october_2"), P("dt_november_2"), P("dt_december_2")};
// Czech hour and minute words, index (value < 5 ? value : 0) + 5 * case.
constexpr uint32_t kCsHours[10] = {P("tm_hour_4"), P("tm_hour_1"), P("tm_hour_3"), P("tm_hour_3"),
                                   P("tm_hour_3"), P("tm_hour_4"), P("tm_hour_2"), P("tm_hour_3"),
                                   P("tm_hour_3"), P("tm_hour_3")};
// Built like kCsHours: the first five entries are nominative, the next five accusative, and the
// first entry of each half serves 0 and values from 5 up.
constexpr uint32_t kCsMinutes[10] = {P("tm_minute_4"), P("tm_minute_1"), P("tm_minute_3"), P("tm_minute_3"),
                                     P("tm_minute_3"), P("tm_minute_4"), P("tm_minute_2"), P("tm_minute_3"),
                                     P("tm_minute_3"), P("tm_minute_3")};
// Indexed by the count less one, capped at 4: 1 takes the first word, 2 to 4 the second,
// everything else the third.
constexpr uint32_t kCsCountWords[5] = {P("vm_new_records_1"), P("vm_new_records_2"), P("vm_new_records_2"),
                                       P("vm_new_records_2"), P("vm_new_records_3")};
constexpr uint32_t kEnPhoneDigits[10] = {P("nm_00_1"), P("nm_01_1"), P("nm_02_1"), P("nm_03_1"),
                                         P("nm_04_1"), P("nm_05_1"), P("nm_06_1"), P("nm_07_1"),
                                         P("nm_08_1"), P("nm_09_1")};
// Digits read out one by one take different recordings for 1 and 2 than the English table does;
// the others are the same names.
constexpr uint32_t kCsPhoneDigits[10] = {P("nm_00_1"), P("nm_01_2"), P("nm_02_2"), P("nm_03_1"),
                                         P("nm_04_1"), P("nm_05_1"), P("nm_06_1"), P("nm_07_1"),
                                         P("nm_08_1"), P("nm_09_1")};
// Chosen to pass through the branches of the number speakers: every word below 20, the tens, and
// numbers with empty or filled hundreds, thousands and millions. The size must stay 64, since
// SwPromptTestValue masks the counter with 63.
constexpr uint32_t kTestValues[64] = {
    0,      1,      2,       3,       4,       5,       6,       7,       8,      9,      10,
    11,     12,     13,      14,      15,      16,      17,      18,      19,     20,     21,
    22,     23,     24,      25,      26,      27,      28,      29,      30,     40,     50,
    60,     70,     80,      90,      100,     101,     102,     110,     111,    1000,   1100,
    1110,   1111,   10000,   11000,   11100,   11110,   11111,   100000,  110000, 111000, 111100,
    111110, 111111, 1000000, 1100000, 1110000, 1111000, 1111100, 1111110, 1111111};

constexpr uint32_t kPm = P("tm_pm_1"), kAm = P("tm_am_1");
constexpr uint32_t kEnHundred = P("nm_100_1"), kEnHundreds = P("nm_100_2");
constexpr uint32_t kVmRecord = P("vm_new_records_1"), kVmRecords = P("vm_new_records_2");

// FILETIME of 1970-01-01 in 100-ns units.
constexpr int64_t kUnixEpoch = 116444736000000000LL;

bool IsEnglish(const SwPromptBuilder* b) {
  return b->Language == KER_LANG_ID_EN;
}
bool IsCzech(const SwPromptBuilder* b) {
  return b->Language == KER_LANG_ID_CS;
}

// Speaks one word as a step of its own. SwPromptAddCmd stores Sequence as the ActionId, and the
// player takes consecutive commands with equal ActionId as alternatives of which one is played, so
// without the increment only one word of a phrase would be heard. An index without a prompt adds
// nothing and leaves the sequence unbroken.
void Say(SwPromptBuilder* b, const SwPromptRow* row, uint32_t index) {
  if (SwPromptAddFile(b, row, index)) ++b->Sequence;
}

// Picks the Czech plural form: 1 gives 0, 2 to 4 give 1 to 3, and all else gives 4. A count such
// as 21 or 102 also takes index 4, because the whole count decides and not its last digit.
uint32_t GroupIndex(uint32_t k) {
  return k >= 1 && k <= 9 ? (k - 1 < 4 ? k - 1 : 4) : 4;
}

// A number format's Czech gender and case; 0 when the format is not a number format.
int CsNumberForm(int32_t fmt, int* gender, int* grammarCase) {
  // The six number formats must stay contiguous, three genders in the nominative followed by the
  // same three in the accusative. The offset from the first one modulo 3 is then the gender:
  // offset 4 gives gender 1 and case 1.
  if (fmt < SW_E_PROGRESS_PAR_FMT_NUMBER_NM || fmt > SW_E_PROGRESS_PAR_FMT_NUMBER_AN) return 0;
  *gender = (fmt - SW_E_PROGRESS_PAR_FMT_NUMBER_NM) % 3;
  *grammarCase = fmt < SW_E_PROGRESS_PAR_FMT_NUMBER_AM ? 0 : 1;
  return 1;
}

bool IsNumberFmt(int32_t fmt) {
  return fmt >= SW_E_PROGRESS_PAR_FMT_NUMBER_NM && fmt <= SW_E_PROGRESS_PAR_FMT_NUMBER_AN;
}

// Returns 0 for a language without date words, in which case nothing has been added to the reply.
int SayDate(SwPromptBuilder* b, const SwPromptRow* row, const KER_S_TIME* t) {
  if (IsEnglish(b)) return SwPromptEnDate(b, row, t);
  if (IsCzech(b)) return SwPromptCsDate(b, row, t);
  return 0;
}

// A time or date format of a calendar time.
int SayCalendar(SwPromptBuilder* b, const SwPromptRow* row, const KER_S_TIME* t) {
  if (row->ParFmt == SW_E_PROGRESS_PAR_FMT_TIME_N || row->ParFmt == SW_E_PROGRESS_PAR_FMT_TIME_A)
    return SwPromptSayTime(b, row, t);
  // A range test, so the date formats must keep consecutive values from the first to the last
  // named here.
  if (row->ParFmt >= SW_E_PROGRESS_PAR_FMT_DAY_MONTH &&
      row->ParFmt <= SW_E_PROGRESS_PAR_FMT_DAYOFWEEK_DAY_MONTH_YEAR)
    return SayDate(b, row, t);
  return 0;
}

// A stamp (100 ns since 1601, UTC) as the server's local calendar time.
int LocalTime(uint64_t stamp, KER_S_TIME* out) {
  // Larger stamps would turn negative in the signed conversion that the next line needs for times
  // before 1970.
  if (stamp > uint64_t(INT64_MAX)) return 0;
  // Ten million units of 100 ns make a second: stamp 116444736010000000 becomes second 1 of the
  // Unix epoch. The part below a second is dropped.
  time_t seconds = time_t((int64_t(stamp) - kUnixEpoch) / 10000000);
  struct tm local {};
  // The reentrant form writes to our own struct, so other callers of the C library's time
  // functions cannot overwrite the result; it fails when the year cannot be represented.
  if (!localtime_r(&seconds, &local)) return 0;
  if (!KerTimeFromTm(stamp, &local, out)) return 0;
  // Sunday is 0 here, while the test values use 7 for it; SayDateWith accepts both.
  out->DayOfWeek = uint16_t(local.tm_wday);  // the kernel's conversion leaves it 0
  return 1;
}

// Derives a value from the counter, so that stepping it runs through the words. Counter 40 gives
// the number 110, or day 10, weekday 6, month 5, year 2001 at 16:40. The fields cycle
// independently, so the weekday need not fit the date and the date need not exist (counter 61
// gives day 31 of month 2); the speakers use each field only by itself.
int SayTestValue(SwPromptBuilder* b, const SwPromptRow* row) {
  uint32_t n = b->TestCounter;
  if (IsNumberFmt(row->ParFmt)) return SwPromptSayNumber(b, row, SwPromptTestValue(n));
  KER_S_TIME t{};
  t.Day = uint16_t(n % 31 + 1);
  t.DayOfWeek = uint16_t(n % 7 + 1);
  t.Month = uint16_t(n % 12 + 1);
  t.Year = uint16_t(n % 30 + 1991);
  t.Hour = uint16_t(n % 24);
  t.Minute = uint16_t(n % 60);
  if (row->ParFmt > SW_E_PROGRESS_PAR_FMT_DAYOFWEEK_DAY_MONTH_YEAR || row->ParFmt < 0) return 0;
  return SayCalendar(b, row, &t);
}

// The digits of a call address: its Info text from byte 20 to its end or its first zero.
int SayClip(SwPromptBuilder* b, const SwPromptRow* row, const uint8_t* value, uint32_t len) {
  constexpr uint32_t kInfoOffset = 20;
  // An absent parameter arrives as a null value with length 0 and must be turned away before the
  // text is read.
  if (len == 0 || row->ParFmt != SW_E_PROGRESS_PAR_FMT_PHONE_NUMBER) return 0;
  const uint32_t* digits = IsEnglish(b) ? kEnPhoneDigits : IsCzech(b) ? kCsPhoneDigits : nullptr;
  if (!digits || len <= kInfoOffset) return 0;
  // Both limits are needed, since the text may fill the field without a zero. Characters other
  // than digits, such as a plus sign or spaces, are skipped, so a text without digits adds no
  // command and still counts as handled.
  for (uint32_t i = kInfoOffset; i < len && value[i]; ++i)
    if (value[i] >= '0' && value[i] <= '9') Say(b, row, digits[value[i] - '0']);
  return 1;
}

int SayCount(SwPromptBuilder* b, const SwPromptRow* row, const uint8_t* value, uint32_t len) {
  if (len < 4) return 0;
  int32_t n;
  // Copied because the value sits at an arbitrary place in the message and may not be aligned for
  // an int32_t.
  memcpy(&n, value, 4);
  if (IsNumberFmt(row->ParFmt)) return SwPromptSayNumber(b, row, uint32_t(n));
  if (row->ParFmt != SW_E_PROGRESS_PAR_FMT_UNITS_N && row->ParFmt != SW_E_PROGRESS_PAR_FMT_UNITS_A) return 0;
  if (IsEnglish(b)) {
    Say(b, row, n == 1 ? kVmRecord : kVmRecords);
    return 1;
  }
  if (IsCzech(b)) {
    // Unsigned on purpose: a count of 0 wraps to the largest value and lands on index 4 with the
    // counts from 5 up, while 1 to 4 give 0 to 3.
    uint32_t i = uint32_t(n) - 1;
    Say(b, row, kCsCountWords[i < 4 ? i : 4]);
    return 1;
  }
  return 0;
}

}  // namespace

// Null for an index out of range and for the unused entry, whose name is empty; SwPromptAddFile
// relies on this to add no command for either.
const char* SwPromptName(uint32_t index) {
  return index < SW_PROMPT_COUNT && kNames[index][0] ? kNames[index] : nullptr;
}

int32_t SwPromptIndexOf(const char* name) {
  // The empty name is refused here, as it would otherwise match the unused entry 59 and return it
  // as a real prompt.
  if (!name || !*name) return -1;
  for (uint32_t i = 0; i < SW_PROMPT_COUNT; ++i)
    if (strcmp(kNames[i], name) == 0) return int32_t(i);
  return -1;
}

// Wraps around, so any counter is valid: 64 gives the same value as 0.
uint32_t SwPromptTestValue(uint32_t counter) {
  return kTestValues[counter & 63];
}

// Appends one command field to the environment being built, with room for a name of n characters
// and its zero. It does not advance Sequence; Say does that, so calling this twice in a row yields
// two alternatives of the same step.
SW_S_PROGRESS_CMD* SwPromptAddCmd(SwPromptBuilder* b, const SwPromptRow* row, uint32_t n) {
  auto* c = static_cast<SW_S_PROGRESS_CMD*>(
      KerMessAddChildIe(&b->Reply, &b->Env, nullptr, SW_IE_PROGRESS_CMD, SW_PROGRESS_CMD_FIXED + 1 + n));
  // Clears the name area too, so a command whose name is never filled in still carries a
  // terminated, empty one.
  memset(c, 0, SW_PROGRESS_CMD_FIXED + 1 + n);
  c->Key.ProgressId = row->ProgressId;
  c->Key.LanguageId = b->Language;
  c->ActionId = int32_t(b->Sequence);
  c->Action = row->Action;
  c->Repeat = row->Repeat;
  c->Duration = row->Duration;
  c->PlaySource = 0;
  c->SequenceId = row->SequenceId;
  c->Aux = -1;
  c->Tone = {-1, 0};
  c->StorageId = -1;
  c->FileId = -1;
  return c;
}

// Adds the command that plays a prompt from the built-in storage under "<language
// code>/<name>.pcm". The row's repeat, duration and sequence are kept, but its action is replaced
// by playing a sound. Returns null, with nothing added, when the index has no prompt.
SW_S_PROGRESS_CMD* SwPromptAddFile(SwPromptBuilder* b, const SwPromptRow* row, uint32_t index) {
  const char* name = SwPromptName(index);
  if (!name) return nullptr;
  const char* code = KerLangIdToCode(b->Language);
  uint32_t codeLen = uint32_t(strlen(code)), nameLen = uint32_t(strlen(name));
  // The 4 is for ".pcm"; the terminating zero is added by SwPromptAddCmd. With a two-letter code,
  // "moh" needs 2 + 1 + 3 + 4 = 10 characters in a name area of 11 bytes.
  uint32_t n = codeLen + 1 + nameLen + 4;
  SW_S_PROGRESS_CMD* c = SwPromptAddCmd(b, row, n);
  c->Action = SW_E_PROGRESS_ACTION_PLAY_SOUND;
  c->PlaySource = SW_E_PROGRESS_SOURCE_FILE;
  c->StorageId = SW_PROGRESS_STORAGE_LOCALES;
  char* out = c->FileName;
  memcpy(out, code, codeLen);
  out[codeLen] = '/';
  memcpy(out + codeLen + 1, name, nameLen);
  // Five bytes, so that the terminating zero is copied with the extension.
  memcpy(out + codeLen + 1 + nameLen, ".pcm", 5);
  return c;
}

// Turns a row's parameter into spoken commands by its kind and format. Returns 0 when the value is
// missing, too short or unfit for the format or language; every such exit comes before the first
// word, so a result of 0 means the reply is unchanged.
int SwPromptExpandParam(SwPromptBuilder* b, const SwPromptRow* row) {
  const uint8_t* value = nullptr;
  uint32_t len = 0;
  // Declared outside the branch that fills it because value may point to it until the end of the
  // function.
  KER_T_TIME_STAMP now = 0;
  if (b->Param) {
    // The field starts with the parameter's 4-byte id and the value follows, so a time stamp needs
    // a field of at least 12 bytes. The length is checked as signed before 4 is taken off;
    // otherwise a short field would become a huge unsigned length.
    int32_t fieldLen = KerIeHeader(b->Param)->Len;
    if (fieldLen < 4) return 0;  // not even the parameter's id
    value = static_cast<const uint8_t*>(b->Param) + 4;
    len = uint32_t(fieldLen) - 4;
  } else if (row->Par == SW_E_PROGRESS_PAR_ACTUAL_TIME) {
    KerClockNow(&now);
    value = reinterpret_cast<const uint8_t*>(&now);
    len = sizeof now;
  }
  switch (row->Par) {
    case SW_E_PROGRESS_PAR_ACTUAL_TIME:
    case SW_E_PROGRESS_PAR_CREATE_TIME: {
      if (len < 8) return 0;
      uint64_t stamp;
      memcpy(&stamp, value, 8);
      KER_S_TIME t{};
      if (!LocalTime(stamp, &t)) return 0;
      return SayCalendar(b, row, &t);
    }
    case SW_E_PROGRESS_PAR_TEST:
      return SayTestValue(b, row);
    case SW_E_PROGRESS_PAR_CLIP:
      return SayClip(b, row, value, len);
    case SW_E_PROGRESS_PAR_VM_NEW_RECORDS:
    case SW_E_PROGRESS_PAR_QUEUE_ORDER:
      return SayCount(b, row, value, len);
    default:
      return 0;
  }
}

// English has one form and ignores the gender and case in the format, so any format will do. Czech
// needs one of the six number formats and returns 0 for others, which is why the time and date
// speakers call SwPromptCsNumber directly with a gender and case of their own.
int SwPromptSayNumber(SwPromptBuilder* b, const SwPromptRow* row, uint32_t value) {
  if (IsEnglish(b)) {
    SwPromptEnNumber(b, row, value);
    return 1;
  }
  int gender, grammarCase;
  if (IsCzech(b) && CsNumberForm(row->ParFmt, &gender, &grammarCase)) {
    SwPromptCsNumber(b, row, value, gender, grammarCase);
    return 1;
  }
  return 0;
}

// Speaks the groups from milliards down, then the last three digits. 2001100 becomes nm_02_1,
// nm_1000000_2, nm_1000_1, nm_100_1: a group of one is spoken as the bare group word.
void SwPromptEnNumber(SwPromptBuilder* b, const SwPromptRow* row, uint32_t value) {
  bool any = false;
  for (int g = 0; g < 3; ++g) {
    // The top group is divided without the modulo because 1000000000 * 1000 does not fit in 32
    // bits. No modulo is needed there, as a 32-bit value holds at most 4 milliards.
    uint32_t k = (g == 0 ? value : value % (kGroupSize[g] * 1000u)) / kGroupSize[g];
    if (k == 0) continue;
    any = true;
    if (k > 1) SwPromptEnBelow1000(b, row, k);
    Say(b, row, kEnGroups[g][k == 1 ? 0 : 1]);
  }
  uint32_t r = value % 1000;
  // Zero is spoken only when no group was: 0 gives "nm_00_1", while 1000 ends after its group
  // word.
  if (r != 0 || !any) SwPromptEnBelow1000(b, row, r);
}

// Expects 0 to 999. 342 becomes nm_03_1, nm_100_2, nm_40_1, nm_02_1, and 105 becomes nm_100_1,
// nm_05_1. Remainders below 20 have a word of their own; a remainder of 0 is silent after hundreds
// and spoken as zero without them.
void SwPromptEnBelow1000(SwPromptBuilder* b, const SwPromptRow* row, uint32_t value) {
  uint32_t h = value / 100 % 10, r = value % 100;
  if (h != 0) {
    if (h > 1) Say(b, row, kUnits[h]);
    Say(b, row, h == 1 ? kEnHundred : kEnHundreds);
  }
  if (r >= 20) {
    Say(b, row, kTens[r / 10]);
    if (r % 10) Say(b, row, kUnits[r % 10]);
  } else if (r > 0 || h == 0) {
    Say(b, row, kUnits[r]);
  }
}

// Works like SwPromptEnNumber, but picks group words by plural form and hands the complete number
// down as whole, because the words for one and two depend on it. The caller's gender and case
// belong to the noun being counted; the gender applies only to the last three digits, as each
// group word brings its own.
void SwPromptCsNumber(SwPromptBuilder* b, const SwPromptRow* row, uint32_t value, int gender,
                      int grammarCase) {
  for (int g = 0; g < 3; ++g) {
    uint32_t k = (g == 0 ? value : value % (kGroupSize[g] * 1000u)) / kGroupSize[g];
    if (k == 0) continue;
    // Milliards are feminine in Czech, millions and thousands masculine.
    if (k > 1) SwPromptCsBelow1000(b, row, k, value, g == 0 ? 1 : 0, grammarCase);
    Say(b, row, kCsGroups[g][GroupIndex(k)]);
  }
  uint32_t r = value % 1000;
  if (r != 0 || value == 0) SwPromptCsBelow1000(b, row, r, value, gender, grammarCase);
}

// Here value is the three digits to speak and whole the complete number they come from: for 21000
// the thousands arrive as 21 with a whole of 21000. A single hundred has no unit before it, like a
// single group.
void SwPromptCsBelow1000(SwPromptBuilder* b, const SwPromptRow* row, uint32_t value, uint32_t whole,
                         int gender, int grammarCase) {
  uint32_t h = value / 100 % 10, r = value % 100;
  if (h != 0) {
    if (h > 1) SwPromptCsUnit(b, row, h, whole, 2, grammarCase);
    Say(b, row, kCsHundreds[GroupIndex(h)]);
  }
  if (r >= 20) {
    Say(b, row, kTens[r / 10]);
    if (r % 10) SwPromptCsUnit(b, row, r % 10, whole, gender, grammarCase);
  } else if (r > 0 || h == 0) {
    SwPromptCsUnit(b, row, r, whole, gender, grammarCase);
  }
}

void SwPromptCsUnit(SwPromptBuilder* b, const SwPromptRow* row, uint32_t unit, uint32_t whole, int gender,
                    int grammarCase) {
  // Gender and case index the word tables, so a gender out of range falls back to masculine and
  // any nonzero case counts as accusative.
  gender = gender < 0 || gender > 2 ? 0 : gender;
  grammarCase = grammarCase ? 1 : 0;
  // The inflected forms are used only when the whole number is 1 or 2. A feminine 2 gives nm_02_2,
  // whereas 22 gives nm_20_1 and nm_02_1; a one inside a larger number, as in 21, is nm_01_2
  // whatever the gender.
  if (unit == 1)
    Say(b, row, whole > 1 ? P("nm_01_2") : kCsOne[grammarCase][gender]);
  else if (unit == 2)
    Say(b, row, whole > 2 ? P("nm_02_1") : kCsTwo[gender]);
  else if (unit < 20)
    Say(b, row, kUnits[unit]);
}

namespace {

// The parts every date shares; the day words differ by language.
int SayDateWith(SwPromptBuilder* b, const SwPromptRow* row, const KER_S_TIME* t, bool english) {
  if (row->ParFmt == SW_E_PROGRESS_PAR_FMT_DAYOFWEEK_DAY_MONTH) {
    // Unsigned on purpose: 1 to 6 give Monday to Saturday, while 7 and a wrapped 0 both give the
    // last entry, Sunday.
    uint32_t i = uint32_t(t->DayOfWeek) - 1;
    Say(b, row, kWeekdays[i < 6 ? i : 6]);
  }
  const uint32_t* ordinals = english ? kEnOrdinals : kCsOrdinals;
  int d = t->Day;
  // Days 1 to 19 are one ordinal word, spoken by the next line; day 0 makes the index -1 and is
  // left out there.
  int i = (d - 1) % 31;
  if (i >= 0 && i < 19) Say(b, row, ordinals[i]);
  // English uses the ordinal recording only for the round days 20 and 30 and the plain tens word
  // before a unit: 21 is nm_20_1, nm_01_2. Czech makes both parts ordinal: 21 is nm_20_2, nm_01_5.
  if (d >= 20 && d <= 31) {
    if (english)
      Say(b, row, d == 31 ? P("nm_30_1") : d == 30 ? P("nm_30_2") : d == 20 ? P("nm_20_2") : P("nm_20_1"));
    else
      Say(b, row, d >= 30 ? P("nm_30_2") : P("nm_20_2"));
  }
  // Adds the unit of a compound day, skipping 20 and 30, which are complete already. Day 25 gives
  // 24 % 10 = 4, the ordinal of five; day 31 gives 0, the ordinal of one.
  if ((d > 20 && d < 30) || d > 30) Say(b, row, ordinals[((d - 1) % 31) % 10]);
  // The month counts from 1; the cap keeps the index inside the table for any value, so 0 and
  // numbers above 12 come out as December.
  uint32_t m = uint32_t(t->Month) - 1;
  Say(b, row, kMonths[m < 11 ? m : 11]);
  if (row->ParFmt == SW_E_PROGRESS_PAR_FMT_DAY_MONTH_YEAR ||
      row->ParFmt == SW_E_PROGRESS_PAR_FMT_DAYOFWEEK_DAY_MONTH_YEAR) {
    if (english)
      SwPromptEnNumber(b, row, t->Year);
    else
      SwPromptCsNumber(b, row, t->Year, 1, 0);
  }
  return 1;
}

}  // namespace

// Refuses a builder set to another language: SwPromptAddFile takes the directory from the builder,
// so English word order would otherwise be played with another language's recordings.
int SwPromptEnDate(SwPromptBuilder* b, const SwPromptRow* row, const KER_S_TIME* time) {
  return IsEnglish(b) ? SayDateWith(b, row, time, true) : 0;
}

int SwPromptCsDate(SwPromptBuilder* b, const SwPromptRow* row, const KER_S_TIME* time) {
  return IsCzech(b) ? SayDateWith(b, row, time, false) : 0;
}

// English says hour, minute and the half of the day: 13:05 is nm_01_1, nm_05_1, tm_pm_1. Czech
// uses the 24-hour clock with a unit word after each number: 14:02 in the nominative is nm_14_1,
// tm_hour_4, nm_02_2, tm_minute_3.
int SwPromptSayTime(SwPromptBuilder* b, const SwPromptRow* row, const KER_S_TIME* time) {
  if (IsEnglish(b)) {
    // Noon and midnight come out as "zero": the hour is spoken modulo 12.
    SwPromptEnNumber(b, row, time->Hour % 12);
    SwPromptEnNumber(b, row, time->Minute);
    Say(b, row, time->Hour < 12 ? kAm : kPm);
    return 1;
  }
  if (IsCzech(b)) {
    // Any format other than the accusative time is spoken in the nominative. The same case goes to
    // the number and to the unit word, so the two agree.
    int c = row->ParFmt == SW_E_PROGRESS_PAR_FMT_TIME_A ? 1 : 0;
    SwPromptCsNumber(b, row, time->Hour, 1, c);
    // Values from 5 up share entry 0 of their half with zero. Hour 1 takes tm_hour_1 in the
    // nominative and, at index 6, tm_hour_2 in the accusative; hour 21 takes tm_hour_4 in either.
    Say(b, row, kCsHours[(time->Hour < 5 ? time->Hour : 0) + 5 * c]);
    SwPromptCsNumber(b, row, time->Minute, 1, c);
    Say(b, row, kCsMinutes[(time->Minute < 5 ? time->Minute : 0) + 5 * c]);
    return 1;
  }
  return 0;
}
