// The audio content's trigger bodies and the playlist step in a private cluster, each beside the same
// table or function written by hand with the same logic, payload and one pg_notify: scan-result
// updates of QOV_LIBRARY_ITEM, State updates of QOV_MAINTENANCE, inserts into QOV_LIGHT_PROFILE, and
// NEXT on a 1000-item playlist through zrf_QOV_GET_PLAYLIST_ITEM1. Each pair runs in rounds of 100
// statements, alternating, with the side that goes first alternating too.
// The program starts the cluster with scripts/pg-test-cluster and removes it at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/zrlib-db/bench_cluster.h"
#include "qov/db/QovDb.h"
#include "qov/startup/AppStartup.h"
#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbPg.h"
#include "zrlib/fs/fs/FsDbModule.h"
// MsgbDb.h expands its records only when net_addr.h came before it.
// clang-format off
#include "zrlib/core/netaddr/NetAddr.h"
// clang-format on

namespace {

// RegisterModules registers the jobs under this group and Pass names the same group to run them,
// so both must use this one constant.
constexpr uint16_t kJobGroup = 94;
// Start fills all three. main reads a non-empty g_dir as the sign that there is a cluster to stop,
// also when Setup fails later on.
std::string g_dir, g_port, g_password;
KER_T_HANDLE g_itf = 0;

// Handed to StartDbItf as a callback. Tables has to be set before Enums, because the enums are
// collected from the finished table list.
void RegisterModules(DbItf* itf) {
  DbCatalog* catalog = DbItfCatalog(itf);
  catalog->Tables = DbItfTablesWith(AppDbTables());
  catalog->Enums = DbEnumsOfTables(catalog->Tables);
  bench_cluster::RegisterJobs(itf, kJobGroup, "QovTrigContentBench");
}

// Setup takes a result of 1 as success and anything else as failure.
int Pass(int mode) { return bench_cluster::SchemaPass(g_itf, kJobGroup, mode); }

// Opens a new connection at each call, which the caller ends with PQfinish. The database name must
// be the one Setup gives to StartDbItf.
PGconn* Connect() { return bench_cluster::Connect(g_port, g_password, "qovtrigcontentbench"); }

// Accepts a command or a row result, so it serves for DDL, inserts and selects alike. A string
// with several statements, such as the twins' function followed by its trigger, runs as one
// implicit transaction under PQexec: if one statement fails, none of them stays.
bool Exec(PGconn* pg, const char* sql) {
  PGresult* r = PQexec(pg, sql);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) fprintf(stderr, "%s: %s\n", sql, PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

// Takes its own copy, so sorting leaves the caller's round order alone. An even count gives the
// mean of the middle two: {1, 2, 4, 10} has h = 2 and yields (2 + 4) / 2 = 3. An empty vector
// gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t h = v.size() / 2;
  return v.empty() ? 0 : v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

double Seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first column of the first row as text. A failed statement, no rows, a NULL and an empty text
// all come back as "", which is how Setup notices that an id is missing. It also runs `insert ...
// returning`, which yields a row result.
std::string Value(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  // The text belongs to the result, so it is copied into the string before PQclear frees it.
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) ? PQgetvalue(r, 0, 0) : "";
  if (v.empty()) fprintf(stderr, "%s: %s\n", sql.c_str(), PQresultErrorMessage(r));
  PQclear(r);
  return v;
}

// ---- the pairs: statement i of side 0 (generated) or side 1 (hand-written) ----

using Statement = std::function<std::string(int side, int64_t i)>;

// Runs statements from .. from + count - 1 of one side, each in its own transaction, and returns
// the seconds taken. Failures are added to *failed and the run goes on; as the counter is shared
// by all rounds of a pair, just the first failure prints its message.
double RunStatements(PGconn* pg, const Statement& text, int side, int64_t from, int count, int* failed) {
  return Seconds([&] {
    for (int64_t i = from; i < from + count; ++i) {
      // The text is built inside the timed span, at the same cost for both sides apart from the
      // differing names.
      std::string sql = text(side, i);
      PGresult* r = PQexec(pg, sql.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
        if (!*failed) fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
        ++*failed;
      }
      PQclear(r);
    }
  });
}

// Statements per side in one round. RunPair divides the benchmark's argument by it, so 10000 gives
// 100 rounds, and a remainder below 100 would be dropped.
constexpr int kRound = 100;

// `same` counts the rows where the two sides' data differ after the run: it must be 0.
void RunPair(benchmark::State& state, const Statement& text, const std::string& same) {
  PGconn* pg = Connect();
  // Index 0 is the generated side and index 1 the hand-written one, here and in t, g_source and
  // the side passed to the statement builders.
  double seconds[2] = {0, 0};
  std::vector<double> roundRatio;
  // The index of the next statement, moved on only after both sides have run the same range. Both
  // tables thus receive the same values, which the comparison at the end relies on. It carries on
  // over the iterations of the loop instead of starting again at 0.
  int64_t perSide = 0;
  int failed = 0;
  for (auto _ : state) {
    for (int64_t round = 0; round < state.range(0) / kRound; ++round) {
      double t[2];
      for (int k = 0; k < 2; ++k) {
        int side = int((round + k) % 2);  // which side goes first alternates
        t[side] = RunStatements(pg, text, side, perSide, kRound, &failed);
        seconds[side] += t[side];
      }
      // Hand-written time over generated time, so above 1 means the generated side was faster:
      // 0.020 s generated and 0.025 s by hand give 1.25.
      roundRatio.push_back(t[1] / t[0]);
      perSide += kRound;
    }
  }
  // Runs after the timed loop and before PQfinish, since it needs the same connection.
  state.counters["differing_rows"] = atof(Value(pg, same).c_str());
  PQfinish(pg);
  // The rates come from the summed times of each side, because the time the library measures for
  // an iteration contains both sides.
  state.counters["generated_per_s"] = double(perSide) / seconds[0];
  state.counters["hand_written_per_s"] = double(perSide) / seconds[1];
  // The ratio of the totals gives slow rounds more weight; the median of the round ratios below is
  // hardly moved by a few disturbed rounds.
  state.counters["ratio"] = seconds[1] / seconds[0];
  state.counters["round_ratio_median"] = Median(roundRatio);
  state.counters["failed"] = failed;
}

// Must agree with the 1000 rows that Setup generates. With a larger value some updates would match
// no row and still count as successful, as an update of zero rows is no error.
constexpr int kItems = 1000;
// Ids read back by Setup and kept as text, since they are spliced straight into the SQL.
std::string g_node, g_playlist, g_source[2], g_prop;

// A scan result written back: duration and tags found, no error; rows cycle over the 1000 items.
void BM_LibraryItemScanUpdate_GeneratedVsHandWritten(benchmark::State& state) {
  // The comparison runs EXCEPT in both directions, because one direction finds only the rows that
  // the first table has and the second lacks.
  RunPair(
      state,
      [](int side, int64_t i) {
        // Statement 0 gives item 1 Duration 1 and title t0; statement 1000 comes back to item 1
        // with Duration 1001 and title t30, so a revisited row really changes. Duration is never 0
        // and Path stays as it was, so the hand-written trigger does not add 256, and Result_Type
        // 0 keeps it out of the branch that deletes missing files.
        return std::string("update ") + (side ? "qov_library_item_hand" : "qov_library_item") +
               " set Duration=" + std::to_string(1 + i % 7200) + ",Artist='a',Title='t" +
               std::to_string(i % 97) +
               "',Album='b',Result_Type=0,Result_Id=0 where Id=" + std::to_string(1 + i % kItems);
      },
      "select count(*) from ((select Id,Duration,Artist,Title,Album,Result_Type,Result_Id from "
      "qov_library_item except select Id,Duration,Artist,Title,Album,Result_Type,Result_Id from "
      "qov_library_item_hand) union all (select Id,Duration,Artist,Title,Album,Result_Type,Result_Id from "
      "qov_library_item_hand except select Id,Duration,Artist,Title,Album,Result_Type,Result_Id from "
      "qov_library_item)) x");
}

// A command taken up and done: State 1 (raises 256) and back to 0 with Remove false (the row stays).
void BM_MaintenanceStateUpdate_GeneratedVsHandWritten(benchmark::State& state) {
  // The i / 100 term flips the parity on each trip over the 100 rows: row 1 gets State 1 at i = 0,
  // State 0 at i = 100 and State 1 at i = 200. With i % 2 alone each row would get the same State
  // on every trip, as 100 is even, and the branches for a changed State would stop running.
  RunPair(
      state,
      [](int side, int64_t i) {
        return std::string("update ") + (side ? "qov_maintenance_hand" : "qov_maintenance") +
               " set State=" + std::to_string((i / 100 + i) % 2 ? 0 : 1) +
               " where Id=" + std::to_string(1 + i % 100);
      },
      "select count(*) from ((select Id,State from qov_maintenance except select Id,State from "
      "qov_maintenance_hand) union all (select Id,State from qov_maintenance_hand except select Id,State "
      "from qov_maintenance)) x");
}

// Values out of range on both sides, so that every clamp does its work.
void BM_LightProfileInsert_GeneratedVsHandWritten(benchmark::State& state) {
  // Under the hand-written trigger, statement 0 (Pattern 1) is stored with Intensity 5,
  // StrobeSpeed 1, Priority 1 and Duration 259200; statement 1 (Pattern 2) differs in keeping
  // StrobeSpeed 4. Rows are matched by Name, which comes from i. Id is left out of the comparison,
  // because the inserts do not set it and the tables need not agree on it.
  RunPair(
      state,
      [](int side, int64_t i) {
        return std::string("insert into ") + (side ? "qov_light_profile_hand" : "qov_light_profile") +
               " (SiteId,Name,Pattern,Intensity,StrobeSpeed,Priority,Duration) values (1,'p" +
               std::to_string(i) + "'," + std::to_string(1 + i % 3) + ",9,4,0,300000)";
      },
      "select count(*) from ((select Name,Pattern,Intensity,StrobeSpeed,Priority,Duration from "
      "qov_light_profile except select Name,Pattern,Intensity,StrobeSpeed,Priority,Duration from "
      "qov_light_profile_hand) union all (select Name,Pattern,Intensity,StrobeSpeed,Priority,Duration from "
      "qov_light_profile_hand except select Name,Pattern,Intensity,StrobeSpeed,Priority,Duration from "
      "qov_light_profile)) x");
}

// NEXT on an endless 1000-item list: each side keeps its own position (its own source).
void BM_PlaylistNext_GeneratedVsHandWritten(benchmark::State& state) {
  // The statement number is ignored, because the position lives in qov_session_source_stat. By the
  // hand-written step, a source without a row starts at Sequence -1, so the first NEXT finds item
  // 1; call 1000 reaches Sequence 1000, and call 1001 finds nothing above it, raises Repeat to 1
  // and returns to Sequence 1. The comparison leaves StartTime out, since that step takes it from
  // the clock when a pass begins.
  RunPair(
      state,
      [](int side, int64_t) {
        return std::string("select * from ") +
               (side ? "qov_get_playlist_item_hand" : "zrf_QOV_GET_PLAYLIST_ITEM1") + "(3," + g_node + "," +
               g_playlist + "," + g_source[side] + "," + g_prop + ")";
      },
      "select count(*) from (select Sequence,Repeat from qov_session_source_stat where SourceId=" +
          g_source[0] + " except select Sequence,Repeat from qov_session_source_stat where SourceId=" +
          g_source[1] + ") x");
}

// ---- the hand-written twins ----

// Each twin table is `like ... including all` with the original's foreign keys.
bool Twin(PGconn* pg, const std::string& table) {
  // `including all` brings columns, defaults, checks and indexes, but PostgreSQL copies neither
  // foreign keys nor triggers. The keys are added below, so that both sides pay for the same
  // checks; the triggers come from the hand-written SQL. The name is spliced into the statements,
  // so it must be a plain table name.
  if (!Exec(pg, ("create table " + table + "_hand (like " + table + " including all)").c_str())) return false;
  PGresult* r =
      PQexec(pg, ("select pg_get_constraintdef(oid) from pg_constraint where contype='f' and conrelid='" +
                  table + "'::regclass")
                     .c_str());
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  // pg_get_constraintdef returns the clause without a constraint name, so it can follow `add`
  // directly and the server picks a name. PQexec has already fetched the whole list, so the same
  // connection is free for the ALTER statements while r is being read.
  for (int i = 0; ok && i < PQntuples(r); ++i)
    ok = Exec(pg, ("alter table " + table + "_hand add " + PQgetvalue(r, i, 0)).c_str());
  PQclear(r);
  return ok;
}

// E holds the operation (1 insert, 2 update, 4 delete) plus 256 when the row needs a scan, so a
// moved file sends 2 | 256 = 258. `is distinct from` lets NULL equal NULL, which `<>` would not.
// The delete of a missing file fires this same trigger again, and its notification is queued
// before the update's own. T names the original table, not the twin, or the payloads could never
// match.
const char kLibraryItemHand[] = R"SQL(
create function qov_library_item_hand_after() returns trigger language plpgsql as $$
declare
  e integer := case TG_OP when 'INSERT' then 1 when 'UPDATE' then 2 else 4 end;
  r qov_library_item_hand := case when TG_OP = 'DELETE' then OLD else NEW end;
begin
  if TG_OP <> 'DELETE' then
    -- moved, or never scanned: the scanner has to look at it
    if TG_OP = 'INSERT' or (NEW.LibraryId, NEW.Path, NEW.URL) is distinct from (OLD.LibraryId, OLD.Path, OLD.URL)
       or (NEW.Duration = 0 and NEW.Artist is null and NEW.Title is null and NEW.Album is null
           and NEW.Result_Type = 0 and NEW.Result_Id = 0) then
      e := e | 256;
    end if;
    -- a file the scan found missing goes when nothing plays it
    if not NEW.URL and NEW.Result_Type = 7 and NEW.Result_Id = 13
       and not exists (select 1 from qov_playlist_item where FileId = NEW.Id)
       and not exists (select 1 from qov_pg_ann_item where FileId = NEW.Id) then
      delete from qov_library_item_hand where Id = NEW.Id;
    end if;
  end if;
  perform pg_notify('subscribe', json_build_object('N', -1, 'E', e, 'T', 'qov_library_item', 'C', 0, 'K', r.Id,
    'I', 0, 'S', '', 'J', json_build_object('LibraryId', r.LibraryId, 'Path', r.Path, 'Duration', r.Duration,
    'Result_Type', r.Result_Type, 'Result_Id', r.Result_Id)::text)::text);
  return r;
end $$;
create trigger qov_library_item_hand_after after insert or update or delete on qov_library_item_hand
  for each row execute function qov_library_item_hand_after();
)SQL";

