// The RFC 4475 and RFC 5118 torture messages, read where they lie: zr-sip-parse must exit 0 on every
// "parse" and "semantic" row and 1 on every "reject" row (or as the "alt" column allows), and print
// the value the "fact" column names. The rows the parser takes on purpose, and the facts it prints
// in another form, are listed below with the rule behind each.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

struct Row {
  std::string File, Verdict, Alt, Fact;
};

std::vector<Row> Rows() {
  std::ifstream in(std::string(SIP_TORTURE_DIR) + "/cases.tsv");
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
    if (cols.size() >= 8) rows.push_back({cols[0], cols[4], cols[6], cols[7]});
  }
  return rows;
}

// Malformed messages whose faults lie only in header values: a bad value drops its header and never
// fails the message, a Content-Length that is no number leaves the datagram's body to its end, and
// the first of two Content-Length values counts.
const std::map<std::string, std::string> kTakenOnPurpose = {
    {"badinv01.dat", "the empty Via and Contact parameters drop those headers"},
    {"ncl.dat", "Content-Length -999 is no number: the body runs to the end of the datagram"},
    {"scalar02.dat", "the overlarge CSeq, Max-Forwards and Expires values drop those headers"},
    {"scalarlg.dat", "the overlarge CSeq and Retry-After values drop those headers"},
    {"mcl01.dat", "the first Content-Length counts"},
};

// Facts printed in another form than the file's.
const std::map<std::string, std::string> kFactWrittenOtherwise = {
    {"bext01.dat", "Require tags outside the vocabulary are not kept"},
    {"invut.dat", "a content type outside the vocabulary is kept as -1"},
    {"sdp01.dat", "Accept keeps the known content types only"},
    {"regescrt.dat", "headers embedded in a URI are parsed into fields, not written back into it"},
    {"via-received-param-with-delim.dat", "received is printed as the address, without brackets"},
    {"ipv4-mapped-ipv6.dat", "IPv6 addresses are written in their canonical form"},
    {"ipv6-correct-abnf-2-colons.dat", "IPv6 addresses are written in their canonical form"},
};

struct ToolRun {
  int Exit;
  std::string Out;
};

ToolRun Tool(const std::string& file) {
  std::string cmd =
      std::string(SIP_PARSE_TOOL) + " --no-tree --datagram '" + SIP_TORTURE_DIR + "/" + file + "'";
  FILE* f = popen(cmd.c_str(), "r");
  ToolRun r{-1, ""};
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.Out.append(buf, n);
  int status = pclose(f);
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(SipTorture, EveryRowGetsItsVerdictAndFact) {
  if (!std::filesystem::exists(std::string(SIP_TORTURE_DIR) + "/cases.tsv"))
    GTEST_SKIP() << "no torture corpus at " << SIP_TORTURE_DIR << " (set SIP_TORTURE_DIR)";
  std::vector<Row> rows = Rows();
  ASSERT_GE(rows.size(), 60u) << "cases.tsv not found under " << SIP_TORTURE_DIR;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.File);
    ToolRun r = Tool(row.File);
    ASSERT_TRUE(r.Exit == 0 || r.Exit == 1) << r.Exit << "\n" << r.Out;
    if (row.Verdict == "reject") {
      bool mayParse = row.Alt == "parse" || kTakenOnPurpose.count(row.File);
      if (!mayParse) {
        EXPECT_EQ(1, r.Exit) << r.Out;
      }
      if (kTakenOnPurpose.count(row.File)) {
        EXPECT_EQ(0, r.Exit) << kTakenOnPurpose.at(row.File);
      }
    } else {
      bool mayReject = row.Alt == "reject";
      if (!mayReject) {
        EXPECT_EQ(0, r.Exit) << r.Out;
      }
    }
    if (r.Exit == 0 && row.Fact != "-" && !kFactWrittenOtherwise.count(row.File)) {
      EXPECT_NE(std::string::npos, r.Out.find("  " + row.Fact + "\n")) << row.Fact << "\n" << r.Out;
    }
  }
}

// Every file joined into one stream, fed whole, byte by byte and in random pieces: the same messages.
TEST(SipTorture, TheJoinedCorpusParsesAlikeInAnyPieces) {
  if (!std::filesystem::exists(std::string(SIP_TORTURE_DIR) + "/cases.tsv"))
    GTEST_SKIP() << "no torture corpus at " << SIP_TORTURE_DIR << " (set SIP_TORTURE_DIR)";
  std::string joined;
  for (const Row& row : Rows()) {
    std::ifstream in(std::string(SIP_TORTURE_DIR) + "/" + row.File, std::ios::binary);
    joined.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(joined.size(), 20000u);
  auto run = [&](auto nextPiece) {
    BnfParser p;
    SipParserConfig c;
    SipParserConfigInit(&c);
    c.Stream = 1;
    SipParserInit(&p, &c);
    for (size_t at = 0; at < joined.size();) {
      size_t n = std::min(nextPiece(), joined.size() - at);
      BnfParserFeed(&p, joined.data() + at, uint32_t(n));
      at += n;
    }
    std::vector<std::string> out;
    while (KerMess* m = BnfParserTakeMessage(&p, nullptr, nullptr)) {
      out.push_back(Payload(m));
      KerMessRelease(m);
    }
    SipParserDestroy(&p);
    return out;
  };
  std::mt19937 rng(3);
  std::vector<std::string> whole = run([&] { return joined.size(); });
  EXPECT_GT(whole.size(), 30u);
  auto same = [&](const std::vector<std::string>& other) {
    if (other.size() != whole.size()) return std::string("count ") + std::to_string(other.size());
    for (size_t i = 0; i < whole.size(); ++i)
      if (other[i] != whole[i]) return "message " + std::to_string(i);
    return std::string("same");
  };
  EXPECT_EQ("same", same(run([] { return size_t(1); })));
  EXPECT_EQ("same", same(run([&] { return size_t(1 + rng() % 97); })));
}

TEST(SipTorture, ToolRefusesUnknownOptionsAndHelps) {
  FILE* f = popen((std::string(SIP_PARSE_TOOL) + " --help").c_str(), "r");
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  EXPECT_EQ(0, WEXITSTATUS(pclose(f)));
  EXPECT_NE(std::string::npos, std::string(buf, n).find("usage: zr-sip-parse"));
  f = popen((std::string(SIP_PARSE_TOOL) + " --bogus 2>/dev/null").c_str(), "r");
  EXPECT_EQ(2, WEXITSTATUS(pclose(f)));
}

}  // namespace
