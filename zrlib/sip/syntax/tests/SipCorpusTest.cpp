// The capture corpus (tests/corpus: sipp, Kamailio and baresip on loopback) read by us, by libosip2
// and by sofia-sip from the same bytes: start line, Request-URI, Call-ID, CSeq, From/To URI and tag,
// each Via (transport, sent-by, branch, rport, received), Contact URIs with their parameters,
// expires and q, Route and Record-Route URIs, Max-Forwards, Expires, Content-Type and
// Content-Length must agree; the same again after our writer wrote each message back, with every
// Record-Route line byte-equal. The joined corpus as one stream gives the same messages in order,
// fed whole, byte by byte and in random pieces.
#include <gtest/gtest.h>
#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_protos.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/sip/syntax/SipVocabulary.h"
#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char above 7F
  // can have.
  for (char& c : s) c = char(tolower(uint8_t(c)));
  return s;
}

// Both libraries use null for a missing part, and building a std::string from null is undefined.
// Missing and empty therefore look the same from here on.
std::string S(const char* p) { return p ? p : ""; }

std::string Unescape(const char* p) {
  if (!p) return "";
  std::string s = p, out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign is decoded when two hex digits follow, otherwise it is copied as it is. The
    // text is walked once, so %2541 gives %41 and not A. The hex check also keeps stoi from
    // throwing.
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string StripBrackets(std::string h) {
  h = Lower(h);
  // Turns [2001:DB8::1] into 2001:db8::1, so that readers that keep the brackets agree with those
  // that drop them. The last character is cut without a look at it, so the input has to be a bare
  // host without a port.
  if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  return h;
}

// A URI as compared: user@host:port and its parameters, lower case, sorted.
std::string UriKey(const std::string& user, const std::string& host, unsigned port, std::set<std::string> params) {
  // Port 0 stands for no port given, which therefore differs from an explicit 5060. The user part
  // keeps its case. For example alice, [2001:DB8::1], 5060 and lr give alice@2001:db8::1:5060;lr.
  std::string out = user + "@" + StripBrackets(host) + ":" + std::to_string(port);
  for (const std::string& p : params) out += ";" + Lower(p);
  return out;
}

std::set<std::string> SplitParams(const std::string& text) {
  std::set<std::string> out;
  std::stringstream in(text);
  std::string item;
  // Empty items are dropped, so ;lr;;Transport=UDP gives lr and transport=udp. The set sorts them,
  // so the order in the message does not count.
  while (std::getline(in, item, ';'))
    if (!item.empty()) out.insert(Lower(item));
  return out;
}

// ---- ours ----

std::string OurUri(void* uri) {
  // The two library versions return the same text for a missing URI, so the three still compare
  // equal.
  if (!uri) return "(none)";
  auto* b = static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE));
  std::set<std::string> params;
  // Our parser keeps transport, maddr, ttl and lr apart from the other parameters, while the
  // libraries list them all together. They are turned back into parameter text here so that the
  // sets match. A negative Transport means none was given.
  if (b && b->Transport >= 0)
    if (const SipVocabEntry* e = SipVocabName(SIP_VOCAB_TRANSPORT, b->Transport))
      params.insert("transport=" + Lower(e->Text));
  if (void* maddr = KerIeFindChild(uri, SIP_IE_MSG_MADDR)) params.insert("maddr=" + Text(maddr));
  if (b && b->Ttl > 0) params.insert("ttl=" + std::to_string(b->Ttl));
  if (b && b->Lr) params.insert("lr");
  if (void* other = KerIeFindChild(uri, SIP_IE_MSG_URI_OTHER_PARAMS))
    for (const std::string& p : SplitParams(Text(other))) params.insert(p);
  std::string user = KerIeFindChild(uri, SIP_IE_MSG_USER_INFO) ? ChildText(uri, SIP_IE_MSG_USER_INFO) : "";
  return UriKey(user, ChildText(uri, SIP_IE_MSG_HOST_NAME), b ? b->HostAddr.Port : 0, params);
}

