/*
 * Offers Windows-style account functions on top of NSS, PAM and the shadow database. Names pass
 * through NssName, which turns "DOMAIN\name" into the form NSS knows, and the results carry SIDs
 * that come from the sssd library or else are derived from the machine id and the numeric id.
 * LogonUser checks a password through PAM and returns ids and groups, which
 * GetGlobalGroupsFromToken turns into SIDs. NetUserGetInfo reports lock and expiry as flags and
 * keeps account states in one cache shared by the whole process.
 */
#include "keyfold/pkg/windows/windows.h"

#include "keyfold/pkg/windows/account_state.h"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

namespace keyfold::windows {
namespace {

// Algorithmic RIDs of accounts without a SID of their own: users and groups
// get disjoint ranges that start at the first ordinary Windows RID (1000).
constexpr std::uint64_t kRidBase = 1000;

std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return Upper(a) == Upper(b);
}

// The sssd id-mapping library, loaded by name at first use; absent on hosts
// that do not resolve SIDs, in which case every SID is derived.
struct SssIdmap {
  using GetSidById = int (*)(std::uint32_t, char**, int*);
  using GetIdBySid = int (*)(const char*, std::uint32_t*, int*);
  // Each pointer stays null when the library or that symbol is not found, so both are checked
  // separately before use.
  GetSidById getSidById = nullptr;
  GetIdBySid getIdBySid = nullptr;

  static const SssIdmap& Get() {
    // A function-local static is initialized once even when several threads arrive together. The
    // library handle is not closed, since the pointers must stay valid for the life of the
    // process.
    static const SssIdmap instance = [] {
      SssIdmap lib;
      if (void* handle = dlopen("libsss_nss_idmap.so.0", RTLD_NOW | RTLD_LOCAL)) {
        lib.getSidById = reinterpret_cast<GetSidById>(dlsym(handle, "sss_nss_getsidbyid"));
        lib.getIdBySid = reinterpret_cast<GetIdBySid>(dlsym(handle, "sss_nss_getidbysid"));
      }
      return lib;
    }();
    return instance;
  }

  std::optional<std::string> SidOf(std::uint32_t id) const {
    if (getSidById == nullptr) return std::nullopt;
    char* sid = nullptr;
    int type = 0;
    if (getSidById(id, &sid, &type) != 0 || sid == nullptr) return std::nullopt;
    std::string out(sid);
    // The library allocates the string and leaves it to the caller to free, hence the copy first.
    std::free(sid);
    return out;
  }

