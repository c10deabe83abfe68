// The store: one folder per key, one file ".values" per key holding all its values.
//
//   <root>/.lock                      flock'ed by every writer
//   <root>/.trash/                    deleted keys on their way out
//   <root>/HKLM/SOFTWARE/Tarv/.values  "tarv-registry-key 1" then one line per value:
//                                      name TAB type TAB data fields (text %XX-escaped)
//
// Writers take the root lock, read the key's file, change it and replace it with a
// fresh file by rename. Readers take no lock: a rename swaps the whole file, so they
// always see a complete state.
#include <fcntl.h>
#include <locale.h>
#include <wctype.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/registry/internal.h"
#include "platform/registry/registry.h"

namespace tarv::platform::registry {

namespace fs = std::filesystem;
using detail::decode_escaped;
using detail::encode_key_name;
using detail::equal_nocase;
using detail::errno_error;
using detail::less_nocase;
using detail::make_error;
using detail::resolve;

namespace detail {

namespace {

// Case folding of UTF-8 names through the C.UTF-8 locale, so that "Ä" and "ä" match as
// "A" and "a" do. Bytes that are not valid UTF-8 stand for themselves.
locale_t utf8_locale() {
  // Created once, on first use, and kept for the life of the process. newlocale gives null when
  // the system lacks C.UTF-8; fold_case then folds ASCII letters only.
  static locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return locale;
}

// Decodes UTF-8 by hand and lower-cases each code point, so that names match when their results
// are equal. "Ä" is the bytes c3 84: the lead byte gives length 2 and the bits 03, the next byte
// adds 04, so the code is (3 << 6) | 4 = c4, which folds to e4, the code of "ä".
std::u32string fold_case(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  locale_t locale = utf8_locale();
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    char32_t code = c;
    size_t length = 1;
    // Lead bytes c0 to f7 announce 2, 3 or 4 bytes, and the mask keeps their payload bits: 1f, 0f
    // or 07. Other bytes keep length 1.
    if (c >= 0xc0 && c < 0xf8) {
      length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      code = c & (0x3f >> (length - 1));
      for (size_t k = 1; k < length; ++k) {
        unsigned char next = i + k < text.size() ? text[i + k] : 0;
        // A missing or wrong continuation byte breaks up the sequence: the lead byte is taken
        // alone and the scan resumes right after it. Past the end of the text a 0 is used, which
        // fails this test too.
        if ((next & 0xc0) != 0x80) {
          length = 1;
          code = c;
          break;
        }
        code = (code << 6) | (next & 0x3f);
      }
    }
    if (code < 0x80)
      code = static_cast<char32_t>(std::tolower(static_cast<int>(code)));
    else if (locale && length > 1)
      code = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(code), locale));
    out += code;
    i += length;
  }
  return out;
}

bool ascii_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

}  // namespace

// Plain ASCII names are compared in place, without building folded copies. The early size check
// holds for ASCII only: in UTF-8 the two cases of a letter may differ in length.
bool equal_nocase(std::string_view a, std::string_view b) {
  if (ascii_only(a) && ascii_only(b)) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
             return std::tolower(x) == std::tolower(y);
           });
  }
  return fold_case(a) == fold_case(b);
}

// Orders by folded code point, not by a language's alphabet: "Z" (7a when folded) comes before "Ä"
// (e4).
bool less_nocase(std::string_view a, std::string_view b) {
  return fold_case(a) < fold_case(b);
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The digits come out in lower case, '/' as "%2f"; decode_escaped accepts both cases.
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Anything that is not a full escape is copied as it stands, such as "50%" or "%zz", so decoding
// cannot fail. The result is not scanned again: "%252f" gives "%2f", not "/".
std::string decode_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// '%' has to be escaped as well, or a key named "%2f" would be read back as "/". As an example,
// ".a%" becomes "%2ea%25", while the dot in "a.b" stays.
std::string encode_key_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    if (c == '%' || c == '/' || (i == 0 && c == '.'))
      append_escaped(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}


Error make_error(Errc code, std::string message) { return Error{code, std::move(message)}; }

// ENOTDIR counts as missing because a path that runs through something other than a folder cannot
// lead to a key. Errors in neither list stay io_error.
Error errno_error(std::string_view what, int err) {
  Errc code = Errc::io_error;
  if (err == ENOENT || err == ENOTDIR) code = Errc::not_found;
  if (err == EACCES || err == EPERM || err == EROFS) code = Errc::access_denied;
  return make_error(code, std::string(what) + ": " + std::strerror(err));
}

}  // namespace detail

// ---- value types and text form ----------------------------------------------------