// Ours, Osip and Sofia have to produce the same lines, with the same keys in the same order,
// because the results are compared as whole strings. A field added to one of them has to be added
// to the other two. WithLength and NoQ also rely on the key names and on where they stand.
std::string Ours(KerMess* m) {
  std::ostringstream o;
  SIP_S_MSG_HEAD_BASE* h = Head(m);
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  // A negative Method marks a response.
  if (h->Method >= 0)
    o << "method=" << SipMethodText(h->Method) << "\n";
  else
    o << "status=" << h->StatusCode << "\n";
  if (void* uri = KerIeFindChild(head, SIP_IE_MSG_URI)) o << "ruri=" << OurUri(uri) << "\n";
  o << "call-id=" << Text(KerMessFindIe(m, SIP_IE_MSG_HF_CALL_ID)) << "\n";
  if (auto* c = static_cast<SIP_S_MSG_CSEQ*>(KerMessFindIe(m, SIP_IE_MSG_HF_CSEQ))) {
    // A method outside the vocabulary has no entry, so its text comes from the separate element
    // that holds the method as received.
    const SipVocabEntry* e = SipVocabName(SIP_VOCAB_METHOD, c->Method);
    o << "cseq=" << c->Sequence << " " << (e ? e->Text : Text(KerMessFindIe(m, SIP_IE_MSG_HF_CSEQ_METHOD))) << "\n";
  }
  for (int32_t id : {int32_t(SIP_IE_MSG_HF_FROM), int32_t(SIP_IE_MSG_HF_TO)}) {
    void* a = KerMessFindIe(m, id);
    if (!a) continue;
    void* tag = KerIeFindChild(a, SIP_IE_MSG_TAG);
    o << (id == SIP_IE_MSG_HF_FROM ? "from=" : "to=") << OurUri(KerIeFindChild(a, SIP_IE_MSG_URI))
      << " tag=" << (tag ? Text(tag) : "") << "\n";
  }
  for (void* v = KerMessFindIe(m, SIP_IE_MSG_HF_VIA); v; v = KerMessFindNextIe(m, v, SIP_IE_MSG_HF_VIA)) {
    auto* vb = static_cast<SIP_S_MSG_VIA_BASE*>(KerIeFindChild(v, SIP_IE_MSG_VIA_BASE));
    auto* br = static_cast<SIP_S_MSG_BRANCH*>(KerIeFindChild(v, SIP_IE_MSG_BRANCH));
    const SipVocabEntry* t = SipVocabName(SIP_VOCAB_TRANSPORT, vb->Transport);
    o << "via=" << (t ? Lower(t->Text) : "?") << " " << StripBrackets(ChildText(v, SIP_IE_MSG_HOST_NAME)) << ":"
      << vb->HostAddr.Port << " branch=" << (br ? br->Id : "");
    // ReceivedAddr holds two parameters: its port is the rport value and its address the received
    // value. A bare rport has port 0 and prints as an empty value, so it stays distinct from a Via
    // without rport.
    if (vb->Rport) o << " rport=" << (vb->ReceivedAddr.Port ? std::to_string(vb->ReceivedAddr.Port) : "");
    // Version 0 means there was no received parameter. The address is printed from its binary
    // form, while the libraries print the text of the message, so the corpus has to spell
    // addresses the way NetAddrToText does.
    if (vb->ReceivedAddr.Ip.Version) {
      char ip[64];
      NetAddrToText(&vb->ReceivedAddr.Ip, ip, sizeof ip);
      o << " received=" << ip;
    }
    o << "\n";
  }
  for (void* c = KerMessFindIe(m, SIP_IE_MSG_HF_CONTACT); c; c = KerMessFindNextIe(m, c, SIP_IE_MSG_HF_CONTACT)) {
    auto* cb = static_cast<SIP_S_MSG_CONTACT_BASE*>(KerIeFindChild(c, SIP_IE_MSG_CONTACT_BASE));
    o << "contact=" << OurUri(KerIeFindChild(c, SIP_IE_MSG_URI));
    // Negative means absent. An expires of 0 is a real value and has to be printed.
    if (cb && cb->Expires >= 0) o << " expires=" << cb->Expires;
    if (cb && cb->Q >= 0) o << " q=" << cb->Q;
    o << "\n";
  }
  // All Route lines come before all Record-Route lines, wherever they stood in the message; within
  // each kind the order is kept and compared.
  for (int32_t id : {int32_t(SIP_IE_MSG_HF_ROUTE), int32_t(SIP_IE_MSG_HF_RECORD_ROUTE)})
    for (void* r = KerMessFindIe(m, id); r; r = KerMessFindNextIe(m, r, id))
      o << (id == SIP_IE_MSG_HF_ROUTE ? "route=" : "record-route=") << OurUri(KerIeFindChild(r, SIP_IE_MSG_URI))
        << "\n";
  if (auto* n = static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_MAX_FORWARDS))) o << "max-forwards=" << *n << "\n";
  if (auto* n = static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_EXPIRES))) o << "expires=" << *n << "\n";
  // A type missing from the vocabulary prints no line here, while the libraries would still print
  // theirs, so the comparison would fail.
  if (auto* n = static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_TYPE)))
    if (const SipVocabEntry* e = SipVocabName(SIP_VOCAB_CONTENT_TYPE, *n)) o << "content-type=" << Lower(e->Text) << "\n";
  if (auto* n = static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_LENGTH)))
    o << "content-length=" << *n << "\n";
  return o.str();
}