  std::optional<std::uint32_t> IdOf(std::string_view sid) const {
    if (getIdBySid == nullptr) return std::nullopt;
    std::uint32_t id = 0;
    int type = 0;
    if (getIdBySid(std::string(sid).c_str(), &id, &type) != 0) return std::nullopt;
    return id;
  }
};

// sysconf returns -1 when the system names no limit; the value is only a starting size, and the
// callers double it on ERANGE.
std::size_t BufferSize(int name) {
  long size = sysconf(name);
  return size > 0 ? static_cast<std::size_t>(size) : 16384;
}

// The text pointers inside pw point into buffer, so the two must stay together. Moving a Passwd
// keeps the buffer's memory in place, but a copy's pointers would still refer to the original's
// buffer.
struct Passwd {
  passwd pw{};
  std::vector<char> buffer;
};

std::optional<Passwd> GetPasswd(const std::string& name) {
  Passwd out;
  out.buffer.resize(BufferSize(_SC_GETPW_R_SIZE_MAX));
  for (;;) {
    passwd* result = nullptr;
    int rc = getpwnam_r(name.c_str(), &out.pw, out.buffer.data(), out.buffer.size(), &result);
    // ERANGE means only that the entry did not fit, so the call is repeated with twice the space.
    // An unknown user and a failed look-up both end as nullopt.
    if (rc == ERANGE) {
      out.buffer.resize(out.buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    return out;
  }
}

std::optional<std::string> GroupName(gid_t gid) {
  std::vector<char> buffer(BufferSize(_SC_GETGR_R_SIZE_MAX));
  group gr{};
  for (;;) {
    group* result = nullptr;
    int rc = getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    return std::string(gr.gr_name);
  }
}

std::optional<gid_t> GroupId(const std::string& name) {
  std::vector<char> buffer(BufferSize(_SC_GETGR_R_SIZE_MAX));
  group gr{};
  for (;;) {
    group* result = nullptr;
    int rc = getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    return gr.gr_gid;
  }
}

std::vector<gid_t> GroupList(const char* user, gid_t primary) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // On -1 getgrouplist has stored the number of groups it found in count. The extra 64 entries
  // leave room for groups added before the next try, and count must again hold the capacity when
  // the call is repeated.
  while (getgrouplist(user, primary, groups.data(), &count) == -1) {
    groups.resize(static_cast<std::size_t>(count) + 64);
    count = static_cast<int>(groups.size());
  }
  // On success count is the number of groups filled in, so the unused tail is cut off.
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

// Splits "DOMAIN\name" and tells the account name under which NSS knows
// the user: local accounts by their plain name, others as name@domain.
std::optional<std::string> NssName(std::string_view name) {
  // A name without a backslash passes unchanged, ".\root" becomes "root" and "EXAMPLE\bob" becomes
  // "bob@EXAMPLE". Text after a second backslash is dropped, and an empty account name gives
  // nullopt.
  auto slash = name.find('\\');
  if (slash == std::string_view::npos) return std::string(name);
  std::string_view domain = name.substr(0, slash);
  std::string_view account = name.substr(slash + 1);
  account = account.substr(0, account.find('\\'));
  if (account.empty()) return std::nullopt;
  if (domain.empty() || domain == "." || EqualsIgnoreCase(domain, MachineName())) {
    return std::string(account);
  }
  return std::string(account) + "@" + std::string(domain);
}

// Returns the last part of a SID that starts with this machine's SID. The rest must be one decimal
// number of at least kRidBase, so trailing characters, a further "-" part or an overflowing number
// give nullopt.
std::optional<std::uint64_t> DerivedRid(std::string_view sid) {
  std::string prefix = MachineSid() + "-";
  if (sid.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rid_text = sid.substr(prefix.size());
  std::uint64_t rid = 0;
  auto [end, ec] = std::from_chars(rid_text.data(), rid_text.data() + rid_text.size(), rid);
  if (ec != std::errc() || end != rid_text.data() + rid_text.size() || rid < kRidBase) {
    return std::nullopt;
  }
  return rid;
}

// PAM's conversation: every echo-off prompt is answered with the password.
int Conversation(int count, const pam_message** messages, pam_response** responses, void* password) {
  // PAM takes over the array and the reply strings and releases them with free, which is why they
  // come from calloc and strdup. The zeroed memory leaves other message styles with a null reply.
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      replies[i].resp = strdup(static_cast<const char*>(password));
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

}  // namespace

// Gives the host name up to its first dot in upper case, so "web1.example.com" becomes "WEB1".
// This name stands for the domain of local accounts in both NssName and LookupUser.
std::string MachineName() {
  char host[256] = {};
  // One byte less than the array is offered, so the zeroed last byte ends the text even if the
  // host name is cut off.
  if (gethostname(host, sizeof host - 1) != 0) return "LOCALHOST";
  std::string_view name(host);
  return Upper(name.substr(0, name.find('.')));
}

std::string MachineSidFromId(std::string_view machineId) {
  // Three sub-authorities of 8 to 10 decimal digits, as on a Windows host.
  constexpr std::uint64_t kLow = 10'000'000;
  // The remainder is below kSpan, so each part lies between 10000000 and 4294967295 and still fits
  // 32 bits.
  constexpr std::uint64_t kSpan = 0x1'0000'0000ULL - kLow;
  std::string sid = "S-1-5-21";
  for (int part = 0; part < 3; ++part) {
    std::uint32_t value = 0;
    // Each part uses eight hex digits, so only the first 24 characters of the id matter. A chunk
    // the id is too short for is empty and leaves value at 0, which gives 10000000.
    std::string_view chunk = machineId.size() >= static_cast<std::size_t>(part + 1) * 8
                                 ? machineId.substr(static_cast<std::size_t>(part) * 8, 8)
                                 : std::string_view();
    std::from_chars(chunk.data(), chunk.data() + chunk.size(), value, 16);
    // For the chunk "3d1219c7" value is 1024596423 and the part becomes 1034596423; "ffffffff"
    // wraps to 9999999 and becomes 19999999.
    sid += "-" + std::to_string(kLow + value % kSpan);
  }
  return sid;
}

// The SID is computed once per process, so a machine id changed later takes effect after a
// restart. An id counts only with at least 24 characters; if neither file has one, the empty id
// yields the same fixed SID on every such host.
std::string MachineSid() {
  static const std::string sid = [] {
    std::string id;
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      std::ifstream in(path);
      if (in >> id && id.size() >= 24) break;
      id.clear();
    }
    return MachineSidFromId(id);
  }();
  return sid;
}

std::string UserSid(uid_t uid) {
  if (auto sid = SssIdmap::Get().SidOf(uid)) return *sid;
  // Users take the even offsets from kRidBase: uid 1000 gives RID 3000. The sum is formed in 64
  // bits because doubling a large uid would overflow 32.
  return MachineSid() + "-" + std::to_string(kRidBase + 2 * static_cast<std::uint64_t>(uid));
}

std::string GroupSid(gid_t gid) {
  if (auto sid = SssIdmap::Get().SidOf(gid)) return *sid;
  // Groups take the odd offsets, so gid 1000 gives RID 3001 and cannot meet a derived user RID.
  return MachineSid() + "-" + std::to_string(kRidBase + 1 + 2 * static_cast<std::uint64_t>(gid));
}

std::optional<uid_t> UidFromSid(std::string_view sid) {
  // Reverses UserSid without asking the library: RID 3000 gives (3000 - 1000) / 2 = 1000. An odd
  // offset belongs to a group and goes on to the library look-up.
  if (auto rid = DerivedRid(sid); rid && (*rid - kRidBase) % 2 == 0) {
    return static_cast<uid_t>((*rid - kRidBase) / 2);
  }
  if (auto id = SssIdmap::Get().IdOf(sid)) return static_cast<uid_t>(*id);
  return std::nullopt;
}

std::optional<gid_t> GidFromSid(std::string_view sid) {
  if (auto rid = DerivedRid(sid); rid && (*rid - kRidBase) % 2 == 1) {
    return static_cast<gid_t>((*rid - kRidBase - 1) / 2);
  }
  if (auto id = SssIdmap::Get().IdOf(sid)) return static_cast<gid_t>(*id);
  return std::nullopt;
}

util::Result<OsUser> LookupUser(std::string_view name) {
  auto nss_name = NssName(name);
  std::optional<Passwd> pw;
  // A name that NssName rejects leaves pw empty, so it ends in the same error as an unknown user.
  if (nss_name) pw = GetPasswd(*nss_name);
  if (!pw) return util::Error("user " + std::string(name) + " not found");
  OsUser user;
  user.accountName = pw->pw.pw_name;
  user.uid = pw->pw.pw_uid;
  user.gid = pw->pw.pw_gid;
  user.sid = UserSid(user.uid);
  user.primaryGroupSid = GroupSid(user.gid);
  auto at = user.accountName.find('@');
  user.username = at == std::string::npos
                      ? MachineName() + "\\" + user.accountName
                      : Upper(user.accountName.substr(at + 1)) + "\\" + user.accountName.substr(0, at);
  std::string_view gecos = pw->pw.pw_gecos ? pw->pw.pw_gecos : "";
  user.fullName = std::string(gecos.substr(0, gecos.find(',')));
  user.homeDir = pw->pw.pw_dir ? pw->pw.pw_dir : "";
  return user;
}

util::Result<LogonToken> LogonUser(std::string_view name, std::string_view domain,
                                   std::string_view password) {
  std::string full = domain.empty() ? std::string(name) : std::string(domain) + "\\" + std::string(name);
  auto nss_name = NssName(full);
  if (!nss_name) return util::Error("call to LogonUserW failed");
  // PAM's conversation takes a writable pointer to text ending in a null byte, which a string_view
  // does not promise. The copy must outlive pam_authenticate, which calls Conversation.
  std::string secret(password);
  pam_conv conv{Conversation, secret.data()};
  // One PAM handle per call: logins of different users run in parallel.
  pam_handle_t* handle = nullptr;
  if (pam_start(kPamService, nss_name->c_str(), &conv, &handle) != PAM_SUCCESS) {
    return util::Error("call to LogonUserW failed");
  }
  int rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // A right password is not enough: pam_acct_mgmt also has to accept the account, for instance
  // with regard to expiry. It runs only after authentication succeeded, and pam_end receives the
  // last result.
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(handle, rc);
  std::fill(secret.begin(), secret.end(), '\0');
  if (rc != PAM_SUCCESS) return util::Error("call to LogonUserW failed");
  auto pw = GetPasswd(*nss_name);
  if (!pw) return util::Error("call to LogonUserW failed");
  return LogonToken{pw->pw.pw_uid, pw->pw.pw_gid, GroupList(pw->pw.pw_name, pw->pw.pw_gid)};
}

std::vector<std::string> GetGlobalGroupsFromToken(const LogonToken& token) {
  std::vector<std::string> sids;
  for (gid_t gid : token.groups) sids.push_back(GroupSid(gid));
  return sids;
}

util::Result<std::vector<std::string>> GetUserGlobalGroups(std::string_view name, std::string_view domain) {
  std::string full = domain.empty() ? std::string(name) : std::string(domain) + "\\" + std::string(name);
  auto nss_name = NssName(full);
  std::optional<Passwd> pw;
  if (nss_name) pw = GetPasswd(*nss_name);
  if (!pw) {
    return util::Error("could not retrieve global groups for user " + std::string(name) + ": user not found");
  }
  std::vector<std::string> names;
  for (gid_t gid : GroupList(pw->pw.pw_name, pw->pw.pw_gid)) {
    // Groups whose id has no name in the database are left out, so the list can be shorter than
    // the account's group list.
    if (auto group = GroupName(gid); group && !group->empty()) names.push_back(*group);
  }
  if (names.empty()) {
    return util::Error("NetUserGetGlobalGroups() returned an empty list for username: " + std::string(name));
  }
  return names;
}

util::Result<std::vector<std::string>> GetUserLocalGroups(const OsUser& user) {
  std::vector<std::string> sids;
  for (gid_t gid : GroupList(user.accountName.c_str(), user.gid)) sids.push_back(GroupSid(gid));
  return sids;
}

util::Result<GroupRecord> LookupGroupSid(std::string_view sid) {
  auto gid = GidFromSid(sid);
  std::optional<std::string> name;
  if (gid) name = GroupName(*gid);
  if (!name) return util::Error("no group with SID " + std::string(sid));
  return GroupRecord{std::string(sid), *name};
}

util::Result<GroupRecord> LookupGroupName(std::string_view name) {
  auto gid = GroupId(std::string(name));
  if (!gid) return util::Error("no group named " + std::string(name));
  return GroupRecord{GroupSid(*gid), std::string(name)};
}

util::Result<std::uint32_t> NetUserGetInfo(std::string_view domain, std::string_view name) {
  std::string full = domain.empty() ? std::string(name) : std::string(domain) + "\\" + std::string(name);
  auto nss_name = NssName(full);
  if (!nss_name) return util::Error("user " + std::string(name) + " does not exist");
  // The cache is shared by all callers and keyed by the NSS name, so "root" and ".\root" use the
  // same entry.
  static AccountStateCache cache;
  auto state = cache.Get(*nss_name, [&]() -> util::Result<std::optional<AccountState>> {
    auto pw = GetPasswd(*nss_name);
    if (!pw) return util::Error("user " + std::string(name) + " does not exist");
    std::vector<char> buffer(4096);
    spwd sp{};
    spwd* result = nullptr;
    int rc = 0;
    while ((rc = getspnam_r(pw->pw.pw_name, &sp, buffer.data(), buffer.size(), &result)) == ERANGE) {
      buffer.resize(buffer.size() * 2);
    }
    // A null result with rc 0 means that no shadow entry exists, which is different from a failed
    // read such as one refused for lack of rights.
    if (result == nullptr) {
      // Accounts outside the shadow file (directory users) carry no state here.
      if (rc == 0 || rc == ENOENT) return std::optional<AccountState>();
      return util::Error(std::string("cannot read account state: ") + std::strerror(rc));
    }
    return std::optional(AccountState{sp.sp_pwdp != nullptr && sp.sp_pwdp[0] == '!', sp.sp_expire});
  });
  if (!state) return state.error();
  std::uint32_t flags = 0;
  // Without a shadow entry no flag is set, so such an account counts as neither locked nor expired
  // here.
  if (!*state) return flags;
  if ((*state)->locked) flags |= kAccountLockedOut;
  long today = static_cast<long>(std::time(nullptr) / 86400);
  // The expiry day itself already counts as expired: with expireDay 20000 the flag is set from day
  // 20000 on, counted in UTC. Zero and negative values mean no expiry.
  if ((*state)->expireDay > 0 && today >= (*state)->expireDay) flags |= kAccountDisabled;
  return flags;
}

}  // namespace keyfold::windows
