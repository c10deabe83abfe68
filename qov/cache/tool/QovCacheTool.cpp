// qov-cache-tool: runs the cache's property graph, version parsers and device-model table from the
// command line, for checks against a model of the inheritance rules. Not installed.
//
//   qov-cache-tool graph < edits.jsonl     one edit per line, effective values and snapshots out
//   qov-cache-tool version 5.0.51          both version parsers
//   qov-cache-tool model "Chorvel C1"      the device type of a model name
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include "qov/cache/QovPropGraph.h"
#include "qov/cache/QovPropLoad.h"
#include "qov/common/QovDevModel.h"
#include "qov/common/QovVersion.h"
#include "zrlib/db/db/DbPg.h"
#include "zrlib/core/json/KerJson.h"

namespace {

constexpr const char* kHelp = R"(usage: qov-cache-tool <command> [arguments]

commands:
  graph            read graph edits as JSON lines from standard input and print effective
                   values and snapshots as JSON lines on standard output
  graph --db --site ID [--host H] [--port P] [--dbname D] [--user U]
                   load the site's nodes and binds from the audio tables through the prop
                   cursor and bind queries and print every node as graph does (the password
                   is read from PGPASSWORD; defaults 127.0.0.1, 5432, postgres, postgres)
  version TEXT     print what QovParseVersion3 and QovParseVersionLoose read from TEXT
  model NAME       print the device type of a device model name (0 when unknown)
  --help           this text

graph edits (one JSON object per line; ids are 32-bit integers, unset values -1):
  {"op":"own","type":2,"id":10,"s":1,"name":"Hall","zoneType":0,"apId":7,"mute":1,
   "categories":[{"id":1,"type":1,"volume":-100}],
   "sources":[{"id":5,"priority":2,"sessionId":3,"enable":1,"categoryId":1}]}
      own values of a node (type 1 site, 2 zone, 3 sink); scalars: zoneType apId eqId enable
      mute mcast stats crypt cryptoSuite textEnable textProfileId textSourceId; category
      members: id type enable mute minVolume maxVolume volume defVolume textEnable
      textProfileId textSourceId; source members: id priority psEnable psMute psVolume
      sessionId categoryId enable type latency volume textEnable textProfileId textSourceId name
  {"op":"bind","child":[3,100],"parents":[[2,10],[1,1]],"s":2}
      the child's parents as a bind query names them
  {"op":"delete","type":2,"id":10}        delete a node, re-merging its neighbours
  {"op":"print","type":3,"id":100}        one node; {"op":"print"} every node
Output lines: {"type":..,"id":..,"stamp":..,"effective":{..},"snapshot":{..}}.
Failure texts of the graph (cycles, depth) appear on standard output as they happen.
)";

// A missing member and an explicit JSON null both give the default, so an edit can write null for
// a value it leaves unset.
int32_t Int(const KerJsonObject* o, const char* name, int32_t dflt) {
  KerJsonValue* v = KerJsonObjectGet(o, name);
  return v && v->Type != KER_JSON_NULL ? KerJsonGetInt(v) : dflt;
}

// Null for a missing member or one of another type, which callers treat as no list. The result
// points into o and lives no longer than it.
const KerJsonArray* Array(const KerJsonObject* o, const char* name) {
  KerJsonValue* v = KerJsonObjectGet(o, name);
  return v && v->Type == KER_JSON_ARRAY ? &v->Array : nullptr;
}

// Takes exactly two elements, type first: [2,10] becomes {2, 10}. On false the key is left
// unwritten.
bool Pair(const KerJsonValue* v, DRUMLT_S_QOV_PROP_KEY* key) {
  if (!v || v->Type != KER_JSON_ARRAY || v->Array.Count != 2) return false;
  *key = {KerJsonGetInt(v->Array.Items[0]), KerJsonGetInt(v->Array.Items[1])};
  return true;
}