// ---- libosip2 ----

std::set<std::string> OsipParams(osip_list_t* list) {
  std::set<std::string> out;
  for (int i = 0; i < osip_list_size(list); ++i) {
    auto* p = static_cast<osip_generic_param_t*>(osip_list_get(list, i));
    // A parameter without a value stays a bare name, such as lr and not lr=, as in the text split
    // for the other readers.
    out.insert(p->gvalue ? S(p->gname) + "=" + S(p->gvalue) : S(p->gname));
  }
  return out;
}

std::string OsipUri(osip_uri_t* u) {
  if (!u) return "(none)";
  return UriKey(Unescape(u->username), S(u->host), u->port ? unsigned(strtoul(u->port, nullptr, 10)) : 0,
                OsipParams(&u->url_params));
}

// An empty result can mean a missing parameter or one without a value; present tells the two
// apart. Names ignore case and the first match wins.
std::string OsipParam(osip_list_t* list, const char* name, bool* present = nullptr) {
  for (int i = 0; i < osip_list_size(list); ++i) {
    auto* p = static_cast<osip_generic_param_t*>(osip_list_get(list, i));
    if (p->gname && strcasecmp(p->gname, name) == 0) {
      if (present) *present = true;
      return S(p->gvalue);
    }
  }
  if (present) *present = false;
  return "";
}

