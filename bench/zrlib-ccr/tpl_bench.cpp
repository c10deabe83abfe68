// Pattern match and template expansion of the complex router on the worked examples, beside PCRE2
// with its JIT doing the same work: the same three-way answer for patterns (a partial match is "not
// yet") and the same output text for templates. Rounds alternate the two sides; medians of the
// rounds are printed, as nanoseconds per operation, with the ratio PCRE2 / ours (above 1: ours is
// quicker) and the load average.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/call/ccr/CcrTemplate.h"

namespace {

struct PatternCase {
  const char* Data;
  const char* Pattern;  // ours
  const char* Regex;    // the same rule for PCRE2, anchored
  int Rc;               // the expected answer of both
};

// The rule's answer from PCRE2: a match 2, a partial match (the data ran out) 1, else 0.
const PatternCase kPatterns[] = {
    {"56789", "56[2]9", "^56..9", 2}, {"567", "56[2]9", "^56..9", 1}, {"57", "56[2]9", "^56..9", 0},
    {"5599", "[?]99", "^.*?99", 2},   {"5678", "[?]99", "^.*?99", 1},
};

struct TemplateCase {
  const char* Source;
  const char* Template;  // ours, on the calling number
  const char* Regex;     // PCRE2: the whole source replaced by Replace
  const char* Replace;
  const char* Out;
};

// Each regex spans the whole source from ^ to $, so the substitution leaves nothing but Replace.
// In the first row the regex skips one character and captures at most three, which turns 0987654
// into 987. In the second row the lazy prefix leaves at most two characters for the group, which
// gives 54.
const TemplateCase kTemplates[] = {
    {"0987654", "[C2-5]", "^.(.{0,3}).*$", "$1", "987"},
    {"0987654", "[C!3-]", "^.*?(.{0,2})$", "$1", "54"},
    {"4900789", "[C\"00\",1,1-]", "^.*?00(.*)$", "$1", "789"},
    {"56789", "00[C3-]", "^.{0,2}(.*)$", "00$1", "00789"},
};

// Plain handles with no destructor, so copying one into a vector is harmless and main frees each
// pair once at its end. The match data is scratch space reused by every call on the pattern, so
// one Regex must not be used by two threads at once.
struct Regex {
  pcre2_code* Code = nullptr;
  pcre2_match_data* Match = nullptr;
};

Regex Compile(const char* re) {
  int err;
  PCRE2_SIZE off;
  Regex r;
  r.Code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_DOTALL,
                         &err, &off, nullptr);
  if (r.Code == nullptr) {
    fprintf(stderr, "bad regex %s\n", re);
    exit(2);
  }
  // pcre2_match uses JIT code only for a mode compiled here, and otherwise falls back to the
  // interpreter. The patterns are run with PARTIAL_HARD and the templates need complete matching,
  // so both modes are requested. A failure ends the program because the figures would no longer be
  // those of the JIT.
  if (pcre2_jit_compile(r.Code, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_HARD) != 0) {
    fprintf(stderr, "no JIT for %s\n", re);
    exit(2);
  }
  r.Match = pcre2_match_data_create_from_pattern(r.Code, nullptr);
  return r;
}

int PcrePattern(const Regex& r, const char* data) {
  // With PARTIAL_HARD, needing a character beyond the end of the data yields PCRE2_ERROR_PARTIAL.
  // On ^56..9 the data 567 runs out at the fourth character and gives 1, while 57 already fails at
  // its second and gives 0.
  int rc = pcre2_match(r.Code, reinterpret_cast<PCRE2_SPTR>(data), strlen(data), 0, PCRE2_PARTIAL_HARD,
                       r.Match, nullptr);
  return rc > 0 ? 2 : rc == PCRE2_ERROR_PARTIAL ? 1 : 0;
}

int PcreTemplate(const Regex& r, const TemplateCase& c, char* out, uint32_t size) {
  // In and out parameter: the buffer's capacity on entry, the length of the result on return. It
  // therefore has to be set again for each call.
  PCRE2_SIZE len = size;
  int rc = pcre2_substitute(r.Code, reinterpret_cast<PCRE2_SPTR>(c.Source), PCRE2_ZERO_TERMINATED, 0, 0,
                            r.Match, nullptr, reinterpret_cast<PCRE2_SPTR>(c.Replace), PCRE2_ZERO_TERMINATED,
                            reinterpret_cast<PCRE2_UCHAR*>(out), &len);
  // Without the global option at most one substitution is made, so 1 is success, 0 means no match
  // and a negative value is an error.
  return rc == 1;
}

int OursTemplate(const TemplateCase& c, char* out, uint32_t size) {
  // The context is built anew for each expansion, so filling it is part of the time measured for
  // our side.
  CcrTemplateCtx ctx;
  ctx.Template = c.Template;
  ctx.Out = out;
  ctx.Size = size;
  ctx.Src[CCR_TPL_SRC_CALLING] = c.Source;
  return CcrTemplateExpand(&ctx);
}

// Writing each loop's sum to a volatile keeps the compiler from discarding the timed work as
// unused.
volatile int gSink;

template <class F>
double NsPerOp(long ops, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(ops);
}