std::string_view type_name(ValueType type) {
  switch (type) {
    case ValueType::REG_SZ:
      return "REG_SZ";
    case ValueType::REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case ValueType::REG_BINARY:
      return "REG_BINARY";
    case ValueType::REG_DWORD:
      return "REG_DWORD";
    case ValueType::REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case ValueType::REG_QWORD:
      return "REG_QWORD";
  }
  // Reached by a type outside the enumerators. parse_type_name does not know "REG_NONE", and
  // check_value relies on that to refuse such a value.
  return "REG_NONE";
}

// Compares against type_name, so both directions share one spelling. A new type must be added to
// this list too, or parse_values will call files that hold it corrupt. The match is exact:
// "reg_sz" is not found.
std::optional<ValueType> parse_type_name(std::string_view name) {
  for (auto type : {ValueType::REG_SZ, ValueType::REG_EXPAND_SZ, ValueType::REG_BINARY,
                    ValueType::REG_DWORD, ValueType::REG_MULTI_SZ, ValueType::REG_QWORD}) {
    if (type_name(type) == name) return type;
  }
  return std::nullopt;
}

// Like the other factories, sets the type and the one member that goes with it; format_data and
// serialize choose the member to read by the type, so the two must agree.
Value Value::sz(std::string text) {
  Value v;
  v.type = ValueType::REG_SZ;
  v.text = std::move(text);
  return v;
}
Value Value::expand_sz(std::string text) {
  Value v;
  v.type = ValueType::REG_EXPAND_SZ;
  v.text = std::move(text);
  return v;
}
Value Value::multi_sz(std::vector<std::string> strings) {
  Value v;
  v.type = ValueType::REG_MULTI_SZ;
  v.strings = std::move(strings);
  return v;
}
Value Value::dword(std::uint32_t number) {
  Value v;
  v.type = ValueType::REG_DWORD;
  v.number = number;
  return v;
}
Value Value::qword(std::uint64_t number) {
  Value v;
  v.type = ValueType::REG_QWORD;
  v.number = number;
  return v;
}
Value Value::binary(std::vector<std::uint8_t> bytes) {
  Value v;
  v.type = ValueType::REG_BINARY;
  v.bytes = std::move(bytes);
  return v;
}

namespace {

// Two characters, a backslash and the digit 0, not a NUL. It joins strings in the one-line text
// form only; the values file gives each string a field of its own.
constexpr std::string_view kMultiSeparator = "\\0";

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// All or nothing: from_chars must use up both characters of a pair, so "1g" and "0x" fail. "0aff"
// gives the bytes 0a and ff, and empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t byte = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out.push_back(byte);
  }
  return out;
}

// Accepts decimal or 0x hex and must use up the whole text: "0x1F" gives 31, while "-1", "12 " and
// a bare "0x" fail. The limit lets one parser serve both widths: with ffffffff as max,
// "4294967296" is refused.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > max)
    return std::nullopt;
  return n;
}

}  // namespace

// Builds the text that parse_data reads. Numbers come out in decimal however they were entered, so
// 0x1F gives "31". An empty list and a list of one empty string both give empty text here;
// serialize keeps them apart by the number of fields.
std::string format_data(const Value& value) {
  switch (value.type) {
    case ValueType::REG_SZ:
    case ValueType::REG_EXPAND_SZ:
      return value.text;
    case ValueType::REG_MULTI_SZ: {
      std::string out;
      for (size_t i = 0; i < value.strings.size(); ++i) {
        if (i) out += kMultiSeparator;
        out += value.strings[i];
      }
      return out;
    }
    case ValueType::REG_DWORD:
    case ValueType::REG_QWORD:
      return std::to_string(value.number);
    case ValueType::REG_BINARY:
      return to_hex(value.bytes);
  }
  return {};
}