std::string Osip(osip_message_t* m) {
  std::ostringstream o;
  if (m->sip_method)
    o << "method=" << m->sip_method << "\n";
  else
    o << "status=" << m->status_code << "\n";
  if (m->req_uri) o << "ruri=" << OsipUri(m->req_uri) << "\n";
  osip_call_id_t* cid = osip_message_get_call_id(m);
  // libosip2 splits a Call-ID at the @ into number and host, so the two are joined again.
  o << "call-id=" << (cid ? S(cid->number) + (cid->host ? "@" + S(cid->host) : "") : "(none)") << "\n";
  // The number goes through strtoul so that leading zeros vanish, as they do in the integers of
  // the other two.
  if (m->cseq) o << "cseq=" << strtoul(m->cseq->number, nullptr, 10) << " " << S(m->cseq->method) << "\n";
  // libosip2 declares its To type as the same structure as From, so one loop serves both. The
  // pointer comparison below picks the label.
  for (osip_from_t* a : {m->from, static_cast<osip_from_t*>(m->to)}) {
    if (!a) continue;
    osip_generic_param_t* tag = nullptr;
    osip_from_get_tag(a, &tag);
    o << (a == m->from ? "from=" : "to=") << OsipUri(a->url) << " tag=" << (tag ? S(tag->gvalue) : "") << "\n";
  }
  for (int i = 0; i < osip_list_size(&m->vias); ++i) {
    auto* v = static_cast<osip_via_t*>(osip_list_get(&m->vias, i));
    bool rport = false;
    std::string rportValue = OsipParam(&v->via_params, "rport", &rport);
    bool received = false;
    std::string receivedValue = OsipParam(&v->via_params, "received", &received);
    o << "via=" << Lower(S(v->protocol)) << " " << StripBrackets(S(v->host)) << ":"
      << (v->port ? strtoul(v->port, nullptr, 10) : 0) << " branch=" << OsipParam(&v->via_params, "branch");
    if (rport) o << " rport=" << rportValue;
    if (received) o << " received=" << receivedValue;
    o << "\n";
  }
  for (int i = 0; i < osip_list_size(&m->contacts); ++i) {
    auto* c = static_cast<osip_contact_t*>(osip_list_get(&m->contacts, i));
    bool has = false;
    std::string expires = OsipParam(&c->gen_params, "expires", &has);
    o << "contact=" << OsipUri(c->url);
    if (has) o << " expires=" << strtol(expires.c_str(), nullptr, 10);
    // The flag is used again for q, so the expires output has to come before this call.
    std::string q = OsipParam(&c->gen_params, "q", &has);
    // Converting to a number and printing it back makes 0.50 and 0.5 the same text.
    if (has) o << " q=" << strtod(q.c_str(), nullptr);
    o << "\n";
  }
  for (osip_list_t* list : {&m->routes, &m->record_routes})
    for (int i = 0; i < osip_list_size(list); ++i)
      o << (list == &m->routes ? "route=" : "record-route=")
        << OsipUri(static_cast<osip_route_t*>(osip_list_get(list, i))->url) << "\n";
  osip_header_t* h = nullptr;
  if (osip_message_get_max_forwards(m, 0, &h) >= 0 && h) o << "max-forwards=" << strtoul(S(h->hvalue).c_str(), nullptr, 10) << "\n";
  // The pointer still holds the Max-Forwards header. It is cleared so that this header cannot be
  // printed as Expires when there is none.
  h = nullptr;
  if (osip_message_get_expires(m, 0, &h) >= 0 && h) o << "expires=" << strtoul(S(h->hvalue).c_str(), nullptr, 10) << "\n";
  if (m->content_type) o << "content-type=" << Lower(S(m->content_type->type) + "/" + S(m->content_type->subtype)) << "\n";
  if (m->content_length) o << "content-length=" << strtoul(m->content_length->value, nullptr, 10) << "\n";
  return o.str();
}

// ---- sofia-sip ----

std::string SofiaUri(const url_t* u) {
  if (!u) return "(none)";
  // sofia-sip keeps all URI parameters in one string, so they are split here, whereas libosip2
  // gives a list.
  return UriKey(Unescape(u->url_user), S(u->url_host), u->url_port ? unsigned(strtoul(u->url_port, nullptr, 10)) : 0,
                SplitParams(S(u->url_params)));
}

