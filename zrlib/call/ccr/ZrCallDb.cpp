// zr-call-db: runs the "DBItf" thread with the CCR and CCD modules on a PostgreSQL database, sends
// one request written as text and prints the answer's fields by name.
//
//   zr-call-db --port 5432 --db qov --user postgres --password-file F CCR ROUTE_REQ
//       CCR_IE_ADR=0,0,8,5 CP_IE_CALLED_ADDRESS=0,0,0049123 CP_IE_SENDING_COMPLETE
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccd/CcdTables.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbPg.h"

namespace {

// Turns command-line arguments into one request, runs it through a freshly started database layer
// and prints the first answer. The kFields table drives both directions: AddField uses a field's
// Kind to parse its value, PrintField uses it to show the bytes. main builds the request before it
// starts any thread, then waits for the layer to become ready, sends the request from a scheduler
// object of its own and sleeps until Inbox has been handed an answer. One deadline covers both
// waits.
enum class Kind { Int, Dest, Adr, Address, Flag, Text, Bytes, Record };
// Type decides how a value is read from an argument and how it is printed. Bytes and Record exist
// for printing only; AddField rejects them. A Record needs Members, since PrintField walks that
// string without a null check.
struct FieldName {
  const char* Name;
  int32_t Id;
  Kind Type;
  const char* Members = nullptr;  // a Record's 32-bit members, comma-separated
};
// A field missing here cannot be sent, and in an answer it appears as its number with a byte
// count. To add one, choose the Kind that matches its bytes, as the lengths written by AddField
// follow from it.
const FieldName kFields[] = {
    {"IE_REFERENCE", IE_REFERENCE, Kind::Int},
    {"CCR_IE_ADR", CCR_IE_ADR, Kind::Adr},
    {"CC_IE_DESTINATION_ID", CC_IE_DESTINATION_ID, Kind::Dest},
    {"CP_IE_CALLED_ADDRESS", CP_IE_CALLED_ADDRESS, Kind::Address},
    {"CP_IE_CALLING_ADDRESS", CP_IE_CALLING_ADDRESS, Kind::Address},
    {"CP_IE_PS_CALLING_ADDRESS", CP_IE_PS_CALLING_ADDRESS, Kind::Address},
    {"CP_IE_FACILITY_ADDRESS", CP_IE_FACILITY_ADDRESS, Kind::Address},
    {"CP_IE_REDIRECTING_ADDRESS", CP_IE_REDIRECTING_ADDRESS, Kind::Address},
    {"CC_IE_DISPLAY_CLIP", CC_IE_DISPLAY_CLIP, Kind::Address},
    {"CP_IE_SENDING_COMPLETE", CP_IE_SENDING_COMPLETE, Kind::Flag},
    {"CP_IE_IS_EMERGENCY", CP_IE_IS_EMERGENCY, Kind::Flag},
    {"CC_IE_NO_IN_ROUTER", CC_IE_NO_IN_ROUTER, Kind::Flag},
    {"CC_IE_WANT_PRESENCE", CC_IE_WANT_PRESENCE, Kind::Flag},
    {"CP_IE_PROGRESS_TYPE", CP_IE_PROGRESS_TYPE, Kind::Int},
    {"CP_IE_CALL_TYPE", CP_IE_CALL_TYPE, Kind::Int},
    {"CC_IE_DB_KEY_ID", CC_IE_DB_KEY_ID, Kind::Int},
    {"IE_PS_VIRT_ADDR", IE_PS_VIRT_ADDR, Kind::Int},
    {"CC_IE_STATION_ID", CC_IE_STATION_ID, Kind::Int},
    {"CC_IE_USER_ID", CC_IE_USER_ID, Kind::Int},
    {"CC_IE_USER_STATUS", CC_IE_USER_STATUS, Kind::Int},
    {"CP_IE_PORT_LOGIN_PARAMS", CP_IE_PORT_LOGIN_PARAMS, Kind::Int},
    {"MS_IE_TEXT", MS_IE_TEXT, Kind::Text},
    {"CP_IE_CALLING_NAME", CP_IE_CALLING_NAME, Kind::Text},
    {"CC_IE_CALL_FLAGS", CC_IE_CALL_FLAGS, Kind::Bytes},
    {"CC_IE_FACILITY_FLAGS", CC_IE_FACILITY_FLAGS, Kind::Bytes},
    {"CP_IE_CAC_INFO", CP_IE_CAC_INFO, Kind::Bytes},
    {"CC_IE_GLOBAL_DATA", CC_IE_GLOBAL_DATA, Kind::Bytes},
    {"CC_IE_PROPERTIES", CC_IE_PROPERTIES, Kind::Bytes},
    {"CC_IE_DEST_INFO", CC_IE_DEST_INFO, Kind::Bytes},
    {"CC_IE_QUEUE_PARAMS", CC_IE_QUEUE_PARAMS, Kind::Bytes},
    {"CC_IE_RING_PATTERN", CC_IE_RING_PATTERN, Kind::Bytes},
    {"CC_IE_PROP_FORWARD", CC_IE_PROP_FORWARD, Kind::Bytes},
    {"CC_IE_IS_MSG", CC_IE_IS_MSG, Kind::Flag},
    {"CC_IE_DISABLE_FORWARDING", CC_IE_DISABLE_FORWARDING, Kind::Flag},
    {"CC_IE_DISABLE_IDENTIFY", CC_IE_DISABLE_IDENTIFY, Kind::Flag},
    {"CC_IE_NO_VOICE_MAIL", CC_IE_NO_VOICE_MAIL, Kind::Flag},
    {"CC_IE_HOLD_CLIP_ENABLED", CC_IE_HOLD_CLIP_ENABLED, Kind::Flag},
    {"CC_IE_CT_RETURN", CC_IE_CT_RETURN, Kind::Flag},
    {"CC_IE_NO_PORT_CALLING", CC_IE_NO_PORT_CALLING, Kind::Flag},
    {"CC_IE_NO_PORT_CALLING_AOC", CC_IE_NO_PORT_CALLING_AOC, Kind::Flag},
    {"CP_IE_WANT_IDENTIFY", CP_IE_WANT_IDENTIFY, Kind::Flag},
    {"CP_IE_WANT_RING_PATTERN", CP_IE_WANT_RING_PATTERN, Kind::Flag},
    {"CP_IE_FORWARDING_TYPE", CP_IE_FORWARDING_TYPE, Kind::Int},
    {"CP_IE_TERMINAL", CP_IE_TERMINAL, Kind::Int},
    {"CP_IE_TERM_TYPE", CP_IE_TERM_TYPE, Kind::Int},
    {"CP_IE_DESTINATION_HANDLE", CP_IE_DESTINATION_HANDLE, Kind::Int},
    {"CC_IE_AUDIO_PROFILE", CC_IE_AUDIO_PROFILE, Kind::Int},
    {"CC_IE_FORWARDED_USER", CC_IE_FORWARDED_USER, Kind::Int},
    {"CP_IE_CONNECTED_ADDRESS", CP_IE_CONNECTED_ADDRESS, Kind::Address},
    {"CC_IE_STATION_DEST", CC_IE_STATION_DEST, Kind::Record, "StationId,IsExternal,TryTimeout"},
    {"CP_IE_FORWARDING_INFO", CP_IE_FORWARDING_INFO, Kind::Record, "ActivatedTypes,FNRTout"},
    {"CC_IE_CFEC_CAUSES", CC_IE_CFEC_CAUSES, Kind::Bytes},
    {"CC_IE_DEST_CAUSE", CC_IE_DEST_CAUSE, Kind::Record, "Type,Value"},
    {"CC_IE_OP_DEST_INFO", CC_IE_OP_DEST_INFO, Kind::Bytes},
    {"CC_IE_PRESENCE_MESSAGE", CC_IE_PRESENCE_MESSAGE, Kind::Bytes},
    {"CC_IE_VOICE_MAIL_INFO", CC_IE_VOICE_MAIL_INFO, Kind::Record, "UserId,LanguageId"},
    {"CC_IE_DESTINATION_ADDRESS_PAR", CC_IE_DESTINATION_ADDRESS_PAR, Kind::Record,
     "Dest.Type,Dest.Id,UseAddress"},
    {"CC_IE_RESERVE_USER_PROP", CC_IE_RESERVE_USER_PROP, Kind::Record, "Timeout,Station"},
};
// Ids are compared together with the group, so CCR and CCD may use the same number for different
// messages.
struct MessName {
  uint16_t Group;
  const char* Name;
  uint16_t Id;
};
// Holds requests as well as answers: the first are looked up by name for sending, the second by id
// for printing.
const MessName kMessages[] = {
    {KER_MESS_GROUP_CCR, "PORT_IN_CALL_CHECK_REQ", CCR_PORT_IN_CALL_CHECK_REQ},
    {KER_MESS_GROUP_CCR, "PORT_IN_CALL_ACCEPT_CONF", CCR_PORT_IN_CALL_ACCEPT_CONF},
    {KER_MESS_GROUP_CCR, "PORT_IN_CALL_DENY_CONF", CCR_PORT_IN_CALL_DENY_CONF},
    {KER_MESS_GROUP_CCR, "ROUTE_REQ", CCR_ROUTE_REQ},
    {KER_MESS_GROUP_CCR, "ROUTE_FW_REQ", CCR_ROUTE_FW_REQ},
    {KER_MESS_GROUP_CCR, "ROUTE_CONF", CCR_ROUTE_CONF},
    {KER_MESS_GROUP_CCR, "ROUTE_NOT_ENOUGHT_CONF", CCR_ROUTE_NOT_ENOUGHT_CONF},
    {KER_MESS_GROUP_CCD, "PORT_CREATE_REQ", CCD_PORT_CREATE_REQ},
    {KER_MESS_GROUP_CCD, "PORT_CREATE_CONF", CCD_PORT_CREATE_CONF},
    {KER_MESS_GROUP_CCD, "PORT_LOGIN_REQ", CCD_PORT_LOGIN_REQ},
    {KER_MESS_GROUP_CCD, "PORT_LOGIN_CONF", CCD_PORT_LOGIN_CONF},
    {KER_MESS_GROUP_CCD, "PORT_LOGOUT_REQ", CCD_PORT_LOGOUT_REQ},
    {KER_MESS_GROUP_CCD, "PORT_LOGOUT_CONF", CCD_PORT_LOGOUT_CONF},
    {KER_MESS_GROUP_CCD, "GLOBAL_DATA_REQ", CCD_GLOBAL_DATA_REQ},
    {KER_MESS_GROUP_CCD, "GLOBAL_DATA_IND", CCD_GLOBAL_DATA_IND},
    {KER_MESS_GROUP_CCD, "GET_USER_STATUS_REQ", CCD_GET_USER_STATUS_REQ},
    {KER_MESS_GROUP_CCD, "USER_STATUS_IND", CCD_USER_STATUS_IND},
    {KER_MESS_GROUP_CCD, "GET_IDENTIFY_NUM_REQ", CCD_GET_IDENTIFY_NUM_REQ},
    {KER_MESS_GROUP_CCD, "GET_IDENTIFY_NUM_CONF", CCD_GET_IDENTIFY_NUM_CONF},
    {KER_MESS_GROUP_CCD, "GET_QUEUE_IDENTIFY_NUM_REQ", CCD_GET_QUEUE_IDENTIFY_NUM_REQ},
    {KER_MESS_GROUP_CCD, "GET_QUEUE_IDENTIFY_NUM_CONF", CCD_GET_QUEUE_IDENTIFY_NUM_CONF},
    {KER_MESS_GROUP_CCD, "GET_RESERVE_USER_PROP_REQ", CCD_GET_RESERVE_USER_PROP_REQ},
    {KER_MESS_GROUP_CCD, "GET_RESERVE_USER_PROP_CONF", CCD_GET_RESERVE_USER_PROP_CONF},
};

// The stream is a parameter because --help is a normal result on stdout, while a usage error
// belongs on stderr.
void Usage(FILE* to) {
  fprintf(to,
          "usage: zr-call-db [--host A] [--port N] [--db NAME] [--user U] [--password-file F] [--wait-ms N]\n"
          "                  GROUP MESSAGE [FIELD[=VALUE]]...\n"
          "Starts the database layer with the CCR and CCD modules (creating their tables when missing),\n"
          "sends one request of group CCR or CCD and prints the answer's fields by name.\n"
          "Values: numbers (IE_PS_VIRT_ADDR=100001), destinations as TYPE,ID, CCR_IE_ADR as\n"
          "TID,HANDLE,TYPE,ID, addresses as SCHEME,TYPE,TEXT; a field without a value has no data.\n"
          "The password comes from the file given or the environment variable PGPASSWORD.\n");
}

// Names must match exactly, including case; nullptr if there is none.
const FieldName* FindField(const std::string& name) {
  for (const FieldName& f : kFields)
    if (name == f.Name) return &f;
  return nullptr;
}
const MessName* FindMess(uint16_t group, const std::string& name) {
  for (const MessName& m : kMessages)
    if (m.Group == group && name == m.Name) return &m;
  return nullptr;
}
// Never returns null, so the result can go straight into printf; an id that is not in the table
// shows as "?".
const char* MessNameOf(uint16_t group, uint16_t id) {
  for (const MessName& m : kMessages)
    if (m.Group == group && m.Id == id) return m.Name;
  return "?";
}

// Reads exactly want decimal numbers separated by single commas, with nothing left over. For "8,5"
// and want 2 it reads 8, steps over the comma, reads 5 and ends at 3, the length of the text.
// "8,5,1" also stops at 3 but the length is 5, so it fails. On failure out may hold the numbers
// read so far.
bool Ints(const std::string& text, std::vector<int32_t>* out, size_t want) {
  out->clear();
  size_t at = 0;
  while (out->size() < want) {
    char* end = nullptr;
    long v = strtol(text.c_str() + at, &end, 10);
    // strtol leaves end at the start if it found no digits; this also catches an empty value and a
    // trailing comma.
    if (end == text.c_str() + at) return false;
    out->push_back(int32_t(v));
    at = size_t(end - text.c_str());
    if (out->size() < want) {
      // At the end of the text this reads the NUL that std::string guarantees, so too few numbers
      // fail here without reading past the end.
      if (text[at] != ',') return false;
      ++at;
    }
  }
  return at == text.size();
}

// Adds one FIELD[=VALUE] argument; false with a message on a bad one.
bool AddField(KerMess** m, const std::string& arg) {
  // Without "=" the whole argument is the name and the value is empty. That suits a Flag, which
  // ignores its value; a kind that needs numbers fails on the empty text.
  size_t eq = arg.find('=');
  std::string name = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
  const FieldName* f = FindField(name);
  if (!f) {
    fprintf(stderr, "zr-call-db: unknown field %s\n", name.c_str());
    return false;
  }
  std::vector<int32_t> v;
  // Each successful case returns from inside the switch; a break means the value was bad and leads
  // to the message below.
  switch (f->Type) {
    case Kind::Flag:
      KerMessAddIe(m, nullptr, f->Id, 0);
      return true;
    case Kind::Int:
      if (!Ints(value, &v, 1)) break;
      // The numbers lie next to each other in the vector, so its storage is the field's content: 4
      // bytes for a number, 8 for type and id, 16 for the four parts of CCR_IE_ADR.
      KerMessAddIe(m, v.data(), f->Id, 4);
      return true;
    case Kind::Dest:
      if (!Ints(value, &v, 2)) break;
      KerMessAddIe(m, v.data(), f->Id, 8);
      return true;
    case Kind::Adr:
      if (!Ints(value, &v, 4)) break;
      KerMessAddIe(m, v.data(), f->Id, 16);
      return true;
    case Kind::Address: {
      // Only the first two commas separate, so the text itself may contain more. "0,0,0049123" has
      // them at 1 and 3: "0,0" gives scheme and type, and the text starts at 4. If the first comma
      // is missing, c2 is npos as well and the value is refused.
      size_t c1 = value.find(','), c2 = c1 == std::string::npos ? c1 : value.find(',', c1 + 1);
      if (c2 == std::string::npos || !Ints(value.substr(0, c2), &v, 2)) break;
      CP_S_CALL_ADDRESS a{};
      a.Attr.Scheme = v[0];
      a.Attr.Type = v[1];
      // The text is cut at 255 characters. The attributes that cannot be given here stay 0 from
      // the initialiser.
      strncpy(a.Info, value.c_str() + c2 + 1, 255);
      CcrCallAddressAppend(m, &a, f->Id);
      return true;
    }
    case Kind::Text:
      // The length includes the NUL, so an empty value still sends one byte.
      KerMessAddIe(m, value.c_str(), f->Id, uint32_t(value.size() + 1));
      return true;
    case Kind::Bytes:
    case Kind::Record:
      break;
  }
  fprintf(stderr, "zr-call-db: bad value for %s: %s\n", name.c_str(), value.c_str());
  return false;
}

// Prints one line per field. The length comes from the message, so nothing here relies on the
// field being as long as its Kind suggests.
void PrintField(void* ie) {
  int32_t id = KerIeHeader(ie)->Type;
  uint32_t len = uint32_t(KerIeHeader(ie)->Len);
  const FieldName* f = nullptr;
  for (const FieldName& n : kFields)
    if (n.Id == id) f = &n;
  auto* data = static_cast<const uint8_t*>(ie);
  // A number that does not fit completely into the field reads as 0, so a short field prints zeros
  // instead of bytes behind it. memcpy is used because the position need not be aligned for an
  // int32_t.
  auto i32 = [&](size_t at) {
    int32_t v = 0;
    if (at + 4 <= len) memcpy(&v, data + at, 4);
    return v;
  };
  printf("  %s", f ? f->Name : std::to_string(id).c_str());
  // An unknown id is treated as Bytes, which needs no table entry; the other cases may therefore
  // use f freely.
  switch (f ? f->Type : Kind::Bytes) {
    case Kind::Flag:
      break;
    case Kind::Int:
      printf(" = %d", i32(0));
      break;
    case Kind::Dest:
      printf(" = {Type %d, Id %d}", i32(0), i32(4));
      break;
    case Kind::Adr:
      printf(" = {TID %d, Handle %d, Dest {Type %d, Id %d}}", i32(0), i32(4), i32(8), i32(12));
      break;
    case Kind::Address:
      // Five 32-bit attributes take up the first 20 bytes and the text follows. Its length is
      // bounded by what is left of the field, so a missing NUL does no harm; at 20 bytes or less
      // the precision is 0 and the text is not read.
      printf(" = {Scheme %d, Type %d, Plan %d, Presentation %d, Screening %d, Info \"%.*s\"}", i32(0), i32(4),
             i32(8), i32(12), i32(16),
             int(len > 20 ? strnlen(reinterpret_cast<const char*>(data + 20), len - 20) : 0),
             reinterpret_cast<const char*>(data + 20));
      break;
    case Kind::Text:
      printf(" = \"%.*s\"", int(strnlen(reinterpret_cast<const char*>(data), len)),
             reinterpret_cast<const char*>(data));
      break;
    case Kind::Bytes:
      printf(" (%u bytes)", len);
      break;
    case Kind::Record: {
      printf(" = {");
      size_t at = 0;
      // Walks names and data in step, one name for every 4 bytes. For "Type,Value" it prints Type
      // from offset 0, skips 5 characters, prints Value from offset 4 and stops at the NUL with at
      // at 8.
      for (const char* m = f->Members; *m; at += 4) {
        const char* end = strchr(m, ',');
        size_t n = end ? size_t(end - m) : strlen(m);
        printf("%s%.*s %d", at ? ", " : "", int(n), m, i32(at));
        m += n + (end ? 1 : 0);
      }
      printf("}");
      // Whatever follows the named members is only counted, such as the address behind the three
      // numbers of CC_IE_DESTINATION_ADDRESS_PAR.
      if (len > at) printf(" (+%u bytes)", unsigned(len - at));
      break;
    }
  }
  printf("\n");
}

// Passes messages from the scheduler object's handler to main. Mu guards Got; every message in Got
// carries a reference that main has to release.
struct Inbox {
  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<KerMess*> Got;
  static int OnMessage(void* ctx, KerMess* m) {
    auto* box = static_cast<Inbox*>(ctx);
    // Messages of other groups are ignored, so they cannot be taken for the answer.
    if (m->Group != KER_MESS_GROUP_CCR && m->Group != KER_MESS_GROUP_CCD) return 0;
    // The extra reference keeps the message alive after the handler has returned.
    KerMessAddRef(m);
    std::lock_guard<std::mutex> l(box->Mu);
    box->Got.push_back(m);
    box->Cv.notify_all();
    return 0;
  }
};

// Handed to the database layer in DbItfInit. The catalog gets its tables first, as the enums are
// derived from them, and the two modules are registered after that.
void RegisterModules(DbItf* itf) {
  if (DbCatalog* catalog = DbItfCatalog(itf)) {
    // Joins two null-terminated lists into one and adds the terminator back. It is static so that
    // the array handed on by pointer outlives this call, and it is built only once.
    static const std::vector<const DbTable*> all = [] {
      std::vector<const DbTable*> t;
      for (const DbTable* const* list : {CcdTables(), CcdPhoneBookStandInTables()})
        for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
      t.push_back(nullptr);
      return t;
    }();
    catalog->Tables = DbItfTablesWith(all.data());
    catalog->Enums = DbEnumsOfTables(catalog->Tables);
  }
  ApiDbItfModuleRegister(itf, CcrModuleDesc());
  ApiDbItfModuleRegister(itf, CcdModuleDesc());
}

}  // namespace

