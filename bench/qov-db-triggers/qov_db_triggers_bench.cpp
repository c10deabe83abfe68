// The generated triggers of sink counters, sessions, streams and prop sources beside hand-written
// twins: single-row autocommit UPDATEs (counter reports on QOV_DEV_SINK_STAT, Status changes on
// QOV_SESSION and QOV_STREAM) and INSERTs into QOV_PROP_SOURCE. Each twin is the table "like ...
// including all" with the same foreign keys, and triggers written by hand for the one operation
// measured: the same row changes and the same notification payload, sent with one pg_notify.
#include <string>

#include "bench/qov-db-triggers/TriggerBench.h"

namespace {

using trigger_bench::RunPair;

// What every table needs: a site, a device, 100 zones each with a prop, 200 sources, one sink;
// then one sink stat row, one session and one stream on the first prop and source.
const trigger_bench::TwinAdd g_rows{
    {"rows",
     {
         "insert into qov_site (id, name) values (1, 'bench')",
         "insert into qov_dev (id, siteid, name, stringid) values (1, 1, 'bench', 'bench')",
         "insert into qov_zone (id, siteid, name) select g, 1, 'z' || g from "
         "generate_series(1, 100) g",
         "insert into qov_prop (id, objecttype, objectid) select g, 2, g from "
         "generate_series(1, 100) g",
         "insert into qov_dev_source (id, devid, type, name) select g, 1, 0, 's' || g from "
         "generate_series(1, 200) g",
         "insert into qov_dev_sink (id, devid, type, name) values (1, 1, 0, 'k')",
     }}};

// Yields two statements in one string: for "qov_session" it creates qov_session_hand and then
// alters it. PostgreSQL's "like ... including all" copies neither foreign keys nor triggers, so
// the keys have to be added here and the triggers by the twin's later statements. The keys
// argument is a comma-separated list of "add foreign key" clauses with no leading comma. The
// source table must already exist when the string is run.
std::string LikeWithKeys(const char* table, const char* keys) {
  return std::string("create table ") + table + "_hand (like " + table + " including all); alter table " +
         table + "_hand " + keys;
}

// The rows the twins insert with nodeid 1 need an instance with id 1 in the referenced table, or
// set-up fails. Deleting that instance would cascade to them, and later updates would match no row
// without reporting an error. These keys are constexpr pointers, so they are ready before the
// static twins below are built from them.
constexpr const char* kNodeKey =
    "add foreign key (nodeid) references db_itf_active_instances(id) on update cascade on delete cascade";
// Shared by the session, stream and prop source twins. The sink stat twin spells out its own prop
// and source keys, because there a deleted parent sets the column to null and keeps the row.
constexpr const char* kPropKey =
    "add foreign key (propid) references qov_prop(id) on update cascade on delete cascade";
// PostgreSQL checks such a key on each insert but skips the check for an update that leaves the
// column alone, so in these benches it costs time mainly in the prop source one.
constexpr const char* kSourceKey =
    "add foreign key (sourceid) references qov_dev_source(id) on update cascade on delete cascade";

// ---- QOV_DEV_SINK_STAT: a counter report (UpCounter null) adds to the stored counters ----

const trigger_bench::TwinAdd g_sinkStat{
    {"qov_dev_sink_stat_hand",
     {
         LikeWithKeys(
             "qov_dev_sink_stat",
             (std::string(kNodeKey) +
              ", add foreign key (sinkid) references qov_dev_sink(id) on update cascade on delete cascade, "
              "add foreign key (propid) references qov_prop(id) on update set null on delete set null, "
              "add foreign key (sourceid) references qov_dev_source(id) on update set null on delete set "
              "null")
                 .c_str()),
         R"(create function qov_dev_sink_stat_hand_before() returns trigger as $$
begin
  NEW.UpdateTime := localtimestamp;
  if NEW.SourceId is not null and NEW.SourceId is distinct from OLD.SourceId then
    NEW.Result_Type := 0; NEW.Result_Id := 0; NEW.Rx := 0; NEW.Lost := 0; NEW.Resync := 0; NEW.Error := 0;
    NEW.Overrun := 0; NEW.Underrun := 0; NEW.Correction := 0; NEW.AvrDelay := 0;
  elsif NEW.UpCounter is null then
    NEW.Rx := OLD.Rx + NEW.Rx; NEW.Lost := OLD.Lost + NEW.Lost; NEW.Resync := OLD.Resync + NEW.Resync;
    NEW.Error := OLD.Error + NEW.Error; NEW.Overrun := OLD.Overrun + NEW.Overrun;
    NEW.Underrun := OLD.Underrun + NEW.Underrun; NEW.Correction := OLD.Correction + NEW.Correction;
  end if;
  if NEW.UpCounter is null then
    NEW.UpCounter := OLD.UpCounter;
  end if;
  return NEW;
end $$ language plpgsql)",
         R"(create function qov_dev_sink_stat_hand_after() returns trigger as $$
begin
  perform pg_notify('subscribe', json_build_object('N', NEW.NodeId, 'E', 2, 'T', 'qov_dev_sink_stat', 'C', 0,
    'K', NEW.Id, 'I', 0, 'S', '', 'J',
    case when NEW.SourceId is distinct from OLD.SourceId or NEW.PropId is distinct from OLD.PropId
      then json_build_object('SinkId', NEW.SinkId)::text else '' end)::text);
  return NEW;
end $$ language plpgsql)",
         "create trigger b before update on qov_dev_sink_stat_hand for each row execute function "
         "qov_dev_sink_stat_hand_before()",
         "create trigger a after update on qov_dev_sink_stat_hand for each row execute function "
         "qov_dev_sink_stat_hand_after()",
         "insert into qov_dev_sink_stat (id, nodeid, sinkid, sourceid, propid) values (1, 1, 1, 1, 1)",
         "insert into qov_dev_sink_stat_hand (id, nodeid, sinkid, sourceid, propid) values (1, 1, 1, 1, 1)",
     }}};