// Only a real change of State counts: 0 to 1 sends E = 2 | 256 = 258, 1 to 0 sends 2, and an
// update that leaves State alone also sends 2. An insert already at State 1 sends 257. J is JSON
// turned into text inside the outer object, so a receiver has to parse it a second time.
const char kMaintenanceHand[] = R"SQL(
create function qov_maintenance_hand_after() returns trigger language plpgsql as $$
declare
  e integer := case TG_OP when 'INSERT' then 1 when 'UPDATE' then 2 else 4 end;
  r qov_maintenance_hand := case when TG_OP = 'DELETE' then OLD else NEW end;
begin
  if TG_OP = 'INSERT' and NEW.State = 1 then
    e := e | 256;
  elsif TG_OP = 'UPDATE' and NEW.State is distinct from OLD.State then
    if NEW.State = 1 then
      e := e | 256;
    elsif NEW.State = 0 and NEW.Remove then
      delete from qov_maintenance_hand where Id = NEW.Id;
    end if;
  end if;
  perform pg_notify('subscribe', json_build_object('N', -1, 'E', e, 'T', 'qov_maintenance', 'C', 0, 'K', r.Id,
    'I', 0, 'S', '', 'J', json_build_object('Id', r.Id, 'Command', r.Command, 'State', r.State, 'Int1', r.Int1,
    'Int2', r.Int2)::text)::text);
  return r;
