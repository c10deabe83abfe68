/*
 * Turns a client into a self-describing byte string and back. The encoder writes a format mark,
 * the record name, a table of field names and kinds, and then a field number and value for each
 * non-empty field. The decoder reads that table first and maps its numbers by name to the fields
 * known here, so values can be read even if the writer numbered its fields differently. One Reader
 * moves through the bytes in both stages, and a failed read ends the decoding with an error.
 */
#include "keyfold/internal/models/client.h"

#include <array>
#include <cstring>
#include <optional>

namespace keyfold::models {
namespace {

constexpr std::string_view kMagic = "KFR1";
constexpr std::string_view kRecordName = "Client";

// These numbers are written into the encoded records, so an existing one must keep its meaning.
// The range check in DecodeClient relies on kInt being the lowest and kBytes the highest.
enum class Kind : std::uint8_t { kInt = 1, kUuid = 2, kText = 3, kTextList = 4, kBytes = 5 };

struct FieldDescription {
  std::string_view name;
  Kind kind;
};

// Field order of the record; the index is the field number written before each value.
constexpr std::array<FieldDescription, 11> kFields = {{
    {"Type", Kind::kInt},
    {"ID", Kind::kUuid},
    {"RedirectURIs", Kind::kTextList},
    {"ResponseTypes", Kind::kTextList},
    {"GrantTypes", Kind::kTextList},
    {"ApplicationType", Kind::kText},
    {"ClientName", Kind::kText},
    {"ClientDescription", Kind::kText},
    {"ClientSecretExpiresAt", Kind::kInt},
    {"TokenEndpointAuthMethod", Kind::kText},
    {"HashedClientSecret", Kind::kBytes},
}};

// Writes seven bits per byte, lowest group first, with the top bit set on each byte but the last.
// 300 becomes 0xAC 0x02.
void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutText(std::string& out, std::string_view text) {
  PutVarint(out, text.size());
  out.append(text);
}

// Moves the sign into the lowest bit so that small negative numbers stay short as varints: 0, -1,
// 1, -2 become 0, 1, 2, 3.
std::uint64_t ZigZag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t UnZigZag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// The bytes belong to the caller and must outlive the reader and the views it returns. An empty
// optional means that the input ran out or a varint was too long.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool AtEnd() const { return rest_.empty(); }

  std::optional<std::uint64_t> Varint() {
    std::uint64_t v = 0;
    // Reads ten bytes at most, with shifts 0 to 63; a tenth byte that still announces another is
    // refused.
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return std::nullopt;
      auto byte = static_cast<std::uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> Take(std::uint64_t n) {
    // Checked before cutting, because substr would silently shorten a length that is too large.
    if (n > rest_.size()) return std::nullopt;
    auto part = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return part;
  }
  std::optional<std::string_view> Text() {
    auto n = Varint();
    if (!n) return std::nullopt;
    return Take(*n);
  }

 private:
  std::string_view rest_;
};

// The case numbers are positions in kFields, here as in PutValue and ReadValue. Adding or moving a
// field means changing all four together.
bool IsEmpty(const Client& c, std::size_t field) {
  switch (field) {
    case 0:
      return c.Type == 0;
    case 1:
      return c.ID.IsNil();
    case 2:
      return c.RedirectURIs.empty();
    case 3:
      return c.ResponseTypes.empty();
    case 4:
      return c.GrantTypes.empty();
    case 5:
      return c.ApplicationType.empty();
    case 6:
      return c.ClientName.empty();
    case 7:
      return c.ClientDescription.empty();
    case 8:
      return c.ClientSecretExpiresAt == 0;
    case 9:
      return c.TokenEndpointAuthMethod.empty();
    default:
      return c.HashedClientSecret.empty();
  }
}

void PutList(std::string& out, const std::vector<std::string>& list) {
  PutVarint(out, list.size());
  for (const auto& entry : list) PutText(out, entry);
}

void PutValue(std::string& out, const Client& c, std::size_t field) {
  switch (field) {
    case 0:
      PutVarint(out, ZigZag(c.Type));
      break;
    case 1:
      out.append(reinterpret_cast<const char*>(c.ID.bytes.data()), c.ID.bytes.size());
      break;
    case 2:
      PutList(out, c.RedirectURIs);
      break;
    case 3:
      PutList(out, c.ResponseTypes);
      break;
    case 4:
      PutList(out, c.GrantTypes);
      break;
    case 5:
      PutText(out, c.ApplicationType);
      break;
    case 6:
      PutText(out, c.ClientName);
      break;
    case 7:
      PutText(out, c.ClientDescription);
      break;
    case 8:
      PutVarint(out, ZigZag(c.ClientSecretExpiresAt));
      break;
    case 9:
      PutText(out, c.TokenEndpointAuthMethod);
      break;
    default:
      PutText(out, c.HashedClientSecret);
      break;
  }
}

// Reads one value of the given kind; stores it in the client when target is a known field.
bool ReadValue(Reader& in, Kind kind, std::optional<std::size_t> target, Client& c) {
  // The value is consumed even without a target; otherwise the next field number would be read
  // from the middle of a skipped value.
  switch (kind) {
    case Kind::kInt: {
      auto v = in.Varint();
      if (!v) return false;
      if (target == 0u) c.Type = UnZigZag(*v);
      if (target == 8u) c.ClientSecretExpiresAt = UnZigZag(*v);
      return true;
    }
    case Kind::kUuid: {
      auto raw = in.Take(16);
      if (!raw) return false;
      if (target == 1u) std::memcpy(c.ID.bytes.data(), raw->data(), 16);
      return true;
    }
    case Kind::kText:
    case Kind::kBytes: {
      auto text = in.Text();
      if (!text) return false;
      std::string* slot = target == 5u    ? &c.ApplicationType
                          : target == 6u  ? &c.ClientName
                          : target == 7u  ? &c.ClientDescription
                          : target == 9u  ? &c.TokenEndpointAuthMethod
                          : target == 10u ? &c.HashedClientSecret
                                          : nullptr;
      if (slot) slot->assign(*text);
      return true;
    }
    case Kind::kTextList: {
      auto count = in.Varint();
      if (!count) return false;
      std::vector<std::string>* slot = target == 2u   ? &c.RedirectURIs
                                       : target == 3u ? &c.ResponseTypes
                                       : target == 4u ? &c.GrantTypes
                                                      : nullptr;
      // Each entry takes at least its length byte, so an overstated count ends in a failed read
      // once the bytes run out.
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto text = in.Text();
        if (!text) return false;
        if (slot) slot->emplace_back(*text);
      }
      return true;
    }
  }
  return false;
}

util::Error Malformed(std::string_view what) {
  return util::Error("malformed client record: " + std::string(what));
}

}  // namespace