Result<Value> parse_data(ValueType type, std::string_view data) {
  auto bad = [&](std::string_view what) {
    return make_error(Errc::invalid_argument,
                      "invalid " + std::string(type_name(type)) + " data \"" +
                          std::string(data) + "\": " + std::string(what));
  };
  switch (type) {
    case ValueType::REG_SZ:
      return Value::sz(std::string(data));
    case ValueType::REG_EXPAND_SZ:
      return Value::expand_sz(std::string(data));
    case ValueType::REG_MULTI_SZ: {
      std::vector<std::string> strings;
      // Empty text means no strings at all, not one empty string.
      if (!data.empty()) {
        size_t start = 0;
        while (true) {
          size_t pos = data.find(kMultiSeparator, start);
          // With no separator left, pos is npos and pos - start is a huge count, which substr cuts
          // to the end of the data. In a\0b the first string ends at 1 and the next starts at 3; a
          // trailing separator adds an empty last string.
          strings.emplace_back(data.substr(start, pos - start));
          if (pos == std::string_view::npos) break;
          start = pos + kMultiSeparator.size();
        }
      }
      return Value::multi_sz(std::move(strings));
    }
    case ValueType::REG_DWORD: {
      auto n = parse_number(data, 0xffffffffu);
      if (!n) return bad("expected a 32-bit unsigned number (decimal or 0x hex)");
      return Value::dword(static_cast<std::uint32_t>(*n));
    }
    case ValueType::REG_QWORD: {
      auto n = parse_number(data, UINT64_MAX);
      if (!n) return bad("expected a 64-bit unsigned number (decimal or 0x hex)");
      return Value::qword(*n);
    }
    case ValueType::REG_BINARY: {
      auto bytes = from_hex(data);
      if (!bytes) return bad("expected an even number of hex digits");
      return Value::binary(std::move(*bytes));
    }
  }
  return bad("unknown type");
}

// ---- the values file ----------------------------------------------------------------