// Fills the node's part of a cursor row and leaves the category and source columns as
// QovPropCursorRowInit set them. Most scalars default to -1, the unset value that lets a parent's
// value through.
DRUMLT_S_QOV_PROP_CURSOR OwnRow(const KerJsonObject* o) {
  DRUMLT_S_QOV_PROP_CURSOR r;
  QovPropCursorRowInit(&r);
  r.Type = Int(o, "type", 0);
  r.Id = Int(o, "id", -1);
  if (const char* name = KerJsonGetStr(KerJsonObjectGet(o, "name")))
    snprintf(r.Name, sizeof r.Name, "%s", name);
  r.Z_Type = Int(o, "zoneType", -1);
  // Without a propId one is made up from type and id: zone 10 gets 200010, sink 100 gets 300100.
  // They stay distinct as long as ids are from 0 to 99999.
  r.P_Id = Int(o, "propId", r.Type * 100000 + r.Id);
  r.P_ApId = Int(o, "apId", -1);
  r.P_EqId = Int(o, "eqId", -1);
  r.P_Enable = Int(o, "enable", -1);
  r.P_Mute = Int(o, "mute", -1);
  r.P_Mcast = Int(o, "mcast", -1);
  r.P_Stats = Int(o, "stats", -1);
  r.P_Crypt = Int(o, "crypt", -1);
  // The default here is 0, not the -1 of the scalars around it.
  r.P_CryptoSuite = Int(o, "cryptoSuite", 0);
  r.P_TEnable = Int(o, "textEnable", -1);
  r.P_TProfileId = Int(o, "textProfileId", -1);
  r.P_TSourceId = Int(o, "textSourceId", -1);
  return r;
}

// Turns one edit into the rows a joined query would give, one for the node, one per category and
// one per source, and collects them in t. The set is built from this edit alone, so it has to name
// everything the node shall have.
void Own(QovCache* c, const KerJsonObject* o) {
  DRUMLT_S_QOV_PROP_CURSOR own = OwnRow(o);
  QovPropValues t;
  QovPropValuesInit(&t, &own);
  QovPropValuesAddRow(c, &t, &own);
  if (const KerJsonArray* a = Array(o, "categories")) {
    for (int32_t i = 0; i < a->Count; ++i) {
      // Items that are not objects are passed over without a message, and the rest of the edit
      // still applies.
      if (!a->Items[i] || a->Items[i]->Type != KER_JSON_OBJECT) continue;
      const KerJsonObject* k = &a->Items[i]->Object;
      // A category row starts as a copy of the node's row, so it repeats the node's keys and
      // scalars beside its own columns.
      DRUMLT_S_QOV_PROP_CURSOR r = own;
      r.C_Id = r.C_CategoryId = Int(k, "id", -1);
      r.C_Type = Int(k, "type", 0);
      r.C_Enable = Int(k, "enable", -1);
      r.C_Mute = Int(k, "mute", -1);
      // Without limits in the edit the range is that of the whole integer type, which restricts
      // nothing.
      r.C_MinVolume = Int(k, "minVolume", INT32_MIN);
      r.C_MaxVolume = Int(k, "maxVolume", INT32_MAX);
      r.C_Volume = Int(k, "volume", 0);
      r.C_DefVolume = Int(k, "defVolume", 0);
      r.C_TEnable = Int(k, "textEnable", -1);
      r.C_TProfileId = Int(k, "textProfileId", -1);
      r.C_TSourceId = Int(k, "textSourceId", -1);
      QovPropValuesAddRow(c, &t, &r);
    }
  }
  if (const KerJsonArray* a = Array(o, "sources")) {
    for (int32_t i = 0; i < a->Count; ++i) {
      if (!a->Items[i] || a->Items[i]->Type != KER_JSON_OBJECT) continue;
      const KerJsonObject* s = &a->Items[i]->Object;
      // A source row starts blank and takes over only the node's keys. Name holds the source's
      // name here, so a copy of the node's row would give an unnamed source the name of its node.
      DRUMLT_S_QOV_PROP_CURSOR r;
      QovPropCursorRowInit(&r);
      r.Type = own.Type;
      r.Id = own.Id;
      r.Z_Type = own.Z_Type;
      r.P_Id = own.P_Id;
      if (const char* name = KerJsonGetStr(KerJsonObjectGet(s, "name")))
        snprintf(r.Name, sizeof r.Name, "%s", name);
      r.S_Id = Int(s, "id", -1);
      r.PS_Priority = Int(s, "priority", 0);
      r.PS_Enable = Int(s, "psEnable", -1);
      r.PS_Mute = Int(s, "psMute", -1);
      r.PS_Volume = Int(s, "psVolume", 0);
      // A source without a sessionId gets the propId of the node it is listed under, for instance
      // 200010 on zone 10.
      r.S_SessionId = Int(s, "sessionId", own.P_Id);
      r.S_CategoryId = Int(s, "categoryId", -1);
      r.S_Enable = Int(s, "enable", 0);
      r.S_Type = Int(s, "type", 0);
      r.S_Latency = Int(s, "latency", 0);
      r.S_Volume = Int(s, "volume", 0);
      r.S_TEnable = Int(s, "textEnable", -1);
      r.S_TProfileId = Int(s, "textProfileId", -1);
      r.S_TSourceId = Int(s, "textSourceId", -1);
      QovPropValuesAddRow(c, &t, &r);
    }
  }
  QovPropSetOwn(c, &t, own.Name, Int(o, "s", 0));
}