// Takes a copy, so sorting leaves the caller's values in round order. The vector must not be
// empty, which main ensures by requiring at least one round. An even count averages the middle
// two: 1, 2, 3, 10 gives 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf(
        "usage: zrlib_ccr_tpl_bench [ROUNDS [LOOPS]]\n"
        "Pattern match and template expansion on the worked examples beside PCRE2-JIT;\n"
        "ROUNDS (default 21) alternating rounds of LOOPS (default 200000) passes over the examples.\n");
    return 0;
  }
  const int rounds = argc > 1 ? atoi(argv[1]) : 21;
  const long loops = argc > 2 ? atol(argv[2]) : 200000;
  // atoi and atol return 0 for text that is not a number, so such arguments are rejected here too.
  if (rounds < 1 || loops < 1) {
    fprintf(stderr, "ROUNDS and LOOPS must be positive (see --help)\n");
    return 2;
  }
  // Entry i of each vector belongs to entry i of its case table; the checks and the timed loops
  // rely on that shared index.
  std::vector<Regex> pre, tre;
  for (const PatternCase& c : kPatterns) pre.push_back(Compile(c.Regex));
  for (const TemplateCase& c : kTemplates) tre.push_back(Compile(c.Regex));

  // Both sides must give the same answers before they are timed.
  char out[CCR_TPL_NUMBER_SIZE];
  for (size_t i = 0; i < std::size(kPatterns); ++i) {
    const PatternCase& c = kPatterns[i];
    int ours = CcrPatternMatch(c.Data, c.Pattern), theirs = PcrePattern(pre[i], c.Data);
    if (ours != c.Rc || theirs != c.Rc) {
      fprintf(stderr, "pattern %s on %s: ours %d, PCRE2 %d, expected %d\n", c.Pattern, c.Data, ours, theirs,
              c.Rc);
      return 1;
    }
  }
  for (size_t i = 0; i < std::size(kTemplates); ++i) {
    const TemplateCase& c = kTemplates[i];
    if (!OursTemplate(c, out, sizeof out) || strcmp(out, c.Out) != 0) {
      fprintf(stderr, "template %s on %s: ours '%s', expected %s\n", c.Template, c.Source, out, c.Out);
      return 1;
    }
    if (!PcreTemplate(tre[i], c, out, sizeof out) || strcmp(out, c.Out) != 0) {
      fprintf(stderr, "template %s on %s: PCRE2 '%s', expected %s\n", c.Regex, c.Source, out, c.Out);
      return 1;
    }
  }

  // One operation is one case, not one pass: the default 200000 loops over five patterns make
  // 1000000 operations.
  const long pOps = loops * long(std::size(kPatterns)), tOps = loops * long(std::size(kTemplates));
  std::vector<double> pOurs, pPcre, tOurs, tPcre;
  for (int r = 0; r < rounds; ++r) {
    auto ourPatterns = [&] {
      int s = 0;
      for (long l = 0; l < loops; ++l)
        for (const PatternCase& c : kPatterns) s += CcrPatternMatch(c.Data, c.Pattern);
      gSink = s;
    };
    auto pcrePatterns = [&] {
      int s = 0;
      for (long l = 0; l < loops; ++l)
        for (size_t i = 0; i < std::size(kPatterns); ++i) s += PcrePattern(pre[i], kPatterns[i].Data);
      gSink = s;
    };
    auto ourTemplates = [&] {
      int s = 0;
      // Adding the first output character makes the sum depend on the text written as well as on
      // the return value.
      for (long l = 0; l < loops; ++l)
        for (const TemplateCase& c : kTemplates) s += OursTemplate(c, out, sizeof out) + out[0];
      gSink = s;
    };
    auto pcreTemplates = [&] {
      int s = 0;
      for (long l = 0; l < loops; ++l)
        for (size_t i = 0; i < std::size(kTemplates); ++i)
          s += PcreTemplate(tre[i], kTemplates[i], out, sizeof out) + out[0];
      gSink = s;
    };
    // Odd rounds start with PCRE2, even rounds with ours.
    if (r % 2) {
      pPcre.push_back(NsPerOp(pOps, pcrePatterns));
      pOurs.push_back(NsPerOp(pOps, ourPatterns));
      tPcre.push_back(NsPerOp(tOps, pcreTemplates));
      tOurs.push_back(NsPerOp(tOps, ourTemplates));
    } else {
      pOurs.push_back(NsPerOp(pOps, ourPatterns));
      pPcre.push_back(NsPerOp(pOps, pcrePatterns));
      tOurs.push_back(NsPerOp(tOps, ourTemplates));
      tPcre.push_back(NsPerOp(tOps, pcreTemplates));
    }
  }
  double load[3] = {0, 0, 0};
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    // Averages of -1 mean that the file was read but not understood; zeros remain when it could
    // not be opened.
    if (fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = load[1] = load[2] = -1;
    fclose(f);
  }
  std::vector<double> pRatio, tRatio;
  for (int r = 0; r < rounds; ++r) {
    // Ratios are taken within a round, where both sides ran close together, and only then reduced
    // to a median. The printed ratio can thus differ from the quotient of the printed medians:
    // ours 10, 20, 30 against 20, 20, 90 gives ratios 2, 1, 3 and a median of 2, though both
    // medians are 20.
    pRatio.push_back(pPcre[size_t(r)] / pOurs[size_t(r)]);
    tRatio.push_back(tPcre[size_t(r)] / tOurs[size_t(r)]);
  }
  printf("rounds %d, loops %ld, load average %.2f %.2f %.2f\n", rounds, loops, load[0], load[1], load[2]);
  printf("%-18s %12s %12s %10s\n", "", "ours ns/op", "PCRE2 ns/op", "ratio");
  printf("%-18s %12.1f %12.1f %10.2f\n", "pattern match", Median(pOurs), Median(pPcre), Median(pRatio));
  printf("%-18s %12.1f %12.1f %10.2f\n", "template expand", Median(tOurs), Median(tPcre), Median(tRatio));
  for (const Regex& r : pre) pcre2_match_data_free(r.Match), pcre2_code_free(r.Code);
  for (const Regex& r : tre) pcre2_match_data_free(r.Match), pcre2_code_free(r.Code);
  return 0;
}
