// An independent reader as anchor: every torture message both parsers take must give the same
// start line, Request-URI, Call-ID, CSeq, From/To URI and tag, Vias (transport, sent-by, branch),
// Contact hosts, Max-Forwards and Content-Length, read by us and by libosip2 from the same bytes;
// and the same again after our writer has written the message back.
#include <gtest/gtest.h>
#include <osipparser2/osip_parser.h>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zrlib/sip/syntax/SipVocabulary.h"
#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = char(tolower(uint8_t(c)));
  return s;
}

std::string S(const char* p) {
  return p ? p : "";
}

// The fields compared, one "name=value" line each, in a fixed order.
std::string Ours(KerMess* m) {
  std::ostringstream o;
  SIP_S_MSG_HEAD_BASE* h = Head(m);
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  if (h->Method >= 0)
    o << "method=" << SipMethodText(h->Method) << "\n";
  else if (void* t = KerIeFindChild(head, SIP_IE_MSG_HEAD_METHOD))
    o << "method=" << Text(t) << "\n";
  else
    o << "status=" << h->StatusCode << "\n";
  if (void* uri = KerIeFindChild(head, SIP_IE_MSG_URI)) {
    void* host = KerIeFindChild(uri, SIP_IE_MSG_HOST_NAME);
    o << "ruri=" << ChildText(uri, SIP_IE_MSG_USER_INFO) << "@" << (host ? Lower(Text(host)) : "") << "\n";
  }
  o << "call-id=" << Text(KerMessFindIe(m, SIP_IE_MSG_HF_CALL_ID)) << "\n";
  if (auto* c = static_cast<SIP_S_MSG_CSEQ*>(KerMessFindIe(m, SIP_IE_MSG_HF_CSEQ))) {
    const SipVocabEntry* e = SipVocabName(SIP_VOCAB_METHOD, c->Method);
    o << "cseq=" << c->Sequence << " " << (e ? e->Text : Text(KerMessFindIe(m, SIP_IE_MSG_HF_CSEQ_METHOD)))
      << "\n";
  }
  for (int32_t id : {int32_t(SIP_IE_MSG_HF_FROM), int32_t(SIP_IE_MSG_HF_TO)}) {
    void* a = KerMessFindIe(m, id);
    void* uri = a ? KerIeFindChild(a, SIP_IE_MSG_URI) : nullptr;
    if (!uri) continue;
    o << "addr=" << ChildText(uri, SIP_IE_MSG_USER_INFO) << "@" << Lower(ChildText(uri, SIP_IE_MSG_HOST_NAME))
      << " tag=" << ChildText(a, SIP_IE_MSG_TAG) << "\n";
  }
  for (void* v = KerMessFindIe(m, SIP_IE_MSG_HF_VIA); v; v = KerMessFindNextIe(m, v, SIP_IE_MSG_HF_VIA)) {
    auto* vb = static_cast<SIP_S_MSG_VIA_BASE*>(KerIeFindChild(v, SIP_IE_MSG_VIA_BASE));
    auto* br = static_cast<SIP_S_MSG_BRANCH*>(KerIeFindChild(v, SIP_IE_MSG_BRANCH));
    o << "via=" << Lower(ChildText(v, SIP_IE_MSG_HOST_NAME)) << ":" << vb->HostAddr.Port
      << " branch=" << (br ? br->Id : "(none)") << "\n";
  }
  for (void* c = KerMessFindIe(m, SIP_IE_MSG_HF_CONTACT); c;
       c = KerMessFindNextIe(m, c, SIP_IE_MSG_HF_CONTACT))
    o << "contact=" << Lower(ChildText(KerIeFindChild(c, SIP_IE_MSG_URI), SIP_IE_MSG_HOST_NAME)) << "\n";
  if (auto* n = static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_MAX_FORWARDS)))
    o << "max-forwards=" << *n << "\n";
  if (auto* n = static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_LENGTH)))
    o << "content-length=" << *n << "\n";
  return o.str();
}

std::string Host(const osip_uri_t* u) {
  std::string h = Lower(S(u->host));
  if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  return h;
}