std::string Sofia(sip_t* sip) {
  std::ostringstream o;
  if (sip->sip_request)
    o << "method=" << S(sip->sip_request->rq_method_name) << "\n";
  else if (sip->sip_status)
    o << "status=" << sip->sip_status->st_status << "\n";
  if (sip->sip_request) o << "ruri=" << SofiaUri(sip->sip_request->rq_url) << "\n";
  o << "call-id=" << (sip->sip_call_id ? S(sip->sip_call_id->i_id) : "(none)") << "\n";
  if (sip->sip_cseq) o << "cseq=" << sip->sip_cseq->cs_seq << " " << S(sip->sip_cseq->cs_method_name) << "\n";
  if (sip->sip_from) o << "from=" << SofiaUri(sip->sip_from->a_url) << " tag=" << S(sip->sip_from->a_tag) << "\n";
  if (sip->sip_to) o << "to=" << SofiaUri(sip->sip_to->a_url) << " tag=" << S(sip->sip_to->a_tag) << "\n";
  for (sip_via_t* v = sip->sip_via; v; v = v->v_next) {
    std::string proto = S(v->v_protocol);
    // The protocol reads like SIP/2.0/UDP, and the part after the last slash is the transport.
    // Without a slash rfind gives npos, npos + 1 wraps to 0, and the whole text is kept.
    o << "via=" << Lower(proto.substr(proto.rfind('/') + 1)) << " " << StripBrackets(S(v->v_host)) << ":"
      << (v->v_port ? strtoul(v->v_port, nullptr, 10) : 0) << " branch=" << S(v->v_branch);
    // The test is for a pointer and not for text, so an rport without a value prints as an empty
    // one, as in the other two.
    if (v->v_rport) o << " rport=" << S(v->v_rport);
    if (v->v_received) o << " received=" << S(v->v_received);
    o << "\n";
  }
  for (sip_contact_t* c = sip->sip_contact; c; c = c->m_next) {
    o << "contact=" << SofiaUri(c->m_url);
    if (c->m_expires) o << " expires=" << strtol(c->m_expires, nullptr, 10);
    if (c->m_q) o << " q=" << strtod(c->m_q, nullptr);
    o << "\n";
  }
  for (sip_route_t* r = sip->sip_route; r; r = r->r_next) o << "route=" << SofiaUri(r->r_url) << "\n";
  for (sip_record_route_t* r = sip->sip_record_route; r; r = r->r_next)
    o << "record-route=" << SofiaUri(r->r_url) << "\n";
  if (sip->sip_max_forwards) o << "max-forwards=" << sip->sip_max_forwards->mf_count << "\n";
  if (sip->sip_expires) o << "expires=" << sip->sip_expires->ex_delta << "\n";
  if (sip->sip_content_type) o << "content-type=" << Lower(S(sip->sip_content_type->c_type)) << "\n";
  if (sip->sip_content_length) o << "content-length=" << sip->sip_content_length->l_length << "\n";
  return o.str();
}

// A message without Content-Length (linphone's ACK) reads as length 0 everywhere: libosip2 and
// sofia-sip make the header, our writer writes "Content-Length: 0". The compared text says so too.
std::string WithLength(std::string fields) {
  // Content-Length is the last line in all three readers, so a line appended here lands where
  // theirs would be.
  if (fields.find("content-length=") == std::string::npos) fields += "content-length=0\n";
  return fields;
}

// The writer writes a Contact's expires but neither its q nor its instance: after writing, q is
// left out of the comparison.
std::string NoQ(std::string fields) {
  // Cuts from q to the end of the line and keeps the line break, which works because q is printed
  // last on a contact line. A line ending in expires=60 q=0.5 becomes one ending in expires=60.
  for (size_t at = fields.find(" q="); at != std::string::npos; at = fields.find(" q=", at))
    fields.erase(at, fields.find('\n', at) - at);
  return fields;
}

// ---- the corpus ----

std::vector<std::filesystem::path> CorpusFiles() {
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(SIP_CORPUS_DIR))
    if (e.path().extension() == ".sip") files.push_back(e.path());
  // Directory order is unspecified. Sorting gives the joined stream the same order, and so the
  // same places for its keep-alives, on each run.
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFile(const std::filesystem::path& p) {
  // Binary mode keeps each CR LF as it is on every platform.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string OsipRead(const std::string& bytes, int* rc) {
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  *rc = osip_message_parse(m, bytes.data(), bytes.size());
  // A failed parse gives an empty text, which cannot match our fields, so the comparison fails as
  // well as the check of rc.
  std::string out = *rc == 0 ? Osip(m) : "";
  osip_message_free(m);
  return out;
}