namespace {

constexpr std::string_view kFileHeader = "tarv-registry-key 1";
constexpr std::string_view kTempValuesFile = ".values.tmp";

// Escaping tab and newline keeps text from breaking the line format, and escaping '%' keeps
// decoding exact: "50%" is written "50%25". Bytes from 80 up pass unchanged, so UTF-8 stays
// readable. The tab is written first, so empty text still makes a field.
void append_field(std::string& out, std::string_view text) {
  out += '\t';
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '%') {
      detail::append_escaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Writes what parse_values reads. A REG_DWORD named Size with the value 31 becomes Size TAB
// REG_DWORD TAB 31. REG_MULTI_SZ has a field per string, none for an empty list; the other types
// have exactly one data field, even when it is empty.
std::string serialize(const std::vector<NamedValue>& values) {
  std::string out(kFileHeader);
  out += '\n';
  for (const auto& [name, value] : values) {
    std::string line;
    append_field(line, name);
    line.erase(0, 1);  // no tab before the first field
    line += '\t';
    line += type_name(value.type);
    switch (value.type) {
      case ValueType::REG_SZ:
      case ValueType::REG_EXPAND_SZ:
        append_field(line, value.text);
        break;
      case ValueType::REG_MULTI_SZ:
        for (const auto& s : value.strings) append_field(line, s);
        break;
      default:
        append_field(line, format_data(value));
        break;
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Splits first and decodes afterwards, so an escaped tab (%09) ends up inside its field and does
// not separate two.
std::vector<std::string> split_tabs(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t pos = line.find('\t', start);
    fields.push_back(detail::decode_escaped(line.substr(start, pos - start)));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return fields;
}

// One bad line fails the whole file with invalid_data. Skipping the line instead would lose its
// value for good at the next write, since writers rewrite the file from what was read here. An
// empty file counts as a key without values.
Result<std::vector<NamedValue>> parse_values(std::string_view text, const fs::path& file) {
  auto corrupt = [&](std::string_view why) {
    return make_error(Errc::invalid_data,
                      "corrupt value file " + file.string() + ": " + std::string(why));
  };
  std::vector<NamedValue> values;
  size_t start = 0;
  bool header = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // serialize ends each line with a newline, so a last line without one shows that the file was
    // cut short.
    if (end == std::string_view::npos) return corrupt("missing final newline");
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (header) {
      if (line != kFileHeader) return corrupt("unknown header");
      header = false;
      continue;
    }
    auto fields = split_tabs(line);
    if (fields.size() < 2) return corrupt("line without type");
    auto type = parse_type_name(fields[1]);
    if (!type) return corrupt("unknown type " + fields[1]);
    Value value;
    if (*type == ValueType::REG_MULTI_SZ) {
      // A line with only a name and a type leaves this range empty and gives an empty list.
      value = Value::multi_sz({fields.begin() + 2, fields.end()});
    } else {
      if (fields.size() != 3) return corrupt("wrong field count for " + fields[0]);
      auto parsed = parse_data(*type, fields[2]);
      if (!parsed) return corrupt(parsed.error().message);
      value = std::move(parsed).value();
    }
    values.push_back({std::move(fields[0]), std::move(value)});
  }
  if (header && !text.empty()) return corrupt("unknown header");
  return values;
}

// ---- file system helpers --------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left with -1, which the destructor skips, so a descriptor is closed once.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The swap leaves the old descriptor with the source. When that is a temporary, as in fd = Fd(),
  // it is closed at the end of the statement.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Makes a new or renamed entry in the folder last through a crash; syncing a file does not by
// itself cover the entry that names it.
Status fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error("cannot open " + dir.string(), errno);
  if (::fsync(fd.get()) != 0) return errno_error("cannot sync " + dir.string(), errno);
  return {};
}

// The mode is the only record that a key is secret: no permission bits for group or others. 0700 &
// 077 is 0, so secret; 0755 & 077 is 055, so not. Changing a key folder's mode by hand therefore
// changes how its later files and subkeys are created.
bool is_secret_dir(const fs::path& dir) {
  struct stat st{};
  return ::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

mode_t dir_mode(bool secret) { return secret ? 0700 : 0755; }
mode_t file_mode(bool secret) { return secret ? 0600 : 0644; }

Status make_dir(const fs::path& dir, bool secret) {
  if (::mkdir(dir.c_str(), dir_mode(secret)) != 0)
    return errno_error("cannot create " + dir.string(), errno);
  // mkdir applies the umask; the mode must be exact for secret keys and readable otherwise.
  if (::chmod(dir.c_str(), dir_mode(secret)) != 0)
    return errno_error("cannot set mode of " + dir.string(), errno);
  return {};
}

// write may accept only part of the data, so each round drops what was taken and goes on with the
// rest; a call interrupted by a signal is repeated.
Status write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("cannot write " + path.string(), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes the key folder's values file: temporary file, fsync, rename, fsync of the folder.
Status write_values(const fs::path& dir, std::vector<NamedValue> values, bool secret) {
  // Sorting makes the file independent of the order in which values were set, and it is the order
  // list_values returns.
  std::sort(values.begin(), values.end(),
            [](const NamedValue& a, const NamedValue& b) { return less_nocase(a.name, b.name); });
  fs::path temp = dir / kTempValuesFile;
  fs::path file = dir / detail::kValuesFile;
  // The fixed temporary name works because callers hold the write lock, so no second writer can be
  // using it. O_TRUNC discards what a killed writer left in it.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode(secret)));
  if (fd.get() < 0) return errno_error("cannot create " + temp.string(), errno);
  // open applies the umask to the mode and ignores the mode for a file that already exists, so it
  // is set again here, before the first value is written.
  if (::fchmod(fd.get(), file_mode(secret)) != 0)
    return errno_error("cannot set mode of " + temp.string(), errno);
  if (auto st = write_all(fd.get(), serialize(values), temp); !st) return st;
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return errno_error("cannot sync " + temp.string(), errno);
  fd = Fd();
  if (::rename(temp.c_str(), file.c_str()) != 0)
    return errno_error("cannot replace " + file.string(), errno);
  // An error from this step comes after the rename, so readers may already see the new values
  // although the write is reported as failed.
  return fsync_dir(dir);
}

// Once open, the descriptor stays with the file it was opened on, so a rename during the loop
// cannot mix old and new contents.
Result<std::vector<NamedValue>> read_values(const fs::path& dir) {
  fs::path file = dir / detail::kValuesFile;
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      // No file: a key without values, unless the key itself is gone.
      if (::access(dir.c_str(), F_OK) == 0) return std::vector<NamedValue>{};
    }
    return errno_error("cannot read " + file.string(), errno);
  }
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("cannot read " + file.string(), errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return parse_values(text, file);
}

// The process holding an flock on the file `st` describes, from /proc/locks; 0 when
// it cannot be told.
pid_t flock_holder(const struct stat& st) {
  // Spells device and inode the way /proc/locks does, major and minor in hex and the inode in
  // decimal, so that the fields can be compared as text.
  std::ifstream locks("/proc/locks");
  char inode[64];
  std::snprintf(inode, sizeof inode, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters are marked "->".
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    // On a waiter's line "->" lands in kind, so waiters are passed over here together with locks
    // of other kinds.
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> file)) continue;
    if (file == inode) return static_cast<pid_t>(pid);
  }
  return 0;
}

// Exclusive lock on the store's root for one write; released when destroyed.
//
// The lock file belongs to the store's owner and only the owner may open it (0600, and
// writers open it for writing), so no other local user can hold it and stall every
// writer. A writer waits at most `wait` for it and then fails with Errc::timeout.
class WriteLock {
 public:
  static Result<WriteLock> take(const fs::path& root, std::chrono::milliseconds wait) {
    fs::path path = root / ".lock";
    // O_NOFOLLOW makes the open fail when .lock is a symbolic link. O_CLOEXEC keeps a program
    // started meanwhile from inheriting the descriptor and with it the lock.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      int err = errno;
      if (err == EACCES || err == EPERM)
        return make_error(Errc::access_denied, "cannot open lock " + path.string() +
                                                   ": only the owner of the registry store may write to it");
      return errno_error("cannot open lock " + path.string(), err);
    }
    if (auto st = restrict_to_owner(fd.get(), root, path); !st) return st.error();

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    // A blocking flock has no time limit, so this polls: a try, then a sleep of 1, 2, 4, 8 and
    // from then on 16 ms. The deadline is checked after a failed try, so even a wait of 0 gets one
    // attempt.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return errno_error("cannot lock " + path.string(), errno);
      if (Clock::now() >= deadline) return busy_error(fd.get(), root, wait);
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    return WriteLock(std::move(fd));
  }

 private:
  explicit WriteLock(Fd fd) : fd_(std::move(fd)) {}

  // A lock file made by an older version (0644) or by another account is handed to the
  // store's owner with mode 0600 when this process may do so.
  static Status restrict_to_owner(int fd, const fs::path& root, const fs::path& path) {
    struct stat lock_st {}, root_st {};
    if (::fstat(fd, &lock_st) != 0 || ::stat(root.c_str(), &root_st) != 0)
      return errno_error("cannot inspect lock " + path.string(), errno);
    bool foreign = lock_st.st_uid != root_st.st_uid || lock_st.st_gid != root_st.st_gid;
    // Only root may give a file to another account; other processes go on with the owner as it is.
    if (foreign && ::geteuid() == 0 && ::fchown(fd, root_st.st_uid, root_st.st_gid) != 0)
      return errno_error("cannot hand lock " + path.string() + " to the store's owner", errno);
    // Uses the owner from before the fchown. That is still right afterwards, because only root
    // gets that far and root passes the first test.
    bool may_change_mode = ::geteuid() == 0 || ::geteuid() == lock_st.st_uid;
    if ((lock_st.st_mode & 07777) != 0600 && may_change_mode && ::fchmod(fd, 0600) != 0)
      return errno_error("cannot restrict lock " + path.string() + " to its owner", errno);
    return {};
  }

  // The holder's process id is a help for the reader only: when /proc/locks doesn't show it, the
  // message goes out without it.
  static Error busy_error(int fd, const fs::path& root, std::chrono::milliseconds wait) {
    std::string holder;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      if (pid_t pid = flock_holder(st); pid > 0) holder = " (process " + std::to_string(pid) + ")";
    }
    return make_error(Errc::timeout, "the registry store " + root.string() + " is locked by another writer" +
                                         holder + "; gave up after " + std::to_string(wait.count()) + " ms");
  }