end $$;
create trigger qov_maintenance_hand_after after insert or update or delete on qov_maintenance_hand
  for each row execute function qov_maintenance_hand_after();
)SQL";

// Two triggers are needed: the BEFORE one can still change the row about to be stored, while the
// AFTER one has the final row to report. PostgreSQL's greatest and least skip NULL, so a NULL
// Intensity, Priority or Duration becomes 1 rather than staying NULL.
const char kLightProfileHand[] = R"SQL(
create function qov_light_profile_hand_before() returns trigger language plpgsql as $$
begin
  NEW.Intensity := least(greatest(NEW.Intensity, 1), 5);
  -- a steady light has no strobe
  NEW.StrobeSpeed := case when NEW.Pattern = 1 then 1 else least(greatest(NEW.StrobeSpeed, 1), 5) end;
  NEW.Priority := least(greatest(NEW.Priority, 1), 10);
  NEW.Duration := least(greatest(NEW.Duration, 1), 259200);
  return NEW;
end $$;
create trigger qov_light_profile_hand_before before insert or update on qov_light_profile_hand
  for each row execute function qov_light_profile_hand_before();
create function qov_light_profile_hand_after() returns trigger language plpgsql as $$
declare
  e integer := case TG_OP when 'INSERT' then 1 when 'UPDATE' then 2 else 4 end;
  r qov_light_profile_hand := case when TG_OP = 'DELETE' then OLD else NEW end;