util::Result<std::string> EncodeClient(const Client& client) {
  std::string out(kMagic);
  PutText(out, kRecordName);
  PutVarint(out, kFields.size());
  // Each description is the name as text plus one kind byte; ID gives 02 'I' 'D' 02.
  for (const auto& field : kFields) {
    PutText(out, field.name);
    out.push_back(static_cast<char>(field.kind));
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // A skipped field keeps its default when decoded into a fresh Client. A public client's Type
    // of 1 is written as 00 02: field number 0, then zigzag 2.
    if (IsEmpty(client, i)) continue;
    PutVarint(out, i);
    PutValue(out, client, i);
  }
  return out;
}

util::Result<Client> DecodeClient(std::string_view bytes) {
  // For input shorter than the mark, substr returns what there is, and the comparison fails.
  if (bytes.substr(0, kMagic.size()) != kMagic) return Malformed("unknown format");
  Reader in(bytes.substr(kMagic.size()));
  auto name = in.Text();
  if (!name || *name != kRecordName) return Malformed("not a client record");
  auto count = in.Varint();
  if (!count || *count > 1024) return Malformed("bad field count");

  struct Described {
    Kind kind;
    std::optional<std::size_t> target;
  };
  std::vector<Described> described;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto fieldName = in.Text();
    auto kindByte = in.Take(1);
    if (!fieldName || !kindByte) return Malformed("truncated description");
    auto kind = static_cast<Kind>((*kindByte)[0]);
    if (kind < Kind::kInt || kind > Kind::kBytes) return Malformed("unknown field kind");
    // An unknown name is kept without a target so that the entries after it keep their numbers.
    Described d{kind, std::nullopt};
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      if (kFields[f].name != *fieldName) continue;
      if (kFields[f].kind != kind)
        return Malformed("field " + std::string(*fieldName) + " has the wrong kind");
      d.target = f;
    }
    described.push_back(d);
  }

  Client client;
  while (!in.AtEnd()) {
    auto number = in.Varint();
    // The number refers to the record's own table: if that lists ClientName first, number 0 leads
    // to target 6.
    if (!number || *number >= described.size()) return Malformed("bad field number");
    if (!ReadValue(in, described[*number].kind, described[*number].target, client))
      return Malformed("truncated value");
  }
  return client;
}

}  // namespace keyfold::models
