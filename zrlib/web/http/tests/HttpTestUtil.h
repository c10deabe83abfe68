// Test helpers: feed text to a parser in given splits and read the fields of parsed messages.
#pragma once

#include <string>
#include <vector>

#include "zrlib/web/http/HttpBuilder.h"
#include "zrlib/web/http/HttpParser.h"

struct ParsedEvent {
  int32_t Event;
  KerMess* Mess;  // owned
};

struct ParseRun {
  std::vector<ParsedEvent> Events;
  ParseRun() = default;
  ParseRun(const ParseRun&) = delete;
  ParseRun& operator=(const ParseRun&) = delete;
  ParseRun(ParseRun&& o) noexcept : Events(std::move(o.Events)) {}
  ~ParseRun() {
    for (auto& e : Events)
      if (e.Mess) KerMessRelease(e.Mess);
  }
  KerMess* Last() const { return Events.empty() ? nullptr : Events.back().Mess; }
  std::vector<int32_t> EventList() const {
    std::vector<int32_t> v;
    for (auto& e : Events) v.push_back(e.Event);
    return v;
  }
};

// Feeds text cut at the given positions (each input a copy of its own, so that nothing reads past
// it); EndOfInput after the last when endOfInput is set.
inline ParseRun ParseIn(const std::string& text, uint32_t options, const std::vector<size_t>& cuts = {},
                        bool endOfInput = false) {
  ParseRun run;
  HttpMsgParser p{};
  HttpMsgParserInit(&p, options, KER_TRACE_ID_NONE);
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t c : cuts) {
    if (c <= from || c >= text.size()) continue;
    pieces.push_back(text.substr(from, c - from));
    from = c;
  }
  pieces.push_back(text.substr(from));
  for (auto& piece : pieces) {
    HttpMsgParserInput(&p, piece.data(), uint32_t(piece.size()));
    KerMess* m;
    while (int32_t ev = HttpMsgParserPull(&p, &m, nullptr)) run.Events.push_back({ev, m});
  }
  if (endOfInput) {
    KerMess* m;
    if (int32_t ev = HttpMsgParserEndOfInput(&p, &m, nullptr)) run.Events.push_back({ev, m});
  }
  HttpMsgParserClear(&p);
  return run;
}

inline const HTTP_S_MSG_PARSER_DESC* DescOf(KerMess* m) {
  return m ? static_cast<const HTTP_S_MSG_PARSER_DESC*>(KerMessFindIe(m, HTTP_IE_MSG_PARSER_DESC)) : nullptr;
}

inline std::string Str(const void* ie) {
  if (!ie) return "<none>";
  int32_t len = KerIeHeader(const_cast<void*>(ie))->Len;
  const char* s = static_cast<const char*>(ie);
  return std::string(s, len > 0 && s[len - 1] == 0 ? len - 1 : len);
}

// The body bytes of a parsed message, or the data of a body-data message.
inline std::string BodyOf(KerMess* m) {
  std::string all;
  if (m && StrmDataMessLen(m)) {
    all.resize(StrmDataMessLen(m));
    StrmDataPeek(m, all.data(), uint32_t(all.size()));
    return all;
  }
  for (void* ie = m ? KerMessFindIe(m, HTTP_IE_MSG_BODY) : nullptr; ie; ie = KerMessFindNextIe(m, ie, HTTP_IE_MSG_BODY))
    all.append(static_cast<const char*>(ie), size_t(KerIeHeader(ie)->Len));
  return all;
}

// The text of a data message.
inline std::string TextOf(KerMess* m) {
  std::string s(StrmDataMessLen(m), '\0');
  StrmDataPeek(m, s.data(), uint32_t(s.size()));
  return s;
}

// Copies one message the parser handed out into a built text. Body data comes as a data message:
// copied as a body field.
inline void CopyHandedOut(HttpMsgBuilder* b, const ParsedEvent& e) {
  if (e.Event != HTTP_PARSER_EV_BODY_DATA) {
    HttpMsgBuilderCopyMessage(b, e.Mess);
    return;
  }
  std::string data = BodyOf(e.Mess);
  KerMess* body = KerMessNew(0, 0, KerIePadded(uint32_t(data.size())));
  KerMessAddIe(&body, data.data(), HTTP_IE_MSG_BODY, uint32_t(data.size()));
  HttpMsgBuilderCopyMessage(b, body);
  KerMessRelease(body);
}

inline bool IsContainer(int32_t id) {
  switch (id) {
    case HTTP_IE_MSG_HEAD: case HTTP_IE_MSG_URI: case HTTP_IE_MSG_HF_HOST: case HTTP_IE_MSG_HF_UPGRADE:
    case HTTP_IE_MSG_HF_CONTENT_LOCATION: case HTTP_IE_MSG_HF_CONTENT_TYPE: case HTTP_IE_MSG_HF_LOCATION:
    case HTTP_IE_MSG_HF_IF_MATCH: case HTTP_IE_MSG_HF_IF_NONE_MATCH: return true;
    default: return false;
  }
}

// Every field as "id=bytes" in order, containers opened, body fields joined into one (so that
// differently sliced bodies compare equal).
inline void DescribeLevel(void* container, KerMess* m, std::string* out) {
  void* ie = container ? KerIeFirstChild(container) : KerMessFirstIe(m);
  std::string body;
  for (; ie; ie = container ? KerIeNextChild(container, ie) : KerMessNextIe(m, ie)) {
    int32_t id = KerIeHeader(ie)->Type;
    if (id == HTTP_IE_MSG_BODY) {
      body.append(static_cast<const char*>(ie), size_t(KerIeHeader(ie)->Len));
      continue;
    }
    if (!body.empty()) {
      *out += "body=" + body + ";";
      body.clear();
    }
    *out += std::to_string(id) + "=";
    if (IsContainer(id)) {
      *out += "{";
      DescribeLevel(ie, m, out);
      *out += "}";
    } else {
      out->append(static_cast<const char*>(ie), size_t(KerIeHeader(ie)->Len));
    }
    *out += ";";
  }
  if (!body.empty()) *out += "body=" + body + ";";
}

inline std::string Describe(const ParseRun& run) {
  std::string out;
  std::string body;
  for (auto& e : run.Events) {
    if (e.Event == HTTP_PARSER_EV_BODY_DATA) {
      body += BodyOf(e.Mess);
      continue;
    }
    if (!body.empty()) out += "data=" + body + "\n";
    body.clear();
    out += "ev" + std::to_string(e.Event) + ":";
    if (e.Mess) DescribeLevel(nullptr, e.Mess, &out);
    out += "\n";
  }
  if (!body.empty()) out += "data=" + body + "\n";
  return out;
}
