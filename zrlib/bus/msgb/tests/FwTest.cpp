// Firmware delivery to a scripted peer of another version: the file list, one transfer through a
// test reader with the exact bytes, names that would leave the firmware storage, and the end.
#include <gtest/gtest.h>

#include "zrlib/bus/msgb/tests/ChanHarness.h"
#include "zrlib/bus/msgb/MsgbFw.h"

namespace {

using namespace msgbtest;

// Handle that TestReader gives out. Tests pass it as the sender when they play the reader, and a
// message under a different handle is not taken as the reader's.
constexpr KER_T_HANDLE kReader = 0x900;
std::vector<std::string> g_readerNames;
// A plain function pointer carries no state, so the requested names go to a global. A test that
// checks the names has to clear it first.
KER_T_HANDLE TestReader(const MsgbFwReaderStart* start) {
  g_readerNames.push_back(start->Name);
  return kReader;
}

KER_MSGB_CORE_S_CHAN_CONFIG_XML DelivererCfg() {
  KER_MSGB_CORE_S_CHAN_CONFIG_XML c{};
  c.DbCfgFlags = KER_MSGB_CHAN_DB_CFG_FLAGS_NOT_TIMED | KER_MSGB_CHAN_DB_CFG_FLAGS_FW_TX;
  c.VmTableFwTx = uint64_t(uintptr_t(MsgbFwTxOps()));
  c.VmFwTxStartReader = uint64_t(uintptr_t(&TestReader));
  return c;
}

// The peer runs 5.0.40 and can receive: this node delivers and waits for its CO.
void ToFirmwareCommands(Node& n) {
  // The ASSERT macros return from this helper alone, so a failed handshake does not stop the
  // calling test.
  MsgbCoreChanLinkUp(&n.chan);
  n.Take();
  n.Feed(PeerHello(":R", "1", "ZRMSGB", "5.0.40") + Line("ACK"));
  ASSERT_EQ(n.Take(), Line("ACK") + Line("CA"));
  // The peer's :R meets this node's own :T, which comes from the FW_TX flag, and that pairing
  // gives mode 1.
  n.Feed(Line("CA") + Line("AA,:R"));
  ASSERT_EQ(n.Take(), Line("AA,:T"));
  ASSERT_EQ(n.chan.FwMode, 1);
}

KerMess* FilesResp(std::initializer_list<std::pair<const char*, const char*>> files) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_MNG, KER_MESS_ENUM_MSGB_MNG_FW_GET_FILES_RESP, 256);
  for (auto [open, store] : files) {
    void* d = KerMessAddIe(&m, nullptr, KER_MSGB_IE_FW_FILE_DESC, 0);
    KerMessAddChildStr(&m, &d, KER_MSGB_IE_FILE_OPEN_NAME, open);
    // A null store name leaves the element out, so the file is listed by its open name alone.
    if (store) KerMessAddChildStr(&m, &d, KER_MSGB_IE_FILE_STORE_NAME, store);
  }
  return m;
}

// A size of -1 leaves out the size element, so 0 can still be announced as a real size. Empty data
// adds no data element.
KerMess* ReaderMess(uint16_t id, const std::string& data = {}, int32_t size = -1) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGB_MNG, id, 64 + uint32_t(data.size()));
  if (size >= 0) KerMessAddIe(&m, &size, KER_MSGB_IE_FILE_SIZE, sizeof size);
  if (!data.empty()) KerMessAddIe(&m, data.data(), KER_MSGB_IE_FILE_DATA, uint32_t(data.size()));
  return m;
}