std::string SofiaRead(const std::string& bytes, bool* ok) {
  msg_t* msg = msg_make(sip_default_mclass(), 0, bytes.data(), ssize_t(bytes.size()));
  // The sip structure belongs to msg, so its fields have to be turned into text before
  // msg_destroy.
  sip_t* sip = msg ? sip_object(msg) : nullptr;
  *ok = sip && !sip->sip_error && (sip->sip_request || sip->sip_status);
  std::string out = *ok ? Sofia(sip) : "";
  if (msg) msg_destroy(msg);
  return out;
}

// The values of every line of header name (as written, after the colon and blanks).
std::vector<std::string> Lines(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  size_t end = text.find("\r\n\r\n");
  // The line break put in front lets a search for line break, name and colon match at the start of
  // a line alone. Without that anchor a search for Route: would also hit the end of Record-Route:.
  std::string head = "\r\n" + text.substr(0, end);
  for (size_t at = head.find("\r\n" + name + ":"); at != std::string::npos; at = head.find("\r\n" + name + ":", at + 2)) {
    // Skips the two bytes of the line break, the name and the colon, then the blanks.
    size_t v = head.find_first_not_of(" \t", at + 3 + name.size());
    // The last header line has no line break, because the head was cut before the blank line. The
    // search then gives npos, and substr takes the rest.
    out.push_back(head.substr(v, head.find("\r\n", v) - v));
  }
  return out;
}

class SipCorpus : public ::testing::Test {
 protected:
  // Sets up libosip2's parser tables, which must happen before the first osip_message_parse; gtest
  // runs it once ahead of the tests of this class.
  static void SetUpTestSuite() { ASSERT_EQ(0, parser_init()); }
};

TEST_F(SipCorpus, ThreeReadersAgreeBeforeAndAfterOurWriter) {
  auto files = CorpusFiles();
  // A missing or nearly empty corpus would let the loop below pass without comparing anything.
  ASSERT_GE(files.size(), 40u);
  int recordRoutes = 0, routes = 0, qs = 0;
  for (const auto& f : files) {
    std::string name = f.filename().string(), bytes = ReadFile(f);
    Parsed ours = ParseDatagram(bytes);
    ASSERT_EQ(1u, ours.size()) << name;
    ASSERT_EQ(0, Desc(ours[0]).Result) << name;
    int rc = 0;
    bool sofiaOk = false;
    // Our reading is the reference for the rest of the loop: the libraries are compared with it
    // first, then all three readings of the written message.
    std::string mine = WithLength(Ours(ours[0]));
    EXPECT_EQ(WithLength(OsipRead(bytes, &rc)), mine) << name;
    EXPECT_EQ(0, rc) << name;
    EXPECT_EQ(WithLength(SofiaRead(bytes, &sofiaOk)), mine) << name;
    EXPECT_TRUE(sofiaOk) << name;

    // Written from the parsed message and not from the bytes, so a field lost in parsing or in
    // writing shows up below.
    std::string written = Write(ours[0]);
    Parsed again = ParseDatagram(written);
    ASSERT_EQ(1u, again.size()) << name;
    ASSERT_EQ(0, Desc(again[0]).Result) << name << "\n" << written;
    EXPECT_EQ(NoQ(mine), WithLength(Ours(again[0]))) << name << "\n" << written;
    EXPECT_EQ(NoQ(mine), WithLength(OsipRead(written, &rc))) << name << "\n" << written;
    EXPECT_EQ(NoQ(mine), WithLength(SofiaRead(written, &sofiaOk))) << name << "\n" << written;
    // Compared as raw text, because the field comparison hides changes in letter case and in the
    // order of parameters.
    EXPECT_EQ(Lines(bytes, "Record-Route"), Lines(written, "Record-Route")) << name << "\n" << written;
    recordRoutes += int(Lines(bytes, "Record-Route").size());
    // Adds one for each message that has a q, however many of its contacts carry one; the two
    // other counters count header lines.
    qs += mine.find(" q=") != std::string::npos;
    routes += int(Lines(bytes, "Route").size());
  }
  // These minimums make sure the corpus really holds such headers, since the comparisons also pass
  // when a header is absent everywhere.
  EXPECT_GT(recordRoutes, 4);
  EXPECT_GT(qs, 2);
  EXPECT_GT(routes, 2);
}