begin
  perform pg_notify('subscribe', json_build_object('N', -1, 'E', e, 'T', 'qov_light_profile', 'C', 0, 'K', r.Id,
    'I', 0, 'S', '', 'J', json_build_object('Id', r.Id, 'SiteId', r.SiteId, 'Type', r.Type)::text)::text);
  return r;
end $$;
create trigger qov_light_profile_hand_after after insert or update or delete on qov_light_profile_hand
  for each row execute function qov_light_profile_hand_after();
)SQL";

// The playlist step: 1 START, 3 NEXT and 4 PREV pick an item (any not played in this pass when
// shuffled), the end of the list starts a new pass while passes remain, anything else stops; the
// position is stored per node, source and prop.
const char kPlaylistHand[] = R"SQL(
create function qov_get_playlist_item_hand(cmd int, node int, playlist int, source int, prop int)
  returns table(Id int, OutboundProxyId int, Path varchar) language plpgsql as $$
declare
  repeats int; shuffled bool;
  pass_start timestamp; seq int := -1; pass int := 0;
  item int; file int; item_seq int;
  pass_no int;
begin
  select p.RepeatCount, p.SHUFFLE into repeats, shuffled from qov_playlist p where p.Id = playlist;
  if not found then return; end if;
  select s.StartTime, s.Sequence, s.Repeat into pass_start, seq, pass from qov_session_source_stat s
    where s.NodeId = node and s.SourceId = source and s.PropId = prop;
  if not found then seq := -1; pass := 0; end if;
  if pass_start is null or pass_start = '-infinity' then pass_start := localtimestamp; end if;
  if cmd in (1, 3, 4) then
    for pass_no in 0..1 loop
      if pass_no = 1 then
        -- end of the list: a new pass from the start (START counts from zero)
        pass_start := localtimestamp; seq := -1;
        pass := case when cmd = 1 then 0 else pass + 1 end;
        exit when repeats <> -1 and pass >= repeats;
      end if;
      if shuffled then
        select i.Id, i.FileId, i.Sequence into item, file, item_seq from qov_playlist_item i
          where i.PlaylistId = playlist and not exists (select 1 from qov_session_history h where h.NodeId = node
            and h.SourceId = source and h.PropId = prop and h.PliId = i.Id and h.Time > pass_start)
          order by random() limit 1;
      elsif cmd = 4 then
        select i.Id, i.FileId, i.Sequence into item, file, item_seq from qov_playlist_item i
          where i.PlaylistId = playlist and (pass_no = 1 or i.Sequence < seq)
          order by i.Sequence desc, i.Id desc limit 1;
      else
        select i.Id, i.FileId, i.Sequence into item, file, item_seq from qov_playlist_item i
          where i.PlaylistId = playlist and i.Sequence > seq order by i.Sequence, i.Id limit 1;
      end if;
      if item is not null then seq := item_seq; exit; end if;
    end loop;
  end if;
  if item is null then pass_start := '-infinity'; seq := -1; pass := 0; end if;
  insert into qov_session_source_stat (NodeId, SourceId, PropId, StartTime, Sequence, Repeat)
    values (node, source, prop, pass_start, seq, pass)
    on conflict (SourceId, PropId, NodeId) do update
      set StartTime = excluded.StartTime, Sequence = excluded.Sequence, Repeat = excluded.Repeat;
  if item is not null then
    return query select item, (case when f.URL then -1 else 0 end)::int,
      (case when f.URL then f.Path else concat_ws('/', l.RootPath, coalesce(f.Path, '')) end)::varchar
      from qov_library_item f left join qov_library l on l.Id = f.LibraryId where f.Id = file;
  end if;
