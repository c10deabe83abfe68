// Libraries, playlists and announcements: the playlist step (passes, repeat counts, PREV, shuffle,
// the stored position) against a model of its rules, a paging source's announcements, and the
// library items that go when they are missing or no longer used.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "qov/db/tests/QovDbTriggerFixture.h"

namespace {

class QovContentTriggerTest : public QovTriggerTest {
 protected:
  std::string site_, dev_, node_, lib_, pl_, src_, prop_;

  void SetUp() override {
    QovTriggerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = MakeDefaultSite();
    dev_ = Value("select Id from QOV_DEV");
    node_ = Value("select min(Id) from DB_ITF_ACTIVE_INSTANCES");
    lib_ = Insert("QOV_LIBRARY", "SiteId,RootPath", site_ + ",'/srv/audio'");
    pl_ = Value("insert into QOV_PLAYLIST default values returning Id");
    src_ = Insert("QOV_DEV_SOURCE", "DevId,Type,PropId", dev_ + ",34," + pl_);
    std::string zone = Insert("QOV_ZONE", "SiteId,Type", site_ + ",1");
    prop_ = Insert("QOV_PROP", "ObjectType,ObjectId", "2," + zone);
    Notes();
  }
  std::string File(const std::string& path, bool url = false) {
    return Insert("QOV_LIBRARY_ITEM", "LibraryId,Path,URL,Duration",
                  lib_ + ",'" + path + "'," + (url ? "true" : "false") + ",1");
  }
  std::string Item(const std::string& file, int sequence, const std::string& pl = "") {
    return Insert("QOV_PLAYLIST_ITEM", "PlaylistId,FileId,Sequence",
                  (pl.empty() ? pl_ : pl) + "," + file + "," + std::to_string(sequence));
  }
  std::string Step(int cmd, const std::string& pl = "") {
    return Rows("select * from zrf_QOV_GET_PLAYLIST_ITEM1(" + std::to_string(cmd) + "," + node_ + "," +
                (pl.empty() ? pl_ : pl) + "," + src_ + "," + prop_ + ")");
  }
  std::string Position() {
    return Rows("select StartTime='-infinity',Sequence,Repeat from QOV_SESSION_SOURCE_STAT");
  }
};

enum { kStop = 0, kStart = 1, kSuspend = 2, kNext = 3, kPrev = 4 };

TEST_F(QovContentTriggerTest, APlaylistPlaysItsPassesAndKeepsThePosition) {
  std::string f1 = File("a.wav"), f2 = File("http://radio/b", true), f3 = File("sub/c.wav");
  std::string i1 = Item(f1, 10), i2 = Item(f2, 20), i3 = Item(f3, 30);
  const std::string r1 = i1 + ",0,/srv/audio/a.wav", r2 = i2 + ",-1,http://radio/b",
                    r3 = i3 + ",0,/srv/audio/sub/c.wav";
  Exec("update QOV_PLAYLIST set RepeatCount=2");
  EXPECT_EQ(r1, Step(kStart));
  EXPECT_EQ("f,10,0", Position());
  EXPECT_EQ(r2, Step(kNext));
  EXPECT_EQ(r3, Step(kNext));
  EXPECT_EQ(r1, Step(kNext));  // the second pass
  EXPECT_EQ("f,10,1", Position());
  EXPECT_EQ(r2, Step(kNext));
  EXPECT_EQ(r3, Step(kNext));
  EXPECT_EQ("", Step(kNext));
  EXPECT_EQ("t,-1,0", Position());
  // PREV steps back, and from the first item to the last one while passes remain.
  EXPECT_EQ(r1, Step(kStart));
  EXPECT_EQ(r2, Step(kNext));
  EXPECT_EQ(r1, Step(kPrev));
  EXPECT_EQ(r3, Step(kPrev));
  EXPECT_EQ("f,30,1", Position());
  EXPECT_EQ(r2, Step(kPrev));
  EXPECT_EQ(r1, Step(kPrev));
  EXPECT_EQ("", Step(kPrev));
  EXPECT_EQ("t,-1,0", Position());
  // START continues after the stored position; SUSPEND and STOP reset it.
  EXPECT_EQ(r1, Step(kStart));
  EXPECT_EQ(r2, Step(kStart));
  EXPECT_EQ("", Step(kStop));
  for (int cmd : {int(kSuspend), int(kStop), 7}) {
    EXPECT_EQ(r1, Step(kStart)) << cmd;
    EXPECT_EQ("", Step(cmd)) << cmd;
    EXPECT_EQ("t,-1,0", Position()) << cmd;
  }
  // A missing playlist answers nothing and stores nothing.
  Exec("delete from QOV_SESSION_SOURCE_STAT");
  EXPECT_EQ("", Step(kStart, "2147483647"));
  EXPECT_EQ("", Position());
}

// The rules of the step, written down independently: the position (Sequence, Repeat, started) of one
// node, source and prop over a list of distinct sequences.
struct PlaylistModel {
  std::vector<int> Seq;  // ascending
  int RepeatCount = 1;
  int S = -1, R = 0;
  bool Started = false;

