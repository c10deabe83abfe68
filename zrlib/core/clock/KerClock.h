// Kernel time: time stamps in 100-ns units since 1601-01-01 UTC, calendar fields
// (KER_S_TIME), Modified Julian Day numbers, the kernel clock (system clock plus an
// offset kept when the system clock may not be set) and the language table.
// Pure functions except the clock, whose state is one per process.
//
// Calls: the C library only; the kernel plugs in its change notification.
#pragma once
#include <cstdint>
#include <ctime>

typedef uint64_t KER_T_TIME_STAMP;

constexpr uint64_t KER_TIME_UNITS_PER_DAY = 864000000000ULL;
constexpr int32_t KER_MJD_OF_1601 = -94187;
constexpr int64_t KER_SECONDS_1601_TO_1970 = 11644473600LL;

struct KER_S_TIME {
  uint16_t Year;
  uint16_t Month;      // 1-12
  uint16_t Day;        // 1-31
  uint16_t DayOfWeek;  // 0 = Sunday
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint32_t Microsecond;
};

// Calendar.
int32_t KerTimeToMjd(const KER_S_TIME* time);
void KerMjdToDate(int32_t day, KER_S_TIME* time);
int KerDaysInMonth(int month, int year);
int KerTimeFromFiletime(KER_T_TIME_STAMP stamp, KER_S_TIME* time);
int KerTimeFromTm(KER_T_TIME_STAMP stamp, const struct tm* local, KER_S_TIME* time);
int KerTimeToFiletime(const KER_S_TIME* time, KER_T_TIME_STAMP* stamp);
int KerTimeLocalToFiletime(const KER_S_TIME* time, KER_T_TIME_STAMP* stamp);
void KerTimeNowLocal(KER_S_TIME* time);

// Clock. Set-up and tear-down belong to kernel start and stop; the functions work
// without them too (offset 0, system clock settable, nobody told of changes).
typedef int (*KerSystemClockSetter)(KER_T_TIME_STAMP stamp);  // 1 when the system clock was set
// setter null: the real system clock. onChange runs after every change of the kernel
// clock, outside the clock lock; the kernel tells its waiting threads (SYSTEM 22) there.
void KerClockStateInit(KerSystemClockSetter setter, void (*onChange)());
void KerClockStateFree();
void KerClockNow(KER_T_TIME_STAMP* stamp);
int KerClockAdjust(int64_t delta);
// Moves the kernel clock by delta (100-ns units) through its offset only, never the system clock.
void KerClockAdjustOffset(int64_t delta);
int KerClockSet(KER_T_TIME_STAMP stamp);
int64_t KerClockOffset();
KER_T_TIME_STAMP KerSystemTimeNow();