// Reads all parents before it touches the graph, so one malformed pair rejects the whole edit and
// leaves the binds as they were.
bool Bind(QovCache* c, const KerJsonObject* o) {
  DRUMLT_S_QOV_PROP_KEY child;
  if (!Pair(KerJsonObjectGet(o, "child"), &child)) return false;
  const KerJsonArray* a = Array(o, "parents");
  std::vector<DRUMLT_S_QOV_PROP_BIND_CURSOR> rows;
  // A missing parents member counts as an empty list and is no error.
  for (int32_t i = 0; a && i < a->Count; ++i) {
    DRUMLT_S_QOV_PROP_KEY p;
    if (!Pair(a->Items[i], &p)) return false;
    // The parent comes first in a row: child [3,100] with parents [[2,10],[1,1]] gives
    // {2,10,3,100} and {1,1,3,100}.
    rows.push_back({p.Type, p.Id, child.Type, child.Id});
  }
  // A child named with no parents keeps its binds, as a bind query without rows does.
  QovPropLoadBindRows(c, rows.data(), uint32_t(rows.size()), Int(o, "s", 0));
  return true;
}

// Writes both the effective values and the snapshot, so the two objects have the same members and
// can be compared one by one. Unset values are printed as they are stored.
void WriteValues(KerJsonWriter* w, const char* name, const QovPropValues* v) {
  KerJsonBeginObject(w, name);
  KerJsonWriteInt(w, "propId", v->PropId);
  KerJsonWriteInt(w, "zoneType", v->ZoneType);
  KerJsonBeginArray(w, "parentKey");
  // Array elements have no name, hence the null. KerJsonEnd closes whatever was opened last, so
  // each Begin here needs its own End.
  KerJsonWriteInt(w, nullptr, v->ParentKey.Type);
  KerJsonWriteInt(w, nullptr, v->ParentKey.Id);
  KerJsonEnd(w);
  KerJsonWriteInt(w, "parentPropId", v->ParentPropId);
  KerJsonWriteInt(w, "apId", v->ApId);
  KerJsonWriteInt(w, "eqId", v->EqId);
  KerJsonWriteInt(w, "enable", v->Enable);
  KerJsonWriteInt(w, "mute", v->Mute);
  KerJsonWriteInt(w, "mcast", v->Mcast);
  KerJsonWriteInt(w, "stats", v->Stats);
  KerJsonWriteInt(w, "crypt", v->Crypt);
  KerJsonWriteInt(w, "cryptoSuite", v->CryptoSuite);
  KerJsonWriteInt(w, "textEnable", v->TextEnable);
  KerJsonWriteInt(w, "textProfileId", v->TextProfileId);
  KerJsonWriteInt(w, "textSourceId", v->TextSourceId);
  KerJsonBeginArray(w, "categories");
  for (QovPropCategory* k = QovPropCategoryFirst(v); k; k = QovPropCategoryNext(k)) {
    KerJsonBeginObject(w, nullptr);
    KerJsonWriteInt(w, "id", k->CategoryId);
    KerJsonWriteInt(w, "type", k->Type);
    KerJsonWriteInt(w, "enable", k->Enable);
    KerJsonWriteInt(w, "mute", k->Mute);
    KerJsonWriteInt(w, "minVolume", k->MinVolume);
    KerJsonWriteInt(w, "maxVolume", k->MaxVolume);
    KerJsonWriteInt(w, "volume", k->Volume);
    KerJsonWriteInt(w, "defVolume", k->DefVolume);
    KerJsonWriteInt(w, "textEnable", k->TextEnable);
    KerJsonWriteInt(w, "textProfileId", k->TextProfileId);
    KerJsonWriteInt(w, "textSourceId", k->TextSourceId);
    KerJsonEnd(w);
  }
  KerJsonEnd(w);
  KerJsonBeginArray(w, "sources");
  for (QovPropSource* s = QovPropSourceFirst(v); s; s = QovPropSourceNext(s)) {
    KerJsonBeginObject(w, nullptr);
    KerJsonWriteInt(w, "id", s->SourceId);
    // The same source can stand in the set twice, once from the site and once from a zone; only id
    // and propId together tell the entries apart.
    KerJsonWriteInt(w, "propId", s->Key.PropId);
    KerJsonWriteInt(w, "sessionId", s->SessionId);
    KerJsonWriteInt(w, "sourceEnable", s->SourceEnable);
    KerJsonWriteInt(w, "categoryId", s->CategoryId);
    KerJsonWriteInt(w, "categoryType", s->CategoryType);
    KerJsonWriteInt(w, "type", s->Type);
    KerJsonWriteInt(w, "latency", s->Latency);
    KerJsonWriteInt(w, "priority", s->Priority);
    KerJsonWriteInt(w, "enable", s->Enable);
    KerJsonWriteInt(w, "mute", s->Mute);
    KerJsonWriteInt(w, "volume", s->Volume);
    KerJsonWriteInt(w, "textEnable", s->TextEnable);
    KerJsonWriteInt(w, "textProfileId", s->TextProfileId);
    KerJsonWriteInt(w, "textSourceId", s->TextSourceId);
    KerJsonWriteStr(w, "name", s->Name);
    KerJsonEnd(w);
  }
  KerJsonEnd(w);
  KerJsonEnd(w);
}