// Each report hits the single row with id 1. Its SourceId doesn't change, so the hand trigger
// skips the reset branch, and the null UpCounter selects the adding branch and is then replaced by
// the stored value. With 20000 reports the twin's Rx grows by 200000 and its Lost by 10000. As
// neither SourceId nor PropId changes, the payload's J stays empty.
void BM_SinkStatCounterReport_GeneratedVsHandWritten(benchmark::State& state) {
  auto report = [](const char* table) {
    // The pointer is captured by value because the outer lambda's parameter is gone by the time
    // RunPair calls the inner one.
    return [table](int64_t i) {
      // The twin's notification is identical for each report. PostgreSQL folds equal notifications
      // within one transaction into one, so grouping the updates in a transaction would cut the
      // work being measured.
      return std::string("update ") + table + " set rx=10, lost=" + std::to_string(i % 2) +
             ", upcounter=null where nodeid=1 and sinkid=1";
    };
  };
  // The generated table goes first and the twin second; swapping them would invert the ratio
  // counters.
  RunPair(state, report("qov_dev_sink_stat"), report("qov_dev_sink_stat_hand"));
}

// ---- QOV_SESSION: Status 5 <-> 2, crossing 3 and 5 each time (StartTime, events 256|512) ----

const trigger_bench::TwinAdd g_session{
    {"qov_session_hand",
     {
         LikeWithKeys("qov_session", (std::string(kNodeKey) + ", " + kPropKey + ", " + kSourceKey).c_str()),
         R"(create function qov_session_hand_before() returns trigger as $$
begin
  if NEW.Status is distinct from OLD.Status then
    NEW.StartTime := case when NEW.Status = 5 then localtimestamp else '-infinity' end;
  end if;
  return NEW;
end $$ language plpgsql)",
         R"(create function qov_session_hand_after() returns trigger as $$
declare
  e integer := 2;
begin
  if (OLD.Status < 3) <> (NEW.Status < 3) then e := e | 256; end if;
  if (OLD.Status < 5) <> (NEW.Status < 5) then e := e | 512; end if;
  if NEW.OwnerType is distinct from OLD.OwnerType or NEW.OwnerId is distinct from OLD.OwnerId then
    perform zrf_QOV_LEAVE_SESSION_OWNER(OLD.OwnerType, OLD.OwnerId);
  end if;
  perform pg_notify('subscribe', json_build_object('N', NEW.NodeId, 'E', e, 'T', 'qov_session', 'C', 0,
    'K', NEW.Id, 'I', case when e & 768 <> 0 then NEW.PropId else 0 end,
    'S', case when e & 768 <> 0 then NEW.SourceId::text else '' end,
    'J', json_build_object('Id', NEW.Id, 'SourceId', NEW.SourceId, 'PropId', NEW.PropId,
      'OwnerType', NEW.OwnerType, 'Status', NEW.Status, 'Sched', NEW.Sched)::text)::text);
  return NEW;
end $$ language plpgsql)",
         "create trigger b before update on qov_session_hand for each row execute function "
         "qov_session_hand_before()",
         "create trigger a after update on qov_session_hand for each row execute function "
         "qov_session_hand_after()",
         "insert into qov_session (id, nodeid, sourceid, propid, status) values (1, 1, 1, 1, 2)",
         "insert into qov_session_hand (id, nodeid, sourceid, propid, status) values (1, 1, 1, 1, 2)",
     }}};

void BM_SessionStatus_GeneratedVsHandWritten(benchmark::State& state) {
  auto status = [](const char* table) {
    return [table](int64_t i) {
      // Even i sets 5 and odd i sets 2. i runs on across rounds, so no update repeats the stored
      // Status, which would skip the event bits.
      return std::string("update ") + table + " set status=" + (i % 2 ? "2" : "5") +
             " where id=1 and nodeid=1";
    };
  };
  RunPair(state, status("qov_session"), status("qov_session_hand"));
}

// ---- QOV_STREAM: a kind-1 stream entering and leaving Status 16 (event 258, I = SourceId) ----

