// The audio content of a site: the trigger bodies of libraries, library items, playlists and their
// items and of paging announcements, and four stored functions: zrf_QOV_GET_LIBRARY_ITEM_PATH (an
// item's URL or file path), zrf_QOV_DELETE_LIBRARY_ITEM1 (an item nobody uses that is gone or no
// longer wanted), zrf_QOV_GET_PLAYLIST_ITEM1 (the media manager's step to the next item of a
// playlist, with the play position kept per node, source and prop) and zrf_QOV_GET_SOURCE_PG_ANN (a
// paging source's announcements, kind by kind).
//
// File paths are joined with '/': file storage opens them on this system as they are returned.
#include "qov/db/QovDbInternal.h"

namespace qovdb {
namespace {

constexpr int kDevSourcePlaylist = 34;
constexpr int kSchedPropSource = 983041;
// APP_E_RESULT_TYPE FS with FS_E_RESULT PATH_NOT_FOUND: the scan found the file missing.
constexpr int kResultFs = 7, kFsPathNotFound = 13;

// The item's path as the media manager opens it; the item columns are read through the alias i, the
// library's through l.
constexpr const char kItemPath[] =
    "case when i.URL then i.Path else concat_ws('/',l.RootPath,coalesce(i.Path,'')) end";

void LibraryItemPathBody(DbGen* gen, int declare) {
  if (declare) return;
  DbGenPrintf(
      gen,
      "RETURN (select (case when i.URL then i.Path else concat_ws('/',l.RootPath,i.Path) end)::varchar "
      "from QOV_LIBRARY_ITEM i left join QOV_LIBRARY l on l.Id=i.LibraryId where i.Id=ArgId and "
      "i.Path is not null);");
}

void DeleteLibraryItemBody(DbGen* gen, int declare) {
  if (declare) return;
  DbGenPrintf(gen,
              "delete from QOV_LIBRARY_ITEM i where i.Id=ArgId and ((i.URL and ArgAnyway) or (not i.URL and "
              "i.Result_Type=%d and i.Result_Id=%d)) and not exists(select 1 from QOV_PLAYLIST_ITEM p where "
              "p.FileId=ArgId) and not exists(select 1 from QOV_PG_ANN_ITEM a where a.FileId=ArgId);",
              kResultFs, kFsPathNotFound);
}

// One pick of the next item into var_j (item), var_i (file) and var_s (its Sequence). A shuffled list
// takes any item not played since the pass began (var_t); otherwise NEXT and START take the item
// after var_s, PREV the one before it, and PREV at the start of a pass (var_s -1) the last one.
void PickItem(DbGen* gen, const char* lead, bool afterEnd) {
  DbGenPrintf(gen, "%svar_j=null;", lead);
  DbGenPrintf(gen, "%sIF var_p.SHUFFLE THEN", lead);
  DbGenPrintf(gen,
              "%s\tselect pi.Id,pi.FileId,pi.Sequence into var_j,var_i,var_s from QOV_PLAYLIST_ITEM pi where "
              "pi.PlaylistId=ArgPlaylistId and not exists(select 1 from QOV_SESSION_HISTORY h where "
              "h.NodeId=ArgNodeId and h.SourceId=ArgSourceId and h.PropId=ArgPropId and h.PliId=pi.Id and "
              "h.Time>var_t) order by random() limit 1;",
              lead);
  DbGenPrintf(gen, "%sELSIF ArgCmd=4 THEN", lead);
  if (afterEnd)
    DbGenPrintf(
        gen,
        "%s\tselect pi.Id,pi.FileId,pi.Sequence into var_j,var_i,var_s from QOV_PLAYLIST_ITEM pi where "
        "pi.PlaylistId=ArgPlaylistId order by pi.Sequence desc,pi.Id desc limit 1;",
        lead);
  else
    DbGenPrintf(
        gen,
        "%s\tselect pi.Id,pi.FileId,pi.Sequence into var_j,var_i,var_s from QOV_PLAYLIST_ITEM pi where "
        "pi.PlaylistId=ArgPlaylistId and pi.Sequence<var_s order by pi.Sequence desc,pi.Id desc limit 1;",
        lead);
  DbGenPrintf(gen, "%sELSE", lead);
  DbGenPrintf(gen,
              "%s\tselect pi.Id,pi.FileId,pi.Sequence into var_j,var_i,var_s from QOV_PLAYLIST_ITEM pi where "
              "pi.PlaylistId=ArgPlaylistId and pi.Sequence>var_s order by pi.Sequence,pi.Id limit 1;",
              lead);
  DbGenPrintf(gen, "%sEND IF;", lead);
  // A pick that finds nothing leaves var_s as it was (select into with no row sets null).
  DbGenPrintf(gen, "%sIF var_j IS NULL THEN", lead);
  DbGenPrintf(gen, "%s\tvar_s=var_keep;", lead);
  DbGenPrintf(gen, "%sEND IF;", lead);
}

// Every name is qualified: the result columns (Id, OutboundProxyId, Path) are variables here.
void PlaylistItemBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "var_p record;");
    DbGenPrintf(gen, "var_ss record;");
    DbGenPrintf(gen, "var_t timestamp;");
    DbGenPrintf(gen, "var_s integer;");
    DbGenPrintf(gen, "var_keep integer;");
    DbGenPrintf(gen, "var_r integer;");
    DbGenPrintf(gen, "var_i integer;");
    DbGenPrintf(gen, "var_j integer;");
    return;
  }
  DbGenPrintf(gen,
              "select pl.RepeatCount,pl.SHUFFLE into var_p from QOV_PLAYLIST pl where pl.Id=ArgPlaylistId;");
  DbGenPrintf(gen, "IF NOT FOUND THEN");
  DbGenPrintf(gen, "\tRETURN;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen,
              "select st.StartTime,st.Sequence,st.Repeat into var_ss from QOV_SESSION_SOURCE_STAT st where "
              "st.NodeId=ArgNodeId and st.SourceId=ArgSourceId and st.PropId=ArgPropId;");
  DbGenPrintf(gen, "IF FOUND THEN");
  DbGenPrintf(gen, "\tvar_s=var_ss.Sequence;");
  DbGenPrintf(gen, "\tvar_r=var_ss.Repeat;");
  DbGenPrintf(gen, "\tvar_t=var_ss.StartTime;");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tvar_s=-1;");
  DbGenPrintf(gen, "\tvar_r=0;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF var_t IS NULL OR var_t='-infinity' THEN");
  DbGenPrintf(gen, "\tvar_t=localtimestamp;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "var_j=null;");
  DbGenPrintf(gen, "IF ArgCmd in (1,3,4) THEN");
  DbGenPrintf(gen, "\tvar_keep=var_s;");
  PickItem(gen, "\t", false);
  // The end of the list: a new pass from the start, while passes remain.
  DbGenPrintf(gen, "\tIF var_j IS NULL THEN");
  DbGenPrintf(gen, "\t\tvar_t=localtimestamp;");
  DbGenPrintf(gen, "\t\tvar_s=-1;");
  DbGenPrintf(gen, "\t\tvar_keep=-1;");
  DbGenPrintf(gen, "\t\tIF ArgCmd=1 THEN");
  DbGenPrintf(gen, "\t\t\tvar_r=0;");
  DbGenPrintf(gen, "\t\tELSE");
  DbGenPrintf(gen, "\t\t\tvar_r=var_r+1;");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\t\tIF var_p.RepeatCount=-1 OR var_r<var_p.RepeatCount THEN");
  PickItem(gen, "\t\t\t", true);
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF var_j IS NULL THEN");
  DbGenPrintf(gen, "\tvar_t='-infinity';");
  DbGenPrintf(gen, "\tvar_s=-1;");
  DbGenPrintf(gen, "\tvar_r=0;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(
      gen,
      "insert into QOV_SESSION_SOURCE_STAT as st (NodeId,SourceId,PropId,StartTime,Sequence,Repeat) "
      "values (ArgNodeId,ArgSourceId,ArgPropId,var_t,var_s,var_r) on conflict (SourceId,PropId,NodeId) "
      "do update set StartTime=excluded.StartTime,Sequence=excluded.Sequence,Repeat=excluded.Repeat;");
  DbGenPrintf(gen, "IF var_j IS NOT NULL THEN");
  DbGenPrintf(gen,
              "\tRETURN QUERY select var_j,(case when i.URL then -1 else 0 end)::integer,(%s)::varchar from "
              "QOV_LIBRARY_ITEM i left join QOV_LIBRARY l on l.Id=i.LibraryId where i.Id=var_i;",
              kItemPath);
  DbGenPrintf(gen, "END IF;");
}