// Prints one node as one line. It follows the node's links and reads its values in place, so the
// caller has to hold GraphLock, as Print does.
void PrintNode(QovCache* c, QovPropNode* n) {
  KerJsonWriter w;
  KerJsonWriterInit(&w);  // the writer opens the line's object itself
  KerJsonWriteInt(&w, "type", n->Key.Type);
  KerJsonWriteInt(&w, "id", n->Key.Id);
  KerJsonWriteStr(&w, "name", n->Name);
  // The stamp is an unsigned 32-bit count; written as a 32-bit integer it would turn negative in
  // its upper half.
  KerJsonWriteInt64(&w, "stamp", n->Stamp);
  KerJsonBeginArray(&w, "parents");
  // The list holds binds, not nodes, and each bind leads to its parent. The keys come out in the
  // list's order.
  for (KerListNode* l = n->Parents.first; l; l = l->next) {
    const QovPropNode* p = static_cast<QovPropBind*>(l->item)->Parent;
    KerJsonBeginArray(&w, nullptr);
    KerJsonWriteInt(&w, nullptr, p->Key.Type);
    KerJsonWriteInt(&w, nullptr, p->Key.Id);
    KerJsonEnd(&w);
  }
  KerJsonEnd(&w);
  WriteValues(&w, "effective", &n->Effective);
  QovPropValues snap;
  // The snapshot is a set of its own with the defaults resolved. It has to be given back to the
  // cache once it is written.
  QovPropNodeSnapshot(c, n, &snap);
  WriteValues(&w, "snapshot", &snap);
  QovPropValuesRelease(c, &snap);
  int32_t length;
  // The text is printed before the writer is freed and is not freed by itself.
  char* text = KerJsonFinish(&w, &length);
  printf("%s\n", text);
  KerJsonWriterFree(&w);
}

// With a type it prints one node, without one the whole graph. The lock is held from the first
// line to the last, so the listing shows a single state of the graph.
void Print(QovCache* c, const KerJsonObject* o) {
  std::lock_guard g(c->GraphLock);
  if (KerJsonObjectGet(o, "type")) {
    // An absent node is answered with a line of its own and does not count as a bad edit.
    if (QovPropNode* n = QovPropNodeFind(c, {Int(o, "type", 0), Int(o, "id", -1)}))
      PrintNode(c, n);
    else
      printf("{\"type\":%d,\"id\":%d,\"absent\":true}\n", Int(o, "type", 0), Int(o, "id", -1));
    return;
  }
  // Walks the tree in key order, so the same graph gives its lines in the same order whatever the
  // order of the edits.
  for (KerAvlNode* a = KerAvlFirst(&c->PropGraph); a; a = KerAvlNext(a))
    PrintNode(c, static_cast<QovPropNode*>(a->item));
}