TEST(MsgbFw, APeerOfAnotherVersionFetchesTheListedFileByteForByteThenGoesBinary) {
  g_readerNames.clear();
  Node n(DelivererCfg());
  ToFirmwareCommands(n);

  n.Feed(Line("CH,5.0.40-rel Jan  1 2025 00:00:00,hw-3"));
  KerMess* ind = n.LastOwner(KER_MESS_ENUM_MSGB_MNG_FW_GET_FILES_IND);
  ASSERT_NE(ind, nullptr);
  KerStrSlice s{};
  ASSERT_TRUE(KerMessFindStr(ind, KER_MSGB_IE_HW_DESCRIPTOR, &s));
  EXPECT_STREQ(s.ptr, "hw-3");
  n.Handle(FilesResp({{"fw.bin", "fw-5.0.51.bin"}, {"boot.bin", nullptr}}), kOwner);
  EXPECT_EQ(n.Take(), Line("AH,fw.bin,boot.bin"));

  n.Feed(Line("CF,fw.bin"));
  EXPECT_EQ(g_readerNames, std::vector<std::string>{"fw.bin"});
  EXPECT_EQ(n.Take(), "");  // AF waits for the reader
  // The reader's size releases the held AF. The store name in it comes from the owner's list entry
  // whose open name matches the CF.
  n.Handle(ReaderMess(KER_MESS_ENUM_MSGB_MNG_FILE_OPEN_IND, {}, 10), kReader);
  EXPECT_EQ(n.Take(), Line("AF,1,fw-5.0.51.bin"));
  n.Feed(Line("CS,1"));
  EXPECT_EQ(n.Take(), Line("AS,10"));
  ASSERT_EQ(n.others.size(), 1u);
  EXPECT_EQ(n.others[0].first, kReader);
  EXPECT_EQ(n.others[0].second->Id, KER_MESS_ENUM_MSGB_MNG_FILE_READ_START);
  // Data from another handle does not count.
  n.Handle(ReaderMess(KER_MESS_ENUM_MSGB_MNG_FILE_DATA_IND, "bogus"), 0x901);
  // The explicit length keeps the leading zero byte, which would otherwise end the string. In the
  // next line the literal is split because the hex escape would also swallow "abc".
  n.Handle(ReaderMess(KER_MESS_ENUM_MSGB_MNG_FILE_DATA_IND, std::string("\0\1\2\3\4\5", 6)), kReader);
  n.Handle(ReaderMess(KER_MESS_ENUM_MSGB_MNG_FILE_DATA_IND, "\xff" "abc"), kReader);
  EXPECT_EQ(n.Take(), std::string("\0\1\2\3\4\5\xff" "abc", 10));
  // With the old entry removed, finding the timer again proves that the CT line set it.
  n.timers.erase(KER_MESS_ENUM_MSGB_MNG_CONNECT_TOUT);
  n.Feed(Line("CT,6"));
  EXPECT_EQ(n.timers.at(KER_MESS_ENUM_MSGB_MNG_CONNECT_TOUT).first, 60000u);  // every line restarts it
  EXPECT_TRUE(n.exitRequests.empty());
  // CT counts add up: 6 + 4 reaches the announced 10, and only then is the reader asked to exit.
  n.Feed(Line("CT,4"));
  EXPECT_EQ(n.exitRequests, std::vector<KER_T_HANDLE>{kReader});
  n.Feed(Line("CV"));
  EXPECT_EQ(n.Take(), Line("AV"));

  // An unlisted plain name still goes to the reader; names that leave the storage do not.
  for (const char* bad : {"../x", "a/b", "a\\b", ".."}) {
    n.Feed(Line(std::string("CF,") + bad));
    EXPECT_EQ(n.Take(), Line("AF,0")) << bad;
  }
  // Still one name, from fw.bin: the four bad names were refused before a reader was started.
  EXPECT_EQ(g_readerNames.size(), 1u);
  n.Feed(Line("CF,other.bin"));
  EXPECT_EQ(g_readerNames.back(), "other.bin");
  // A failed open refuses this one file with AF,0 and leaves the channel usable for further
  // commands.
  n.Handle(ReaderMess(KER_MESS_ENUM_MSGB_MNG_FILE_ERROR_IND), kReader);
  EXPECT_EQ(n.Take(), Line("AF,0"));

  n.Feed(Line("CE"));
  EXPECT_EQ(n.Take(), Line("AE"));
  EXPECT_NE(n.LastOwner(KER_MESS_ENUM_MSGB_MNG_FW_STORED_IND), nullptr);
  // CO ends the firmware phase, and the ordinary connect sequence resumes with CB on the same
  // channel.
  n.Feed(Line("CO"));
  EXPECT_EQ(n.Take(), Line("AO") + Line("CB,0"));
  n.Feed(Line("CB,0") + Line("AB") + ConnectResultFrame());
  EXPECT_TRUE(n.chan.Connected);
  EXPECT_EQ(n.chan.EndCode, -1);
}