// Exit codes: 0 with an answer, 1 if the database layer did not become ready, 2 for bad arguments
// or an unreadable password file, 3 if no answer came in time.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1", db = "qov", user = "postgres", passwordFile;
  int port = 5432, waitMs = 10000;
  int i = 1;
  // Options end at the first argument without "--"; what follows is group, message and fields.
  // Except for --help, each option takes the next argument as its value, which the ++i in the body
  // consumes.
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    std::string opt = argv[i];
    if (opt == "--help") {
      Usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      Usage(stderr);
      return 2;
    }
    std::string value = argv[++i];
    if (opt == "--host")
      host = value;
    else if (opt == "--port")
      port = atoi(value.c_str());
    else if (opt == "--db")
      db = value;
    else if (opt == "--user")
      user = value;
    else if (opt == "--password-file")
      passwordFile = value;
    else if (opt == "--wait-ms")
      waitMs = atoi(value.c_str());
    else {
      fprintf(stderr, "zr-call-db: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (argc - i < 2) {
    Usage(stderr);
    return 2;
  }
  std::string groupName = argv[i++], messName = argv[i++];
  // 0 stands for an unknown group and skips the look-up, so a wrong group and a wrong message end
  // in the same error.
  uint16_t group = groupName == "CCR" ? KER_MESS_GROUP_CCR : groupName == "CCD" ? KER_MESS_GROUP_CCD : 0;
  const MessName* mess = group ? FindMess(group, messName) : nullptr;
  if (!mess) {
    fprintf(stderr, "zr-call-db: unknown message %s %s\n", groupName.c_str(), messName.c_str());
    return 2;
  }
  std::string password;
  // A password file, if named, is the only source: its first line is used, and an empty or missing
  // file is an error, not a reason to try the environment. With neither source the password stays
  // empty.
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile);
    if (!std::getline(in, password)) {
      fprintf(stderr, "zr-call-db: cannot read %s\n", passwordFile.c_str());
      return 2;
    }
  } else if (const char* env = getenv("PGPASSWORD")) {
    password = env;
  }
  // Built before the kernel is started, so a bad field can simply release the request and return
  // with nothing to shut down.
  KerMess* request = KerMessNew(group, mess->Id, 512);
  for (; i < argc; ++i)
    if (!AddField(&request, argv[i])) {
      KerMessRelease(request);
      return 2;
    }

  KerStartParams p;
  KerStartParamsInit(&p);
  KerInit(&p, nullptr);
  KerWaitStarted();
  DbItfInit init{};
  init.ModulesRegister = RegisterModules;
  init.ConnectorCount = 1;
  // The configuration holds pointers into the strings of main. They, like init, live until main
  // returns, which is after the threads have been joined.
  DbPgConfig config{host.c_str(), port, db.c_str(), password.c_str(), user.c_str(), 4, 5};
  DbPgRegister(&init.Connectors[0], &config);
  KerThreadDesc d;
  DbItfThreadDesc(&d);
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  KER_T_HANDLE itf = KerThreadCreate(&d);
  int rc = 1;
  // Set once for both waits: with 10000 ms and a start that takes 3000, about 7000 are left for
  // the answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (itf && !KerThreadIsReady(itf) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!itf || !KerThreadIsReady(itf)) {
    fprintf(stderr, "zr-call-db: the database layer did not become ready\n");
    // The request was not sent, so it has to be released here; on the other path it is handed to
    // KerMessSendFrom and not touched again.
    KerMessRelease(request);
  } else {
    Inbox box;
    KerSchedObjectDesc od;
    KerSchedObjectDescInit(&od);
    od.Name = "zr-call-db";
    od.Context = &box;
    od.Ops.Message = Inbox::OnMessage;
    // The request needs a sender for the answer to come back to; this object's handler puts it
    // into box.
    KER_T_HANDLE self = KerSchedObjectCreate(&od);
    KerMessSendFrom(request, itf, self);
    std::unique_lock<std::mutex> l(box.Mu);
    // The condition is checked under the lock before sleeping, so an answer that arrives between
    // the send and this line is not missed.
    if (!box.Cv.wait_until(l, deadline, [&] { return !box.Got.empty(); })) {
      printf("no answer\n");
      rc = 3;
    } else {
      // Only the first message is printed. The lock is held from the wait to the end of this
      // block, so Got does not change while it is read and released.
      KerMess* a = box.Got.front();
      printf("%s %s\n", a->Group == KER_MESS_GROUP_CCR ? "CCR" : "CCD", MessNameOf(a->Group, a->Id));
      for (void* ie = KerMessFirstIe(a); ie; ie = KerMessNextIe(a, ie)) PrintField(ie);
      rc = 0;
    }
    for (KerMess* m : box.Got) KerMessRelease(m);
    box.Got.clear();
  }
  // Reached whether or not an answer came, since the kernel is running in each case: ask it to
  // stop, wait until it has, then join its threads.
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  return rc;
}