end $$;
)SQL";

// One statement on each side with a LISTEN open: the two notifications must be the same text.
bool SamePayload(PGconn* pg, PGconn* listener, const std::string& generated, const std::string& hand) {
  std::string got[2];
  const std::string* sql[2] = {&generated, &hand};
  for (int side = 0; side < 2; ++side) {
    // The second statement is sent only after the wait for the first one's notification, so that
    // each payload is credited to the side that caused it.
    if (!Exec(pg, sql[side]->c_str())) return false;
    // the notification comes after the commit, on the listener's own socket
    for (int wait = 0; got[side].empty() && wait < 5000; ++wait) {
      // PQnotifies returns only what libpq has already read, so the socket has to be read first;
      // this call does not block when nothing has arrived.
      PQconsumeInput(listener);
      // Drains everything queued and keeps the last payload. The text is copied in the loop body,
      // before PQfreemem releases the notification.
      for (PGnotify* n; (n = PQnotifies(listener)) != nullptr; PQfreemem(n)) got[side] = n->extra;
      // With up to 5000 waits of at least 1 ms, a notification that does not come ends the loop
      // after five seconds or a little more.
      if (got[side].empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The test for an empty payload matters when both sides time out: two empty strings are equal
  // and would pass as a match.
  if (got[0].empty() || got[0] != got[1]) {
    fprintf(stderr, "payloads differ:\n  %s\n  %s\n", got[0].c_str(), got[1].c_str());
    return false;
  }
  return true;
}

bool SamePayloads() {
  PGconn* pg = Connect();
  PGconn* listener = Connect();
  // LISTEN must be in effect before the first statement, as PostgreSQL does not deliver
  // notifications sent earlier.
  bool ok = Exec(listener, "listen subscribe");
  // The first change clears the scan fields, the second moves the file from f1.wav to g1.wav, for
  // which the hand-written trigger sends E = 258. Both tables get the same changes, so row 1 stays
  // alike on the two sides.
  for (const char* set : {"Duration=0,Artist=null,Title=null,Album=null", "Duration=61,Path='g1.wav'"})
    ok = ok && SamePayload(pg, listener, std::string("update qov_library_item set ") + set + " where Id=1",
                           std::string("update qov_library_item_hand set ") + set + " where Id=1");
  // The order matters: Setup leaves State at 0, so writing 0 first would be no change. 1 and then
  // 0 covers both transitions and puts the row back as it was.
  for (const char* state : {"1", "0"})
    ok = ok &&
         SamePayload(pg, listener, std::string("update qov_maintenance set State=") + state + " where Id=1",
                     std::string("update qov_maintenance_hand set State=") + state + " where Id=1");
  // The Id is fixed because K and J carry it; ids handed out by the tables could differ and make
  // equal triggers look different.
  const char* light = " (Id,SiteId,Name,Pattern,StrobeSpeed) values (999999,1,'x',1,4)";
  // This pair comes last because the deletes notify as well, and a notification left on the
  // listener could be taken for the payload of a following statement. The deletes keep the extra
  // row out of the insert benchmark's comparison.
  ok = ok &&
       SamePayload(pg, listener, std::string("insert into qov_light_profile") + light,
                   std::string("insert into qov_light_profile_hand") + light) &&
       Exec(pg, "delete from qov_light_profile where Id=999999") &&
       Exec(pg, "delete from qov_light_profile_hand where Id=999999");
  PQfinish(listener);
  PQfinish(pg);
  return ok;
}

// The definitions the schema pass made, for reading beside the hand-written twins.
void ShowSql() {
  PGconn* pg = Connect();
  // Trigger functions are found through the triggers of the three tables, and tgisinternal leaves
  // out those PostgreSQL makes for foreign keys. The names are in lower case because unquoted
  // names are stored that way and proname is compared exactly.
  PGresult* r = PQexec(pg,
                       "select pg_get_functiondef(p.oid) from pg_proc p where p.proname in "
                       "('zrf_qov_get_playlist_item1','zrf_qov_delete_library_item1') or p.oid in (select "
                       "t.tgfoid from pg_trigger t where t.tgrelid in ('qov_library_item'::regclass,"
                       "'qov_maintenance'::regclass,'qov_light_profile'::regclass) and not t.tgisinternal)");
  for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
    printf("%s\n", PQgetvalue(r, i, 0));
  PQclear(r);
  r = PQexec(pg,
             "select tgrelid::regclass, pg_get_triggerdef(oid) from pg_trigger where tgrelid in "
             "('qov_library_item'::regclass,'qov_maintenance'::regclass,'qov_light_profile'::regclass) and "
             "not tgisinternal");
  // Prints the second column; the trigger definition already names its table.
  for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
    printf("%s\n", PQgetvalue(r, i, 1));
  PQclear(r);
  PQfinish(pg);
}

// For the measurement only: the generated functions of the four pairs lose their pinned search path
// (they keep SECURITY DEFINER), to show what setting it at every call costs.
bool ResetSearchPaths() {
  // Has to run after Setup, which creates these functions. ALTER FUNCTION without an argument list
  // works only while the name is not overloaded, and the first failure ends the loop with the
  // earlier functions already changed.
  PGconn* pg = Connect();
  bool ok = true;
  for (const char* f :
       {"zrtfb_qov_light_profile", "zrtfa_qov_light_profile", "zrtfa_qov_maintenance",
        "zrtfa_qov_library_item", "zrf_qov_delete_library_item1", "zrf_qov_get_playlist_item1"})
    ok = ok && Exec(pg, (std::string("alter function public.") + f + " reset search_path").c_str());
  PQfinish(pg);
  return ok;
}

// The order is fixed by what each step needs: cluster, database interface, schema, twins with
// their triggers, then rows. As the triggers exist before the rows, both tables are filled through
// them. On failure it just returns false and leaves stopping the cluster to main.
bool Setup() {
  if (!bench_cluster::Start(&g_dir, &g_port, &g_password)) return false;
  g_itf = bench_cluster::StartDbItf(g_port, g_password, "qovtrigcontentbench", 4, RegisterModules);
  if (!g_itf) return false;
  if (Pass(3) != 1 || Pass(0) != 1) return false;
  PGconn* pg = Connect();
  // The global row comes first because site and device copy its Uuid: an `insert ... select` from
  // an empty table adds nothing and reports no error. The twin tables precede the trigger
  // functions, which use the twins' row types and attach triggers to them.
  bool ok = Exec(pg, "insert into qov_global_prop default values") &&
            Exec(pg, "insert into qov_site (Id,Name,Uuid) select 1,'bench',Uuid from qov_global_prop") &&
            Exec(pg, "insert into qov_dev (SiteId,Name,Uuid) select 1,'bench',Uuid from qov_global_prop") &&
            Twin(pg, "qov_library_item") && Twin(pg, "qov_maintenance") && Twin(pg, "qov_light_profile") &&
            Exec(pg, kLibraryItemHand) && Exec(pg, kMaintenanceHand) && Exec(pg, kLightProfileHand) &&
            Exec(pg, kPlaylistHand) &&
            Exec(pg, "insert into qov_library (Id,SiteId,RootPath) values (1,1,'/srv/audio')");
  // The same 1000 items in both tables (ids 1..1000), with a scan result already there; 100
  // maintenance rows each; one endless playlist over the 1000 items.
  for (const char* t : {"qov_library_item", "qov_library_item_hand"})
    ok = ok && Exec(pg, (std::string("insert into ") + t +
                         " (Id,LibraryId,Path,URL,Duration,Title) select g,1,"
                         "'f'||g||'.wav',false,60,'t' from generate_series(1,1000) g")
                            .c_str());
  // State 0 makes the first update to 1 a real change.
  for (const char* t : {"qov_maintenance", "qov_maintenance_hand"})
    ok = ok && Exec(pg, (std::string("insert into ") + t +
                         " (Id,Command,State,Remove) select g,1,0,false "
                         "from generate_series(1,100) g")
                            .c_str());
  // RepeatCount -1 is the value that the hand-written step never counts as used up. Sequences
  // start at 1, above the -1 that stands for the position before the first item.
  ok = ok && Exec(pg, "insert into qov_playlist (Id,RepeatCount) values (1,-1)") &&
       Exec(pg,
            "insert into qov_playlist_item (PlaylistId,FileId,Sequence) select 1,g,g from "
            "generate_series(1,1000) g");
  if (ok) {
    std::string dev = Value(pg, "select min(Id) from qov_dev");
    g_node = Value(pg, "select min(Id) from DB_ITF_ACTIVE_INSTANCES");
    g_playlist = "1";
    // Two sources on the same device give each side its own position row; with one shared source
    // the two functions would advance each other.
    for (auto& src : g_source)
      src =
          Value(pg, "insert into qov_dev_source (DevId,Type,PropId) values (" + dev + ",34,1) returning Id");
    std::string zone = Value(pg, "insert into qov_zone (SiteId,Type) values (1,1) returning Id");
    g_prop = Value(pg, "insert into qov_prop (ObjectType,ObjectId) values (2," + zone + ") returning Id");
    // dev and the zone id need no test of their own: an empty one leaves a gap in the next insert,
    // which then fails to parse and returns an empty id that is caught here.
    ok = !g_node.empty() && !g_source[0].empty() && !g_source[1].empty() && !g_prop.empty();
  }
  PQfinish(pg);
  // Comes last because it updates rows filled above, and it stops the program from measuring two
  // sides that send different payloads.
  return ok && SamePayloads();
}

}  // namespace

// 10000 statements per side are 100 rounds and update each of the 1000 items ten times per
// iteration. Real time is used because this process mostly waits for the server, whose work its
// own processor time would not show.
BENCHMARK(BM_LibraryItemScanUpdate_GeneratedVsHandWritten)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaintenanceStateUpdate_GeneratedVsHandWritten)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LightProfileInsert_GeneratedVsHandWritten)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// In one iteration each side makes 10000 steps, the length of ten passes over the list, so the
// wrap at its end is measured too.
BENCHMARK(BM_PlaylistNext_GeneratedVsHandWritten)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  bool show = false, reset = false;
  // The program's own options are read before the library sees the arguments, so --help prints
  // this usage and returns before a cluster is started.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      printf(
          "usage: qov_db_triggers_content_bench [--show-sql] [--reset-search-path] [benchmark options]\n"
          "  --show-sql           print the generated trigger functions and the playlist step, then stop\n"
          "  --reset-search-path  measure the generated functions without their pinned search path\n"
          "                       (a measurement only: the schema always pins it)\n");
      return 0;
    }
    show |= a == "--show-sql";
    reset |= a == "--reset-search-path";
  }
  benchmark::Initialize(&argc, argv);
  // The search paths are reset only when asked for and after Setup has succeeded, so the payload
  // check has run with them still pinned.
  if (!Setup() || (reset && !ResetSearchPaths())) {
    fprintf(stderr, "qov_db_triggers_content_bench: the database could not be set up\n");
    // An empty g_dir means that no cluster directory was reported, so there is nothing to stop.
    if (!g_dir.empty()) bench_cluster::Stop(g_dir, "qov_db_triggers_content_bench");
    return 1;
  }
  // Printing also needs the full setup, because the definitions are read from the live database.
  // Together with --reset-search-path it shows the functions after the reset.
  if (show)
    ShowSql();
  else
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_cluster::Stop(g_dir, "qov_db_triggers_content_bench");
  return 0;
}