// One message's signature in a stream: its result, type and written text.
std::vector<std::string> Signatures(const Parsed& p) {
  std::vector<std::string> out;
  for (size_t i = 0; i < p.size(); ++i) {
    SIP_S_MSG_PARSER_DESC d = Desc(p[i]);
    std::string s = std::to_string(d.Result) + "/" + std::to_string(d.Type);
    // Keep-alives have no head and cannot be written back, so their signature is just result and
    // type, the form the next test builds by hand.
    if (KerMessFindIe(p[i], SIP_IE_MSG_HEAD)) s += "\n" + Write(p[i]);
    out.push_back(s);
  }
  return out;
}

TEST_F(SipCorpus, TheJoinedCorpusReadsTheSameAsOneStreamInAnyPieces) {
  std::string joined;
  std::vector<std::string> expected;
  int i = 0;
  for (const auto& f : CorpusFiles()) {
    std::string bytes = ReadFile(f);
    Parsed one = ParseDatagram(bytes);
    ASSERT_EQ(1u, one.size());
    joined += bytes;
    // Each file read alone as a datagram sets what the stream has to give at that place.
    expected.push_back(Signatures(one)[0]);
    // Keep-alives between some messages: CR LF answers one, CR LF CR LF asks for one.
    if (++i % 7 == 0) {
      // Counting files from 1, this follows files 7, 14, 21 and so on, and the double line break
      // follows 11, 22 and so on. A file that is a multiple of both, such as 77, gets the single
      // one.
      joined += "\r\n";
      expected.push_back(std::to_string(SIP_E_MSG_PARSER_RESULT_OK) + "/" + std::to_string(SIP_E_MSG_TYPE_KEEP_ALIVE_ANSW));
    } else if (i % 11 == 0) {
      joined += "\r\n\r\n";
      expected.push_back(std::to_string(SIP_E_MSG_PARSER_RESULT_OK) + "/" + std::to_string(SIP_E_MSG_TYPE_KEEP_ALIVE_REQ));
    }
  }
  // Comparing the whole lists also catches a message that is lost, doubled or out of order.
  EXPECT_EQ(expected, Signatures(ParseText(joined, true)));
  EXPECT_EQ(expected, Signatures(ParseText(joined, true, 1)));
  // Random pieces: fed through the parser directly.
  std::mt19937 rng(7);
  BnfParser p;
  SipParserConfig c;
  SipParserConfigInit(&c);
  // Without stream mode the parser would take the fed bytes as a datagram instead of looking for
  // message ends in them.
  c.Stream = 1;
  SipParserInit(&p, &c);
  Parsed got;
  for (size_t at = 0; at < joined.size();) {
    // Pieces are 1 to 300 bytes long, and the last is cut to what remains. The fixed seed gives
    // the same pieces on each run, so a failure can be repeated.
    size_t n = std::min<size_t>(1 + rng() % 300, joined.size() - at);
    // Messages are taken after each piece, and the end of input is not announced, so each one has
    // to be complete from its own bytes.
    BnfParserFeed(&p, joined.data() + at, uint32_t(n));
    at += n;
    while (KerMess* m = BnfParserTakeMessage(&p, nullptr, nullptr)) got.Messages.emplace_back(m);
  }
  // The messages taken out own themselves and outlive the parser, so they can still be written for
  // the comparison below.
  SipParserDestroy(&p);
  EXPECT_EQ(expected, Signatures(got));
}

}  // namespace