const trigger_bench::TwinAdd g_stream{
    {"qov_stream_hand",
     {
         LikeWithKeys("qov_stream", (std::string(kNodeKey) + ", " + kPropKey + ", " + kSourceKey).c_str()),
         R"(create function qov_stream_hand_after() returns trigger as $$
declare
  e integer := 2;
  i integer := 0;
begin
  if NEW.Status <> OLD.Status and 16 in (OLD.Status, NEW.Status) and NEW.StreamType in (0, 1, 2) then
    e := e | 256;
    i := NEW.SourceId;
  end if;
  perform pg_notify('subscribe', json_build_object('N', NEW.NodeId, 'E', e, 'T', 'qov_stream', 'C', 0,
    'K', NEW.Id, 'I', i, 'S', '', 'J',
    case when NEW.Status <> OLD.Status or NEW.StreamId is distinct from OLD.StreamId
      then json_build_object('Id', NEW.Id, 'NodeId', NEW.NodeId, 'SourceId', NEW.SourceId, 'PropId', NEW.PropId,
        'StreamType', NEW.StreamType, 'StreamId', NEW.StreamId)::text else '' end)::text);
  return NEW;
end $$ language plpgsql)",
         "create trigger a after update on qov_stream_hand for each row execute function "
         "qov_stream_hand_after()",
         "insert into qov_stream (id, nodeid, sourceid, propid, streamtype, status) values (1, 1, 1, 1, 1, "
         "1)",
         "insert into qov_stream_hand (id, nodeid, sourceid, propid, streamtype, status) values (1, 1, 1, 1, "
         "1, 1)",
     }}};

// The rows start at Status 1 with StreamType 1. Going to 16 and coming back both satisfy "16 in
// (OLD.Status, NEW.Status)", so each update gives 2 | 256 = 258 and a filled J. This twin has no
// before trigger.
void BM_StreamStatus_GeneratedVsHandWritten(benchmark::State& state) {
  auto status = [](const char* table) {
    return [table](int64_t i) {
      return std::string("update ") + table + " set status=" + (i % 2 ? "1" : "16") +
             " where id=1 and nodeid=1";
    };
  };
  RunPair(state, status("qov_stream"), status("qov_stream_hand"));
}

// ---- QOV_PROP_SOURCE: inserts binding the 200 sources to the 100 zone props (event 513) ----

const trigger_bench::TwinAdd g_propSource{
    {"qov_prop_source_hand",
     {
         LikeWithKeys("qov_prop_source", (std::string(kPropKey) + ", " + kSourceKey).c_str()),
         R"(create function qov_prop_source_hand_after() returns trigger as $$
declare
  e integer := 1;
  t integer;
  o integer;
  i integer := 0;
  j text := '';
begin
  if exists(select 1 from qov_dev_source s where s.Id = NEW.SourceId
            and (s.DevId = zrf_QOV_GET_DEFAULT_DEV_ID() or s.Type = 1)) then
    e := e | 2048;
  end if;
  select p.ObjectType, p.ObjectId into t, o from qov_prop p where p.Id = NEW.PropId;
  if t in (1, 2, 3) then
    e := e | (128 << t);
    i := o;
  end if;
  if t = 2 then
    j := json_build_object('zoneId', o, 'id', NEW.Id)::text;
  end if;
  perform pg_notify('subscribe', json_build_object('N', -1, 'E', e, 'T', 'qov_prop_source', 'C', 0, 'K', NEW.Id,
    'I', i, 'S', json_build_object('PropId', NEW.PropId, 'SourceId', NEW.SourceId)::text, 'J', j)::text);
  return NEW;
end $$ language plpgsql)",
         "create trigger a after insert on qov_prop_source_hand for each row execute function "
         "qov_prop_source_hand_after()",
     }}};

void BM_PropSourceInsert_GeneratedVsHandWritten(benchmark::State& state) {
  auto insert = [](const char* table) {
    return [table](int64_t i) {
      // The source moves fastest: i = 0 gives (1, 1), 199 gives (1, 200), 200 gives (2, 1) and
      // 19999 gives (100, 200). The limits 100 and 200 must match the rows set up at the top, or
      // the foreign keys reject the insert.
      return std::string("insert into ") + table + " (propid, sourceid) values (" +
             std::to_string(1 + i / 200 % 100) + ", " + std::to_string(1 + i % 200) + ")";
    };
  };
  RunPair(state, insert("qov_prop_source"), insert("qov_prop_source_hand"));
}

}  // namespace

// One iteration already sends 20000 statements to each table, so the count is fixed instead of
// letting the library repeat it to fill its minimum time. Real time is used because the client
// mostly waits for the server.
BENCHMARK(BM_SinkStatCounterReport_GeneratedVsHandWritten)
    ->Arg(20000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Rounds hold an even number of updates, so a run without failures leaves Status at 2, and a
// repetition starts with a real change again.
BENCHMARK(BM_SessionStatus_GeneratedVsHandWritten)
    ->Arg(20000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamStatus_GeneratedVsHandWritten)
    ->Arg(20000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// 20000 is exactly 100 props times 200 sources, so one run inserts each pair once per table. A
// larger argument or a repetition would start over at (1, 1).
BENCHMARK(BM_PropSourceInsert_GeneratedVsHandWritten)
    ->Arg(20000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