  int Pick(int cmd, int from, bool afterEnd) const {
    if (cmd == kPrev) {
      if (afterEnd) return Seq.empty() ? -1 : Seq.back();
      for (auto it = Seq.rbegin(); it != Seq.rend(); ++it)
        if (*it < from) return *it;
      return -1;
    }
    for (int s : Seq)
      if (s > from) return s;
    return -1;
  }
  // The Sequence of the item returned, or -1 for no row.
  int Step(int cmd) {
    int s = Started ? S : -1, r = Started ? R : 0;
    int got = -1;
    if (cmd == kStart || cmd == kNext || cmd == kPrev) {
      got = Pick(cmd, s, false);
      if (got < 0) {
        r = cmd == kStart ? 0 : r + 1;
        if (RepeatCount == -1 || r < RepeatCount) got = Pick(cmd, -1, true);
      }
    }
    if (got < 0) {
      Started = false, S = -1, R = 0;
    } else {
      Started = true, S = got, R = r;
    }
    return got;
  }
};

TEST_F(QovContentTriggerTest, TheStepAgreesWithAModelOverRandomCommandSequences) {
  std::mt19937 rnd(84);
  PlaylistModel model;
  model.Seq = {5, 10, 15, 20};
  std::map<std::string, int> seqOf;
  for (int s : model.Seq) seqOf[Item(File("f" + std::to_string(s) + ".wav"), s)] = s;
  for (int run = 0; run < 10000; ++run) {
    int rc = int(rnd() % 5) - 1;
    Exec("delete from QOV_SESSION_SOURCE_STAT");
    Exec("update QOV_PLAYLIST set RepeatCount=" + std::to_string(rc));
    model.RepeatCount = rc, model.Started = false, model.S = -1, model.R = 0;
    std::string trail;
    for (int n = 1 + int(rnd() % 6); n > 0; --n) {
      int cmd = rnd() % 12 == 0 ? 7 : int(rnd() % 5);
      trail += std::to_string(cmd);
      int want = model.Step(cmd);
      std::string row = Step(cmd);
      int got = row.empty() ? -1 : seqOf[row.substr(0, row.find(','))];
      ASSERT_EQ(want, got) << "RepeatCount " << rc << ", commands " << trail;
      ASSERT_EQ(model.Started ? "f," + std::to_string(model.S) + "," + std::to_string(model.R) : "t,-1,0",
                Position())
          << "RepeatCount " << rc << ", commands " << trail;
    }
  }
}

TEST_F(QovContentTriggerTest, AShuffledPassRepeatsNoItem) {
  Exec("update QOV_PLAYLIST set SHUFFLE=true,RepeatCount=2");
  std::set<std::string> all;
  for (int s = 1; s <= 4; ++s) all.insert(Item(File("s" + std::to_string(s)), s));
  for (int pass = 0; pass < 2; ++pass) {
    std::set<std::string> seen;
    for (int n = 0; n < 4; ++n) {
      std::string row = Step(pass == 0 && n == 0 ? kStart : kNext);
      ASSERT_NE("", row) << pass << "/" << n;
      std::string id = row.substr(0, row.find(','));
      EXPECT_TRUE(seen.insert(id).second) << "item " << id << " twice in pass " << pass;
      // What the media manager records once it played the item.
      ASSERT_EQ("INSERT 0 1", Tag("insert into QOV_SESSION_HISTORY (NodeId,SourceId,PropId,PliId) values (" +
                                  node_ + "," + src_ + "," + prop_ + "," + id + ")"));
    }
    EXPECT_EQ(all, seen);
    EXPECT_EQ(std::to_string(pass), Value("select Repeat from QOV_SESSION_SOURCE_STAT"));
  }
  EXPECT_EQ("", Step(kNext));
}

TEST_F(QovContentTriggerTest, APagingSourceTakesItsOwnBindingBeforeItsSites) {
  auto ann = [&](const std::vector<std::pair<int, std::string>>& items) {
    std::string a = Value("insert into QOV_PG_ANN (Name) values ('a') returning Id");
    for (const auto& [seq, file] : items)
      Insert("QOV_PG_ANN_ITEM", "PgAnnId,Sequence,Duration,Action,Tone,FileId",
             a + "," + std::to_string(seq) + ",5,2,0," + file);
    return a;
  };
  auto bind = [&](int type, const std::string& a, int ownerType, const std::string& owner, bool enable) {
    Insert("QOV_PG_ANN_BIND", "Enable,Type,PgAnnId,OwnerType,OwnerId",
           std::string(enable ? "true," : "false,") + std::to_string(type) + "," + a + "," +
               std::to_string(ownerType) + "," + owner);
  };
  std::string fa = File("begin.wav"), fb = File("http://x/end", true), fc = File("ready.wav");
  std::string begin = ann({{2, fb}, {1, fa}}), siteEnd = ann({{1, fc}}), ownEnd = ann({{1, fb}});
  std::string ready = ann({{1, fc}}), off = ann({{1, fa}});
  bind(0, begin, 1, site_, true);
  bind(1, siteEnd, 1, site_, true);
  bind(1, ownEnd, 2, src_, true);
  bind(2, ready, 1, site_, true);
  bind(2, off, 2, src_, false);  // disabled: the site's counts
  bind(3, off, 1, site_, false);
  EXPECT_EQ(begin + ",0,5,2,0,/srv/audio/begin.wav;" + begin + ",0,5,2,0,http://x/end;" + ownEnd +
                ",1,5,2,0,http://x/end;" + ready + ",2,5,2,0,/srv/audio/ready.wav",
            Rows("select * from zrf_QOV_GET_SOURCE_PG_ANN(" + src_ + ")"));
  EXPECT_EQ("/srv/audio/begin.wav,http://x/end,null",
            Rows("select zrf_QOV_GET_LIBRARY_ITEM_PATH(" + fa + "),zrf_QOV_GET_LIBRARY_ITEM_PATH(" + fb +
                 "),zrf_QOV_GET_LIBRARY_ITEM_PATH(2147483647)"));
  // Deleting an announcement takes its bindings along.
  Exec("delete from QOV_PG_ANN where Id=" + ownEnd);
  EXPECT_EQ("5", Value("select count(*) from QOV_PG_ANN_BIND"));
  EXPECT_EQ("0", Value("select count(*) from QOV_PG_ANN_BIND where PgAnnId is null"));
  EXPECT_EQ(begin + ",0;" + begin + ",0;" + siteEnd + ",1;" + ready + ",2",
            Rows("select Id,Type from zrf_QOV_GET_SOURCE_PG_ANN(" + src_ + ")"));
}

TEST_F(QovContentTriggerTest, MissingOrUnusedItemsGoAndATemporaryPlaylistGoesWithItsLastItem) {
  std::string used = File("used.wav"), loose = File("loose.wav"), url = File("http://x/s", true);
  Item(used, 1);
  std::string urlItem = Item(url, 2);
  Notes();
  for (const std::string& f : {used, loose})
    Exec("update QOV_LIBRARY_ITEM set Result_Type=7,Result_Id=13 where Id=" + f);
  EXPECT_EQ("1", Value("select count(*) from QOV_LIBRARY_ITEM where Id=" + used));
  EXPECT_EQ("0", Value("select count(*) from QOV_LIBRARY_ITEM where Id=" + loose));
  std::vector<std::string> notes = NotesOf("qov_library_item");
  ASSERT_EQ(3u, notes.size());
  EXPECT_EQ(1, std::count_if(notes.begin(), notes.end(),
                             [](const std::string& n) { return n.rfind("4,0,", 0) == 0; }));
  EXPECT_EQ(
      "2,0,\"\",\"{\\\"LibraryId\\\":" + lib_ +
          ",\\\"Path\\\":\\\"used.wav\\\",\\\"Duration\\\":1,\\\"Result_Type\\\":7,\\\"Result_Id\\\":13}\"",
      notes[0]);
  // A new item without metadata or scan result asks for a scan, and so does a moved one.
  Insert("QOV_LIBRARY_ITEM", "LibraryId,Path", lib_ + ",'new.wav'");
  Exec("update QOV_LIBRARY_ITEM set Duration=5 where Path='new.wav'");
  Exec("update QOV_LIBRARY_ITEM set Path='moved.wav' where Path='new.wav'");
  notes = NotesOf("qov_library_item");
  ASSERT_EQ(3u, notes.size());
  EXPECT_EQ(0u, notes[0].find("257,")) << notes[0];
  EXPECT_EQ(0u, notes[1].find("2,")) << notes[1];
  EXPECT_EQ(0u, notes[2].find("258,")) << notes[2];
  Exec("update QOV_LIBRARY set RootPath='/mnt'");
  notes = NotesOf("qov_library");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("258,")) << notes[0];
  // The playlist's URL goes with its item; the playlist source, temporary, with the last item.
  Exec("insert into QOV_TEMPORARY (NodeId,SiteId,ObjectType,ObjectId) values (" + node_ + "," + site_ +
       ",1," + src_ + ")");
  Exec("delete from QOV_PLAYLIST_ITEM where Id=" + urlItem);
  EXPECT_EQ("0", Value("select count(*) from QOV_LIBRARY_ITEM where Id=" + url));
  EXPECT_EQ("1", Value("select count(*) from QOV_DEV_SOURCE where Id=" + src_));
  notes = NotesOf("qov_playlist_item");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("4," + pl_ + ",")) << notes[0];
  Exec("delete from QOV_PLAYLIST_ITEM");
  EXPECT_EQ("0", Value("select count(*) from QOV_DEV_SOURCE where Id=" + src_));
  // The missing file is used no more: it goes too.
  EXPECT_EQ("0", Value("select count(*) from QOV_LIBRARY_ITEM where Id=" + used));
}