// Language table.
enum KER_E_LANG_ID : uint16_t {
  KER_LANG_ID_DEF = 0,
  KER_LANG_ID_AF = 1078,
  KER_LANG_ID_SQ = 1052,
  KER_LANG_ID_AR_SA = 1025,
  KER_LANG_ID_AR_IQ = 2049,
  KER_LANG_ID_AR_EQ = 3073,
  KER_LANG_ID_AR_LY = 4097,
  KER_LANG_ID_AR_DZ = 5121,
  KER_LANG_ID_AR_MA = 6145,
  KER_LANG_ID_AR_TN = 7169,
  KER_LANG_ID_AR_OM = 8193,
  KER_LANG_ID_AR_YE = 9217,
  KER_LANG_ID_AR_SY = 10241,
  KER_LANG_ID_AR_JO = 11265,
  KER_LANG_ID_AR_LB = 12289,
  KER_LANG_ID_AR_KW = 13313,
  KER_LANG_ID_AR_AE = 14337,
  KER_LANG_ID_AR_BH = 15361,
  KER_LANG_ID_AR_QA = 16385,
  KER_LANG_ID_EU = 1069,
  KER_LANG_ID_BG = 1026,
  KER_LANG_ID_BE = 1059,
  KER_LANG_ID_CA = 1027,
  KER_LANG_ID_ZH_TW = 1028,
  KER_LANG_ID_ZH_CN = 2052,
  KER_LANG_ID_ZH_HK = 3076,
  KER_LANG_ID_ZH_SQ = 4100,
  KER_LANG_ID_HR = 1050,
  KER_LANG_ID_CS = 1029,
  KER_LANG_ID_DA = 1030,
  KER_LANG_ID_NL = 1043,
  KER_LANG_ID_NL_BE = 2067,
  KER_LANG_ID_EN = 9,
  KER_LANG_ID_EN_US = 1033,
  KER_LANG_ID_EN_GB = 2057,
  KER_LANG_ID_EN_AU = 3081,
  KER_LANG_ID_EN_CA = 4105,
  KER_LANG_ID_EN_NZ = 5129,
  KER_LANG_ID_EN_IR = 6153,
  KER_LANG_ID_EN_ZA = 7177,
  KER_LANG_ID_EN_JM = 8201,
  KER_LANG_ID_EN_CR = 9225,
  KER_LANG_ID_EN_BZ = 10249,
  KER_LANG_ID_EN_TT = 11273,
  KER_LANG_ID_ET = 1061,
  KER_LANG_ID_FO = 1080,
  KER_LANG_ID_FA = 1065,
  KER_LANG_ID_FI = 1035,
  KER_LANG_ID_FR = 1036,
  KER_LANG_ID_FR_BE = 2060,
  KER_LANG_ID_FR_CA = 3084,
  KER_LANG_ID_FR_CH = 4108,
  KER_LANG_ID_FR_LU = 5132,
  KER_LANG_ID_GD = 1084,
  KER_LANG_ID_GD_IE = 2108,
  KER_LANG_ID_DE = 1031,
  KER_LANG_ID_DE_CH = 2055,
  KER_LANG_ID_DE_AT = 3079,
  KER_LANG_ID_DE_LU = 4103,
  KER_LANG_ID_DE_LI = 5127,
  KER_LANG_ID_EL = 1032,
  KER_LANG_ID_HE = 1037,
  KER_LANG_ID_HI = 1081,
  KER_LANG_ID_HU = 1038,
  KER_LANG_ID_IS = 1039,
  KER_LANG_ID_IN = 1057,
  KER_LANG_ID_IT = 1040,
  KER_LANG_ID_IT_CH = 2064,
  KER_LANG_ID_JA = 1041,
  KER_LANG_ID_KO = 1042,
  KER_LANG_ID_KO_JO = 2066,
  KER_LANG_ID_LV = 1062,
  KER_LANG_ID_LT = 1063,
  KER_LANG_ID_MK = 1071,
  KER_LANG_ID_MS = 1086,
  KER_LANG_ID_MT = 1082,
  KER_LANG_ID_NO = 1044,
  KER_LANG_ID_NO_NY = 2068,
  KER_LANG_ID_PL = 1045,
  KER_LANG_ID_PT = 2070,
  KER_LANG_ID_PT_BR = 1046,
  KER_LANG_ID_RM = 1047,
  KER_LANG_ID_RO = 1048,
  KER_LANG_ID_RO_MO = 2072,
  KER_LANG_ID_RU = 1049,
  KER_LANG_ID_RU_MO = 2073,
  KER_LANG_ID_SZ = 1083,
  KER_LANG_ID_SR = 3098,
  KER_LANG_ID_SR_LA = 2074,
  KER_LANG_ID_SK = 1051,
  KER_LANG_ID_SL = 1060,
  KER_LANG_ID_SB = 1070,
  KER_LANG_ID_ES = 1034,
  KER_LANG_ID_ES_MX = 2058,
  KER_LANG_ID_ES_MS = 3082,
  KER_LANG_ID_ES_GT = 4106,
  KER_LANG_ID_ES_CR = 5130,
  KER_LANG_ID_ES_PA = 6154,
  KER_LANG_ID_ES_DO = 7178,
  KER_LANG_ID_ES_VE = 8202,
  KER_LANG_ID_ES_CO = 9226,
  KER_LANG_ID_ES_PE = 10250,
  KER_LANG_ID_ES_AR = 11274,
  KER_LANG_ID_ES_EC = 12298,
  KER_LANG_ID_ES_CL = 13322,
  KER_LANG_ID_ES_UY = 14346,
  KER_LANG_ID_ES_PY = 15370,
  KER_LANG_ID_ES_BO = 16394,
  KER_LANG_ID_ES_SV = 17418,
  KER_LANG_ID_ES_HN = 18442,
  KER_LANG_ID_ES_NI = 19466,
  KER_LANG_ID_ES_PR = 20490,
  KER_LANG_ID_SX = 1072,
  KER_LANG_ID_SV = 1053,
  KER_LANG_ID_SV_FI = 2077,
  KER_LANG_ID_TH = 1054,
  KER_LANG_ID_TS = 1073,
  KER_LANG_ID_TN = 1074,
  KER_LANG_ID_TR = 1055,
  KER_LANG_ID_UK = 1058,
  KER_LANG_ID_UR = 1056,
  KER_LANG_ID_VE = 1075,
  KER_LANG_ID_VI = 1066,
  KER_LANG_ID_XH = 1076,
  KER_LANG_ID_JI = 1085,
  KER_LANG_ID_ZU = 1077,
  KER_LANG_ID_ANY = 65535,
};
const char* KerLangIdToCode(uint16_t langId);
uint16_t KerLangIdParent(uint16_t langId);
int KerLangTableSize();