  Fd fd_;  // closing it releases the lock
};

// Removes the entries of `dir` whose names start with `prefix`: scaffolding that a writer
// killed before it finished left behind. Only called under the write lock, when no other
// writer can be using them.
void remove_leftovers(const fs::path& dir, std::string_view prefix) {
  // Paths are collected first and removed afterwards, so the folder doesn't change while it is
  // being iterated. Errors are ignored, and what remains is tried again on the next call. An empty
  // prefix matches every entry.
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) fs::remove_all(path, ec);
}

// The process id keeps processes apart and the counter keeps calls within one process apart:
// "1234-0", then "1234-1".
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// ---- key paths ---------------------------------------------------------------------------

struct KeyPath {
  std::string hive;                // "HKLM" or "HKCU": also the hive's folder name
  std::vector<std::string> names;  // as the caller wrote them
};

// Works on the text alone and does not look at the disk. HKEY_LOCAL_MACHINE\SOFTWARE\Tarv gives
// the hive HKLM and the names SOFTWARE and Tarv; SOFTWARE\Tarv gives the same, because a path
// without a hive name belongs to HKLM. A hive alone leaves names empty, which callers must handle.
Result<KeyPath> parse_key(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return make_error(Errc::invalid_argument,
                      "invalid key \"" + std::string(text) + "\": " + std::string(why));
  };
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t pos = text.find('\\', start);
    std::string_view part = text.substr(start, pos - start);
    if (part.empty()) {
      // Only an empty part at the very end, after at least one name, is let through; a leading or
      // doubled backslash is an error.
      if (pos == std::string_view::npos && !parts.empty()) break;  // one trailing backslash
      return bad("empty key name");
    }
    if (part.find('\0') != std::string_view::npos) return bad("NUL in key name");
    // The encoded name has to fit a Linux folder name of 255 bytes, and an escape takes three: 86
    // slashes become 258 bytes and are refused, though the name itself is short.
    if (part.size() > 255 || encode_key_name(part).size() > 255)
      return bad("key name longer than 255 bytes");
    parts.emplace_back(part);
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.empty()) return bad("empty key");
  KeyPath key;
  if (equal_nocase(parts[0], "HKLM") || equal_nocase(parts[0], "HKEY_LOCAL_MACHINE")) {
    key.hive = "HKLM";
    parts.erase(parts.begin());
  } else if (equal_nocase(parts[0], "HKCU") || equal_nocase(parts[0], "HKEY_CURRENT_USER")) {
    key.hive = "HKCU";
    parts.erase(parts.begin());
  } else {
    key.hive = "HKLM";
  }
  key.names = std::move(parts);
  return key;
}