// Applies the edits one after another to a single cache. A bad line is reported and counted but
// does not stop the run; it shows in the exit code, which is 1 if there was at least one.
int Graph() {
  QovCache cache;
  std::string line;
  int lineNo = 0, bad = 0;
  while (std::getline(std::cin, line)) {
    ++lineNo;
    // Blank lines are skipped after counting, so the number in a message matches the input.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    KerJsonObject* o = KerJsonObjectNew();
    // Stays null when the line does not parse or names no op; such a line falls through to the
    // last branch and is reported there.
    const char* op = nullptr;
    if (KerJsonParseInto(o, line.c_str(), int32_t(line.size())))
      op = KerJsonGetStr(KerJsonObjectGet(o, "op"));
    bool ok = op != nullptr;
    if (ok && strcmp(op, "own") == 0) {
      Own(&cache, o);
    } else if (ok && strcmp(op, "bind") == 0) {
      ok = Bind(&cache, o);
    } else if (ok && strcmp(op, "delete") == 0) {
      // Finding and deleting happen under one lock, so the node cannot change hands in between.
      // Deleting a node that is not there is accepted silently.
      std::lock_guard g(cache.GraphLock);
      if (QovPropNode* n = QovPropNodeFind(&cache, {Int(o, "type", 0), Int(o, "id", -1)}))
        QovPropNodeDelete(&cache, n, 1);
    } else if (ok && strcmp(op, "print") == 0) {
      Print(&cache, o);
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "qov-cache-tool: line %d: not a graph edit: %s\n", lineNo, line.c_str());
      ++bad;
    }
    // The op text and the arrays the handlers read lie inside o, so it is freed only when the edit
    // is done with, error message included.
    KerJsonObjectFree(o);
    // Output to a pipe is buffered in blocks. The flush lets a program that feeds the edits read
    // each answer before it sends its next line.
    fflush(stdout);
  }
  return bad ? 1 : 0;
}

// ---- graph --db ----

struct DbRun {
  // What GraphDb and the handler on the database thread share. The handler writes Nodes and fills
  // the cache first and sets Done last; GraphDb reads them only after it has seen Done, so the
  // atomic also orders the plain data.
  QovCache* Cache;
  int32_t SiteId;
  std::atomic<int> Done{0};
  int32_t Nodes = 0;
};
// The handler finds its run through this pointer. It is set before the database thread is created
// and is null outside a run.
std::atomic<DbRun*> g_run{nullptr};
// Serves both as the module's id and as the group of the message that starts the load; the handler
// compares against the same constant.
constexpr uint16_t kToolGroup = 94;

// Runs on the database thread, since the queries need its DbItf. One message triggers the complete
// load, nodes first and then the binds between them.
void ToolDbHandler(DbItf* itf, void*) {
  DbRun* run = g_run.load();
  KerMess* m = ApiDbItfCurrentMess();
  // Other messages are ignored, and so is one that arrives after GraphDb has withdrawn its run.
  if (!run || m->Group != kToolGroup || m->Id != 1) return;
  run->Nodes = QovPropLoadSiteNodes(run->Cache, itf, run->SiteId, 1);
  QovPropLoadSiteBinds(run->Cache, itf, run->SiteId, 1);
  run->Done.store(1);
}

void ToolModulesRegister(DbItf* itf) {
  DbModDesc d{};
  d.Id = kToolGroup;
  d.Name = "QovCacheTool";
  d.Handler = ToolDbHandler;
  d.CtxSize = 8;
  ApiDbItfModuleRegister(itf, &d);
}