// Kinds 0 to 5 in turn: the source's own enabled binding, else its site's.
void SourcePgAnnBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "var_t integer;");
    DbGenPrintf(gen, "var_a integer;");
    DbGenPrintf(gen, "var_site integer;");
    return;
  }
  DbGenPrintf(gen,
              "select d.SiteId into var_site from QOV_DEV_SOURCE s join QOV_DEV d on d.Id=s.DevId where "
              "s.Id=ArgSourceId;");
  DbGenPrintf(gen, "FOR var_t IN 0..5 LOOP");
  DbGenPrintf(gen,
              "\tselect b.PgAnnId into var_a from QOV_PG_ANN_BIND b where b.Enable and b.Type=var_t and "
              "b.OwnerType=2 and b.OwnerId=ArgSourceId and b.PgAnnId is not null limit 1;");
  DbGenPrintf(gen, "\tIF var_a IS NULL THEN");
  DbGenPrintf(gen,
              "\t\tselect b.PgAnnId into var_a from QOV_PG_ANN_BIND b where b.Enable and b.Type=var_t and "
              "b.OwnerType=1 and b.OwnerId=var_site and b.PgAnnId is not null limit 1;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF var_a IS NOT NULL THEN");
  DbGenPrintf(gen,
              "\t\tRETURN QUERY select "
              "var_a,var_t,a.Duration,a.Action,a.Tone,zrf_QOV_GET_LIBRARY_ITEM_PATH(a.FileId) "
              "from QOV_PG_ANN_ITEM a where a.PgAnnId=var_a order by a.Sequence,a.Id;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END LOOP;");
}

void LibraryAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #update AND #changed(RootPath) THEN");
  DbGenPrintf(gen, "\t#set_event(256)");
  DbGenPrintf(gen, "END IF;");
}

// 256 asks the scanner to look at the item: it moved, or it has never been scanned. A file the scan
// found missing goes at once when nothing plays it.
void LibraryItemAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF NOT #delete THEN");
  DbGenPrintf(gen,
              "\tIF #insert OR #changed(LibraryId,Path,URL) OR (NEW.Duration=0 AND NEW.Artist IS NULL AND "
              "NEW.Title IS NULL AND NEW.Album IS NULL AND NEW.Result_Type=0 AND NEW.Result_Id=0) THEN");
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\tEND IF;");
  // Tested here first: most updates are scan results of files that are there, and the delete the
  // function runs would cost each of them an index probe for nothing.
  DbGenPrintf(gen, "\tIF NOT NEW.URL AND NEW.Result_Type=%d AND NEW.Result_Id=%d THEN", kResultFs,
              kFsPathNotFound);
  DbGenPrintf(gen, "\t\tPERFORM zrf_QOV_DELETE_LIBRARY_ITEM1(NEW.Id,false);");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,LibraryId,Path,Duration,Result_Type,Result_Id)");
}

// A longer run restarts the schedules of the playlist's prop sources; an endless one leaves the prop
// sets that play it, so that they move on.
void PlaylistAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_s integer;");
    return;
  }
  DbGenPrintf(gen, "IF #update AND #changed(RepeatCount) THEN");
  DbGenPrintf(gen, "\tIF NEW.RepeatCount>1 THEN");
  DbGenPrintf(
      gen,
      "\t\tupdate DB_ITF_SCHEDULERS set StartDate=localtimestamp where Type=%d and ExtId in (select ps.Id "
      "from QOV_PROP_SOURCE ps join QOV_DEV_SOURCE ds on ds.Id=ps.SourceId where ds.Type=%d and "
      "ds.PropId=NEW.Id);",
      kSchedPropSource, kDevSourcePlaylist);
  DbGenPrintf(gen, "\tELSIF NEW.RepeatCount<0 THEN");
  DbGenPrintf(
      gen,
      "\t\tFOR var_s IN select distinct m.PropSetId from QOV_PROP_SET_SOURCE m join QOV_PROP_SET s on "
      "s.Id=m.PropSetId join QOV_PROP_SOURCE ps on ps.Id=m.PropSourceId join QOV_DEV_SOURCE ds on "
      "ds.Id=ps.SourceId where ds.Type=%d and ds.PropId=NEW.Id and (select count(*) from "
      "QOV_PROP_SET_SOURCE m2 where m2.PropSetId=m.PropSetId and (m2.Sequence<m.Sequence or "
      "(m2.Sequence=m.Sequence and m2.Id<=m.Id)))=s.Selector LOOP",
      kDevSourcePlaylist);
  DbGenPrintf(gen, "\t\t\tPERFORM zrf_QOV_UPDATE_PROP_SET(var_s,false);");
  DbGenPrintf(gen, "\t\tEND LOOP;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

// A playlist made for the moment goes with its last item.
void PlaylistItemAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #delete THEN");
  DbGenPrintf(gen, "\tPERFORM zrf_QOV_DELETE_LIBRARY_ITEM1(OLD.FileId,true);");
  DbGenPrintf(gen,
              "\tIF NOT EXISTS(select 1 from QOV_PLAYLIST_ITEM pi where pi.PlaylistId=OLD.PlaylistId) THEN");
  DbGenPrintf(gen,
              "\t\tPERFORM zrf_QOV_DELETE_DEV_SOURCE(ds.Id) from QOV_DEV_SOURCE ds where ds.Type=%d and "
              "ds.PropId=OLD.PlaylistId;",
              kDevSourcePlaylist);
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parint_from_column(PlaylistId)");
}

void PgAnnItemAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #delete THEN");
  DbGenPrintf(gen, "\tPERFORM zrf_QOV_DELETE_LIBRARY_ITEM1(OLD.FileId,true);");
  DbGenPrintf(gen, "END IF;");
}

// A deleted announcement leaves its bindings with a null PgAnnId (their foreign key): they go.
void PgAnnBindAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(
      gen,
      "IF #update AND #changed(PgAnnId) AND NOT EXISTS(select 1 from QOV_PG_ANN a where a.Id=OLD.PgAnnId) "
      "THEN");
  DbGenPrintf(gen, "\tdelete from QOV_PG_ANN_BIND where Id=NEW.Id;");
  DbGenPrintf(gen, "END IF;");
}

}  // namespace

const DbGenCallback kQovLibraryAfter[] = {LibraryAfter};
const DbGenCallback kQovLibraryItemAfter[] = {LibraryItemAfter};
const DbGenCallback kQovPlaylistAfter[] = {PlaylistAfter};
const DbGenCallback kQovPlaylistItemAfter[] = {PlaylistItemAfter};
const DbGenCallback kQovPgAnnItemAfter[] = {PgAnnItemAfter};
const DbGenCallback kQovPgAnnBindAfter[] = {PgAnnBindAfter};

const DbStoredFunc kQovLibraryItemFuncs[] = {
    {LibraryItemPathBody, "QOV_GET_LIBRARY_ITEM_PATH", "ArgId int", "varchar"},
    {DeleteLibraryItemBody, "QOV_DELETE_LIBRARY_ITEM1", "ArgId int,ArgAnyway bool", nullptr},
};
uint32_t QovLibraryItemFuncCount() {
  return Count(kQovLibraryItemFuncs);
}
const DbStoredFunc kQovPlaylistItemFuncs[] = {
    {PlaylistItemBody, "QOV_GET_PLAYLIST_ITEM1",
     "ArgCmd int,ArgNodeId int,ArgPlaylistId int,ArgSourceId int,ArgPropId int",
     "table(Id int,OutboundProxyId int,Path varchar)"},
};
uint32_t QovPlaylistItemFuncCount() {
  return Count(kQovPlaylistItemFuncs);
}
const DbStoredFunc kQovPgAnnBindFuncs[] = {
    {SourcePgAnnBody, "QOV_GET_SOURCE_PG_ANN", "ArgSourceId int",
     "table(Id int,Type int,Duration int,Action int,Tone int,Path varchar)"},
};
uint32_t QovPgAnnBindFuncCount() {
  return Count(kQovPgAnnBindFuncs);
}

}  // namespace qovdb