// Writers call this before they take the lock, so bad input fails without waiting and without
// touching the store.
Status check_value(std::string_view name, const Value& value) {
  if (name.find('\0') != std::string_view::npos)
    return make_error(Errc::invalid_argument, "NUL in value name");
  if (name.size() > 16383)
    return make_error(Errc::invalid_argument, "value name longer than 16383 bytes");
  // number also carries REG_QWORD values, so a REG_DWORD filled in without Value::dword can hold
  // more than 32 bits.
  if (value.type == ValueType::REG_DWORD && value.number > 0xffffffffu)
    return make_error(Errc::invalid_argument,
                      "REG_DWORD value " + std::string(name) + " does not fit in 32 bits");
  if (!parse_type_name(type_name(value.type)))
    return make_error(Errc::invalid_argument, "value " + std::string(name) + " has no known type");
  return {};
}

// Finds the folder of `name` in `dir` without regard to case; the exact spelling first.
std::optional<fs::path> find_child(const fs::path& dir, std::string_view name) {
  // Trying the given spelling first saves reading the folder in the usual case.
  fs::path exact = dir / encode_key_name(name);
  struct stat st{};
  if (::stat(exact.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return exact;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.empty() || file[0] == '.') continue;
    // The stored name is decoded before the comparison because the wanted name is plain text: the
    // folder "a%2fb" matches "A/B".
    if (equal_nocase(decode_escaped(file), name) && it->is_directory(ec)) return it->path();
  }
  return std::nullopt;
}

}  // namespace

// Goes down one level at a time, since the stored spelling of each name may differ from the one
// asked for: hklm\software\tarv finds HKLM\SOFTWARE\Tarv and puts that in display. A bare hive
// resolves without a look at the disk.
Result<detail::ResolvedKey> detail::resolve(const fs::path& root, std::string_view text) {
  auto key = parse_key(text);
  if (!key) return key.error();
  detail::ResolvedKey out{root / key->hive, key->hive, key->names.empty()};
  for (const auto& name : key->names) {
    auto child = find_child(out.dir, name);
    if (!child) return make_error(Errc::not_found, "key " + std::string(text) + " not found");
    out.dir = *child;
    out.display += "\\" + decode_escaped(child->filename().string());
  }
  return out;
}

namespace {

std::optional<size_t> find_value(const std::vector<NamedValue>& values, std::string_view name) {
  for (size_t i = 0; i < values.size(); ++i)
    if (equal_nocase(values[i].name, name)) return i;
  return std::nullopt;
}

}  // namespace

// ---- Registry ------------------------------------------------------------------------

Result<Registry> Registry::open() {
  // A variable that is set but empty counts as unset.
  const char* env = std::getenv("TARV_REGISTRY_ROOT");
  return open(env && *env ? fs::path(env) : fs::path("/var/lib/tarv/registry"));
}

Result<Registry> Registry::open(fs::path root) {
  std::error_code ec;
  // Readable by every program, whatever the creator's umask; secret keys close themselves.
  if (fs::create_directories(root, ec)) ::chmod(root.c_str(), 0755);
  // Also catches a failed create_directories, whose error is not looked at on its own.
  if (!fs::is_directory(root, ec))
    return make_error(Errc::not_found, "registry root " + root.string() + " is not a folder");
  for (const char* hive : {"HKLM", "HKCU"}) {
    // Best effort: a reader without write access can still use an existing store.
    if (::mkdir((root / hive).c_str(), 0755) == 0) ::chmod((root / hive).c_str(), 0755);
  }
  return Registry(std::move(root));
}