// Polls every 5 ms. The condition is tested before the deadline, so one that already holds
// succeeds at once; the steady clock keeps changes of the system time out of the limit.
template <typename F>
bool WaitFor(F done, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Usage errors return 2 before the kernel is started, so those exits have nothing to shut down.
// From KerInit on, every path runs through the shutdown at the end, with rc 1 for a failure.
int GraphDb(int argc, char** argv) {
  std::string host = "127.0.0.1", dbname = "postgres", user = "postgres";
  int32_t port = 5432, site = -1;
  // The first three arguments are the program, graph and --db.
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    // Each option takes a value, so an option in last place is refused before its name is looked
    // at.
    if (i + 1 >= argc) {
      fprintf(stderr, "qov-cache-tool: %s needs a value\n", a.c_str());
      return 2;
    }
    const char* v = argv[++i];
    if (a == "--host") {
      host = v;
    } else if (a == "--dbname") {
      dbname = v;
    } else if (a == "--user") {
      user = v;
    } else if (a == "--port" || a == "--site") {
      char* end = nullptr;
      long n = strtol(v, &end, 10);
      // Refuses an empty text, trailing characters as in 5432x, negative numbers and values that
      // do not fit 32 bits.
      if (!*v || *end || n < 0 || n > INT32_MAX) {
        fprintf(stderr, "qov-cache-tool: %s wants a number, not %s\n", a.c_str(), v);
        return 2;
      }
      (a == "--port" ? port : site) = int32_t(n);
    } else {
      fprintf(stderr, "qov-cache-tool: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  // The initial -1 means not given; the parser above lets no negative number through.
  if (site < 0) {
    fprintf(stderr, "qov-cache-tool: graph --db needs --site\n");
    return 2;
  }
  const char* password = getenv("PGPASSWORD");
  KerStartParams p;
  KerStartParamsInit(&p);
  p.SchedulerThreads = 2;
  KerInit(&p, nullptr);
  KerWaitStarted();
  DbItfInit init{};
  init.ModulesRegister = ToolModulesRegister;
  init.ConnectorCount = 1;
  // The configuration points into the local strings, which stay alive until the kernel has stopped
  // and its threads are joined.
  DbPgConfig config{host.c_str(), port, dbname.c_str(), password ? password : "", user.c_str(), 4, 5};
  DbPgRegister(&init.Connectors[0], &config);
  KerThreadDesc d;
  DbItfThreadDesc(&d);
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  // Cache and run are used by the database thread, even after a wait below has timed out. They may
  // go only at the return, which comes after KerReleaseAndJoin.
  QovCache cache;
  DbRun run{&cache, site};
  g_run.store(&run);
  int rc = 0;
  KER_T_HANDLE itf = KerThreadCreate(&d);
  // A null handle fails at once; otherwise the thread has 30 seconds to become ready.
  if (!itf || !WaitFor([&] { return KerThreadIsReady(itf) != 0; }, 30)) {
    fprintf(stderr, "qov-cache-tool: the database %s on %s:%d is not reachable\n", dbname.c_str(),
            host.c_str(), port);
    rc = 1;
  } else {
    KerMessSendFrom(KerMessNew(kToolGroup, 1, 0), itf, 0);
    if (!WaitFor([&] { return run.Done.load() != 0; }, 60)) {
      fprintf(stderr, "qov-cache-tool: the load did not finish\n");
      rc = 1;
    } else {
      // An object without a type makes Print list every node.
      KerJsonObject* all = KerJsonObjectNew();
      Print(&cache, all);
      KerJsonObjectFree(all);
      // An empty site counts as a failure, so a mistyped id does not pass for a successful load.
      if (!run.Nodes) {
        fprintf(stderr, "qov-cache-tool: site %d has no nodes\n", site);
        rc = 1;
      }
    }
  }
  // Withdrawn before the stop, so a message handled from now on finds null. A handler already at
  // work keeps its pointer, and the join below waits for it.
  g_run.store(nullptr);
  while (!KerRequestStop()) std::this_thread::yield();
  KerWaitStopped();
  KerReleaseAndJoin();
  return rc;
}

// Shows both parsers' results for the same text. The exit code is 0 whatever they return, so a
// caller has to look at the result members.
int Version(const char* text) {
  QovVersion v3, loose;
  int32_t r3 = QovParseVersion3(text, -1, &v3);
  int32_t rl = QovParseVersionLoose(text, &loose);
  printf(
      "{\"version3\":{\"result\":%d,\"major\":%d,\"minor\":%d,\"patch\":%d},"
      "\"loose\":{\"result\":%d,\"major\":%d,\"minor\":%d,\"patch\":%d}}\n",
      r3, v3.Major, v3.Minor, v3.Patch, rl, loose.Major, loose.Minor, loose.Patch);
  return 0;
}

// The model printed is the one looked up from the type found, not the argument repeated. An
// unknown name also exits with 0 and shows as type 0.
int Model(const char* name) {
  int32_t type = QovDevModelToType(name, -1);
  printf("{\"type\":%d,\"model\":\"%s\",\"kind\":\"%s\"}\n", type, QovDevTypeModel(type),
         QovDevTypeKind(type));
  return 0;
}

}  // namespace

// Help that was asked for goes to standard output with exit code 0; a call without arguments gets
// the same text on standard error and 2, like other usage errors.
int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    fputs(kHelp, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = argv[1];
  if (cmd == "graph" && argc == 2) return Graph();
  // The line above has taken the case of two arguments and the check at the top that of fewer, so
  // argv[2] exists here.
  if (cmd == "graph" && std::string(argv[2]) == "--db") return GraphDb(argc, argv);
  if (cmd == "version" && argc == 3) return Version(argv[2]);
  if (cmd == "model" && argc == 3) return Model(argv[2]);
  fprintf(stderr, "qov-cache-tool: unknown command or arguments (see --help)\n");
  return 2;
}