std::string User(const osip_uri_t* u) {
  if (!u->username) return "(none)";
  std::string s = u->username;
  std::string out;  // libosip2 keeps the user part escaped
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Theirs(osip_message_t* m) {
  std::ostringstream o;
  if (m->sip_method)
    o << "method=" << m->sip_method << "\n";
  else
    o << "status=" << m->status_code << "\n";
  if (m->req_uri) o << "ruri=" << User(m->req_uri) << "@" << Host(m->req_uri) << "\n";
  osip_call_id_t* cid = osip_message_get_call_id(m);
  o << "call-id=" << (cid ? S(cid->number) + (cid->host ? "@" + S(cid->host) : "") : "(none)") << "\n";
  if (m->cseq) o << "cseq=" << strtoul(m->cseq->number, nullptr, 10) << " " << S(m->cseq->method) << "\n";
  for (osip_from_t* a : {m->from, static_cast<osip_from_t*>(m->to)}) {
    if (!a || !a->url || !a->url->host) continue;
    osip_generic_param_t* tag = nullptr;
    osip_from_get_tag(a, &tag);
    o << "addr=" << User(a->url) << "@" << Host(a->url) << " tag=" << (tag ? S(tag->gvalue) : "(none)")
      << "\n";
  }
  for (int i = 0; i < osip_list_size(&m->vias); ++i) {
    auto* v = static_cast<osip_via_t*>(osip_list_get(&m->vias, i));
    osip_generic_param_t* br = nullptr;
    osip_via_param_get_byname(v, const_cast<char*>("branch"), &br);
    std::string host = Lower(S(v->host));
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    o << "via=" << host << ":" << (v->port ? strtoul(v->port, nullptr, 10) : 0)
      << " branch=" << (br && br->gvalue ? S(br->gvalue) : "(none)") << "\n";
  }
  for (int i = 0; i < osip_list_size(&m->contacts); ++i) {
    auto* c = static_cast<osip_contact_t*>(osip_list_get(&m->contacts, i));
    o << "contact=" << (c->url ? Host(c->url) : "*") << "\n";
  }
  osip_header_t* mf = nullptr;
  if (osip_message_get_max_forwards(m, 0, &mf) >= 0 && mf)
    o << "max-forwards=" << strtoul(S(mf->hvalue).c_str(), nullptr, 10) << "\n";
  if (m->content_length) o << "content-length=" << strtoul(m->content_length->value, nullptr, 10) << "\n";
  return o.str();
}

// Rows where a difference is the torture itself (a value one reader drops and the other keeps).
const char* const kDiffer[] = {
    "escnull.dat",   // %00 in user parts: libosip2's C strings end there
    "unksm2.dat",    // From and To of other schemes have no host for libosip2
    "regbadct.dat",  // a Contact with "?" outside angle brackets: dropped by us, kept by libosip2
    "ncl.dat",       // Content-Length -999: no number for us, a (wrapped) one for libosip2
    "scalar02.dat",
    "scalarlg.dat",  // an overlarge CSeq: dropped by us, wrapped by libosip2
    "inv2543.dat",   // no Content-Length: libosip2 makes one from the body
    "ipv4-mapped-ipv6.dat",
    "ipv6-correct-abnf-2-colons.dat",  // written back in canonical IPv6 form
};

// A message without Content-Length gets "Content-Length: 0" when written: that line is left out
// of the comparison after writing.
std::string NoLength(const std::string& fields) {
  size_t at = fields.find("content-length=");
  return at == std::string::npos ? fields : fields.substr(0, at);
}

bool Differs(const std::string& f) {
  for (const char* d : kDiffer)
    if (f == d) return true;
  return false;
}

std::vector<std::string> Files() {
  std::ifstream in(std::string(SIP_TORTURE_DIR) + "/cases.tsv");
  std::vector<std::string> files;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) files.push_back(line.substr(0, line.find('\t')));
  return files;
}

std::string Read(const std::string& f) {
  std::ifstream in(std::string(SIP_TORTURE_DIR) + "/" + f, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SipOsipAnchor, BothReadersAgreeBeforeAndAfterWriting) {
  if (!std::filesystem::exists(std::string(SIP_TORTURE_DIR) + "/cases.tsv"))
    GTEST_SKIP() << "no torture corpus at " << SIP_TORTURE_DIR << " (set SIP_TORTURE_DIR)";
  ASSERT_EQ(0, parser_init());
  int compared = 0;
  for (const std::string& f : Files()) {
    std::string bytes = Read(f);
    Parsed ours = ParseDatagram(bytes);
    if (ours.size() != 1 || Desc(ours[0]).Result != 0 || Differs(f)) continue;
    osip_message_t* theirs = nullptr;
    osip_message_init(&theirs);
    int rc = osip_message_parse(theirs, bytes.data(), bytes.size());
    if (rc == 0) {
      ++compared;
      EXPECT_EQ(Theirs(theirs), Ours(ours[0])) << f;
      // Written back by us, read again by both.
      std::string written = Write(ours[0]);
      Parsed again = ParseDatagram(written);
      osip_message_t* back = nullptr;
      osip_message_init(&back);
      ASSERT_EQ(0, osip_message_parse(back, written.data(), written.size())) << f << "\n" << written;
      EXPECT_EQ(NoLength(Ours(ours[0])), NoLength(Ours(again[0]))) << f;
      EXPECT_EQ(NoLength(Theirs(theirs)), NoLength(Theirs(back))) << f << "\n" << written;
      osip_message_free(back);
    }
    osip_message_free(theirs);
  }
  EXPECT_GT(compared, 25);
}

}  // namespace