TEST_F(QovContentTriggerTest, ARepeatCountChangeRestartsSchedulesOrLeavesThePropSetsPlayingIt) {
  std::string other = Insert("QOV_DEV_SOURCE", "DevId", dev_);
  std::string mine = Insert("QOV_PROP_SOURCE", "PropId,SourceId", prop_ + "," + src_);
  std::string theirs = Insert("QOV_PROP_SOURCE", "PropId,SourceId", prop_ + "," + other);
  Exec("insert into DB_ITF_SCHEDULERS (ID,TYPE,EXTID,STARTDATE) values (9001,983041," + mine +
       ",'2000-01-01'),(9002,983041," + theirs + ",'2000-01-01')");
  auto set = [&](const std::string& first, const std::string& second) {
    std::string s = Insert("QOV_PROP_SET", "PropId", prop_);
    Exec("insert into QOV_PROP_SET_SOURCE (PropSetId,PropSourceId,Sequence) values (" + s + "," + first +
         ",1),(" + s + "," + second + ",2)");
    Exec("update QOV_PROP_SET set Enable=true,Selector=1 where Id=" + s);
    return s;
  };
  std::string playing = set(mine, theirs), waiting = set(theirs, mine);
  auto started = [&] {
    return Rows(
        "select ID,STARTDATE>'2001-01-01' from DB_ITF_SCHEDULERS where ID in (9001,9002) order by ID");
  };
  Exec("update QOV_PLAYLIST set RepeatCount=1");  // unchanged
  Exec("update QOV_PLAYLIST set RepeatCount=0");
  EXPECT_EQ("9001,f;9002,f", started());
  Exec("update QOV_PLAYLIST set RepeatCount=3");
  EXPECT_EQ("9001,t;9002,f", started());
  EXPECT_EQ("t,t", Rows("select bool_and(Enable),count(*)=2 from QOV_PROP_SET"));
  // Played for ever: the set whose current member it is moves on, the other is left alone.
  Exec("update QOV_PLAYLIST set RepeatCount=-1");
  EXPECT_EQ("f", Value("select Enable from QOV_PROP_SET where Id=" + playing));
  EXPECT_EQ("t", Value("select Enable from QOV_PROP_SET where Id=" + waiting));
}

}  // namespace