// Returns true when the last key of the path was made and false when it was there already; in that
// case the initial values and options are not applied. For HKLM\A\B\C with only A present, A is
// entered, B is made in place, and C is built under a temporary name and renamed.
Result<bool> Registry::create_key(std::string_view key_text, std::span<const NamedValue> initial,
                                  const KeyOptions& options) const {
  auto key = parse_key(key_text);
  if (!key) return key.error();
  for (size_t i = 0; i < initial.size(); ++i) {
    if (auto st = check_value(initial[i].name, initial[i].value); !st) return st.error();
    // Names are compared without case, so "Path" and "PATH" clash. Storing both would leave the
    // second out of reach, as find_value stops at the first match.
    for (size_t j = 0; j < i; ++j)
      if (equal_nocase(initial[i].name, initial[j].name))
        return make_error(Errc::invalid_argument, "value " + initial[i].name + " given twice");
  }
  // Taken before the first lookup, so that no other writer can create or delete a key between the
  // search and the rename.
  auto lock = WriteLock::take(root_, lock_wait_);
  if (!lock) return lock.error();

  fs::path dir = root_ / key->hive;
  if (!fs::is_directory(dir)) {
    if (auto st = make_dir(dir, false); !st) return st.error();
  }
  // Only a hive was named, and it exists by now, so no key was created.
  if (key->names.empty()) return false;
  // Keys below a secret key are secret; the option makes only the named key secret.
  bool inherited_secret = false;
  for (size_t i = 0; i < key->names.size(); ++i) {
    const auto& name = key->names[i];
    if (auto child = find_child(dir, name)) {
      dir = *child;
      // One secret folder on the way is enough: the flag stays set for the levels below it.
      inherited_secret = inherited_secret || is_secret_dir(dir);
      continue;
    }
    bool last = i + 1 == key->names.size();
    fs::path target = dir / encode_key_name(name);
    if (!last) {
      // Keys in between appear at once and without values, and they stay when a later step fails.
      if (auto st = make_dir(target, inherited_secret); !st) return st.error();
    } else {
      // The new key is built aside and renamed into place, so it appears complete.
      remove_leftovers(dir, ".new-");
      bool secret = inherited_secret || options.secret;
      fs::path temp = dir / (".new-" + unique_suffix());
      if (auto st = make_dir(temp, secret); !st) return st.error();
      Status st;
      if (!initial.empty()) st = write_values(temp, {initial.begin(), initial.end()}, secret);
      // write_values has already synced the folder; this covers a key created without values.
      if (st) st = fsync_dir(temp);
      // find_child saw no such key and the lock is still held, so the rename does not replace
      // another writer's key.
      if (st && ::rename(temp.c_str(), target.c_str()) != 0)
        st = errno_error("cannot create " + target.string(), errno);
      if (!st) {
        std::error_code ec;
        fs::remove_all(temp, ec);
        return st.error();
      }
    }
    // Syncs the parent so that the new name lasts, before going a level deeper or reporting
    // success.
    if (auto st = fsync_dir(dir); !st) return st.error();
    if (last) return true;
    dir = target;
  }
  return false;
}

bool Registry::key_exists(std::string_view key) const {
  return resolve(root_, key).ok();
}

namespace {

// Names starting with a dot are the store's own, so leftovers of a killed writer don't make a key
// count as a parent.
bool has_subkeys(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (!file.empty() && file[0] != '.' && it->is_directory(ec)) return true;
  }
  return false;
}

// Locks first and resolves second, so the folder found is still the right one when it is renamed.
// The lock is held until the files are removed as well.
Status delete_key_under(const fs::path& root, std::chrono::milliseconds lock_wait, std::string_view key_text,
                        bool only_if_empty) {
  auto lock = WriteLock::take(root, lock_wait);
  if (!lock) return lock.error();
  auto key = resolve(root, key_text);
  if (!key) return key.error();
  if (key->hive) return make_error(Errc::access_denied, "cannot delete the hive " + key->display);
  if (only_if_empty && has_subkeys(key->dir))
    return make_error(Errc::key_has_children, "key " + key->display + " has subkeys");
  // Renaming takes the whole tree out in one step; removing the files comes after.
  fs::path trash = root / ".trash";
  // The trash sits under the root because rename cannot move a folder to another file system.
  // EEXIST is the normal case after the first delete.
  if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST)
    return errno_error("cannot create " + trash.string(), errno);
  // Clears what earlier deletes could not finish; under the lock nobody else is using these
  // entries.
  remove_leftovers(trash, "");
  fs::path doomed = trash / unique_suffix();
  if (::rename(key->dir.c_str(), doomed.c_str()) != 0)
    return errno_error("cannot delete " + key->display, errno);
  // The key is already out of readers' sight here. An error means only that the removal may not
  // last through a crash.
  if (auto st = fsync_dir(key->dir.parent_path()); !st) return st;
  std::error_code ec;
  // The result is ignored because the key is gone either way; the next delete empties the trash
  // again.
  fs::remove_all(doomed, ec);
  return {};
}

}  // namespace