TEST(MsgbFw, TransferFaultsEndTheChannel) {
  struct Case {
    const char* name;
    std::function<void(Node&)> script;
  } cases[] = {
      {"file shorter than announced",
       [](Node& n) {
         n.Handle(ReaderMess(KER_MESS_ENUM_MSGB_MNG_FILE_OPEN_IND, {}, 10), kReader);
         n.Feed(Line("CS,1"));
         n.Handle(ReaderMess(KER_MESS_ENUM_MSGB_MNG_FILE_EOF_IND), kReader);
       }},
      {"acknowledgements past the size, then CV",
       [](Node& n) {
         n.Handle(ReaderMess(KER_MESS_ENUM_MSGB_MNG_FILE_OPEN_IND, {}, 4), kReader);
         n.Feed(Line("CS,1"));
         n.Handle(ReaderMess(KER_MESS_ENUM_MSGB_MNG_FILE_DATA_IND, "abcd"), kReader);
         // 3 + 3 acknowledges 6 of 4 bytes. The excess alone does not end the channel; the CV
         // after it does.
         n.Feed(Line("CT,3") + Line("CT,3"));
         EXPECT_EQ(n.chan.EndCode, -1);
         n.Feed(Line("CV"));
       }},
      {"a second CF during the transfer", [](Node& n) { n.Feed(Line("CF,x")); }},
      {"an empty line during the transfer", [](Node& n) { n.Feed(Line("")); }},
      {"CS without a number",
       [](Node& n) {
         n.Handle(ReaderMess(KER_MESS_ENUM_MSGB_MNG_FILE_OPEN_IND, {}, 4), kReader);
         n.Feed(Line("CS"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its channel, so the next one needs a fresh node.
    Node n(DelivererCfg());
    ToFirmwareCommands(n);
    n.Feed(Line("CF,fw.bin"));
    c.script(n);
    EXPECT_EQ(n.chan.EndCode, KER_MSGB_CORE_E_ERRORS_DATA_STREAM);
  }
}

TEST(MsgbFw, EmptyListAndASizeZeroStart) {
  Node n(DelivererCfg());
  ToFirmwareCommands(n);
  n.Feed(Line("CH,x,"));
  n.Handle(FilesResp({}), kOwner);
  EXPECT_EQ(n.Take(), Line("AH"));
  n.Feed(Line("CF,fw.bin"));
  n.Handle(ReaderMess(KER_MESS_ENUM_MSGB_MNG_FILE_OPEN_IND, {}, 7), kReader);
  // The owner listed nothing, so there is no store name to append to AF.
  EXPECT_EQ(n.Take(), Line("AF,1"));
  // CS,0 still gets the size in AS but no data follows: the reader is asked to exit and the
  // channel is back at text commands.
  n.Feed(Line("CS,0"));
  EXPECT_EQ(n.Take(), Line("AS,7"));
  EXPECT_EQ(n.chan.TxtTx, KER_MSGB_CORE_E_CHAN_TXT_STATE_TXT_CMD);
  EXPECT_EQ(n.exitRequests, std::vector<KER_T_HANDLE>{kReader});
}

// Calls the decision directly, without a handshake. Mode 1 delivers to the peer, 2 receives from
// it and 0 does neither. When both directions are possible, as with tx, rx and ":TR", the result
// is 0 too.
TEST(MsgbFw, FirmwareModeTable) {
  struct Case {
    bool tx, rx;
    const char* peer;
    int mode;
  } cases[] = {{true, true, ":T", 2}, {true, true, ":TR", 0}, {true, true, ":R", 1}, {true, false, ":R", 1},
               {false, true, ":T", 2}, {true, false, ":T", 0}, {false, false, ":TR", 0}};
  for (const Case& c : cases) {
    KER_MSGB_CORE_S_CHAN_CONFIG_XML cfg{};
    cfg.DbCfgFlags = (c.tx ? KER_MSGB_CHAN_DB_CFG_FLAGS_FW_TX : 0) | (c.rx ? KER_MSGB_CHAN_DB_CFG_FLAGS_FW_RX : 0);
    Node n(cfg);
    n.chan.PeerTxtFlags = MsgbTxtFlagsParse(c.peer);
    EXPECT_EQ(MsgbFwDecide(&n.chan), c.mode) << c.tx << c.rx << c.peer;
  }
}

}  // namespace