Status Registry::delete_key(std::string_view key) const {
  return delete_key_under(root_, lock_wait_, key, false);
}

Status Registry::delete_empty_key(std::string_view key) const {
  return delete_key_under(root_, lock_wait_, key, true);
}

// Returns only direct children, with names decoded and in their stored spelling.
Result<std::vector<std::string>> Registry::list_subkeys(std::string_view key_text) const {
  auto key = resolve(root_, key_text);
  if (!key) return key.error();
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(key->dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.empty() || file[0] == '.' || !it->is_directory(ec)) continue;
    names.push_back(decode_escaped(file));
  }
  if (ec) return errno_error("cannot list " + key->display, ec.value());
  // Directory order is arbitrary, so the names are sorted to give the same list each time.
  std::sort(names.begin(), names.end(), less_nocase);
  return names;
}

Result<std::vector<NamedValue>> Registry::list_values(std::string_view key_text) const {
  auto key = resolve(root_, key_text);
  if (!key) return key.error();
  return read_values(key->dir);
}

// Reads and parses the whole values file on each call, so one corrupt line fails the lookup of any
// value in the key. For several values of one key, a single list_values gives one consistent
// state.
Result<Value> Registry::get_value(std::string_view key_text, std::string_view name) const {
  auto values = list_values(key_text);
  if (!values) return values.error();
  auto index = find_value(*values, name);
  if (!index)
    return make_error(Errc::not_found,
                      "value " + std::string(name) + " not found in " + std::string(key_text));
  return std::move((*values)[*index].value);
}

// REG_EXPAND_SZ text is returned as stored; nothing in it is expanded. A number is not converted
// to text but refused with wrong_type.
Result<std::string> Registry::get_string(std::string_view key, std::string_view name) const {
  auto value = get_value(key, name);
  if (!value) return value.error();
  if (value->type != ValueType::REG_SZ && value->type != ValueType::REG_EXPAND_SZ)
    return make_error(Errc::wrong_type, "unexpected key value type");
  return std::move(value->text);
}

// Accepts both widths, so callers need not know whether a value was stored with 32 or 64 bits.
Result<std::uint64_t> Registry::get_number(std::string_view key, std::string_view name) const {
  auto value = get_value(key, name);
  if (!value) return value.error();
  if (value->type != ValueType::REG_DWORD && value->type != ValueType::REG_QWORD)
    return make_error(Errc::wrong_type, "unexpected key value type");
  return value->number;
}

// A batch of one; the span refers to a local that outlives the call.
Status Registry::set_value(std::string_view key, std::string_view name,
                           const Value& value) const {
  NamedValue one{std::string(name), value};
  return set_values(key, std::span<const NamedValue>(&one, 1));
}

// Applies all changes with one file replacement, so readers see either none or all of them. The
// key must exist already. A name given twice is no error here, unlike in create_key: the later
// change wins.
Status Registry::set_values(std::string_view key_text,
                            std::span<const NamedValue> changes) const {
  for (const auto& change : changes)
    if (auto st = check_value(change.name, change.value); !st) return st;
  // Held from the read to the rename. Without it, two writers could start from the same old file
  // and the second would undo the first one's change.
  auto lock = WriteLock::take(root_, lock_wait_);
  if (!lock) return lock.error();
  auto key = resolve(root_, key_text);
  if (!key) return key.error();
  auto values = read_values(key->dir);
  if (!values) return values.error();
  for (const auto& change : changes) {
    // Only the value is replaced, so the name keeps the spelling it was first stored with.
    if (auto index = find_value(*values, change.name))
      (*values)[*index].value = change.value;
    else
      values->push_back(change);
  }
  // Takes the file mode from the folder, so a secret key's new file is 0600 again.
  return write_values(key->dir, std::move(*values), is_secret_dir(key->dir));
}

// Deleting a value that isn't there is an error, not a silent success. After the last value is
// gone, a file with only the header line remains and the key still exists.
Status Registry::delete_value(std::string_view key_text, std::string_view name) const {
  auto lock = WriteLock::take(root_, lock_wait_);
  if (!lock) return lock.error();
  auto key = resolve(root_, key_text);
  if (!key) return key.error();
  auto values = read_values(key->dir);
  if (!values) return values.error();
  auto index = find_value(*values, name);
  if (!index)
    return make_error(Errc::not_found,
                      "value " + std::string(name) + " not found in " + key->display);
  values->erase(values->begin() + static_cast<std::ptrdiff_t>(*index));
  return write_values(key->dir, std::move(*values), is_secret_dir(key->dir));
}

}  // namespace tarv::platform::registry
