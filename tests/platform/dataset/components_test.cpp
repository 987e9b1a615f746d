// The component framework under the engine components: ownership and notifications,
// connections with their datasets, string lists, parameters and streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dataset/dbcomponents.h"
#include "platform/dataset/memdataset.h"
#include "tests/support/tempfolder.h"

using namespace kdb;

namespace {

// Records what it hears in a log shared by the components of one test.
class TProbe : public TComponent {
 public:
  // The name is written in the body, so a probe is fully named before CreateComponent hands it on
  // and its insertion is reported.
  TProbe(TComponent* owner, KStringView name, std::vector<std::string>* log) : TComponent(owner), FLog(log) {
    WriteName(name);
  }
  // Runs before the base destructor, so "free X" is logged ahead of whatever the base class still
  // has to report or free: "free Second" comes before "First remove Second".
  ~TProbe() override { FLog->push_back("free " + ToUtf8(ReadName())); }

 protected:
  // Defined below TMarkedProbe, because its dynamic_cast needs that class to be complete.
  void Notification(TComponent* component, TOperation operation) override;
  void Loaded() override {
    TComponent::Loaded();
    FLog->push_back("loaded " + ToUtf8(ReadName()));
  }

 private:
  // Borrowed, not owned. The destructor still writes to it, so a test must declare its log before
  // its probes.
  std::vector<std::string>* FLog;
};

// A kind an owner can recognise when it is inserted.
class TMarkedProbe : public TProbe {
 public:
  using TProbe::TProbe;
};

void TProbe::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // The kind is looked up for inserts alone. A removal can be reported from the component's base
  // destructor, as with Second below, when the derived part is gone and the cast could no longer
  // recognise it.
  std::string marked = operation == opInsert && dynamic_cast<TMarkedProbe*>(component) ? " (marked)" : "";
  // ReadName belongs to the base class, so the name can still be read after the probe's own
  // destructor has run.
  FLog->push_back(ToUtf8(ReadName()) + (operation == opInsert ? " insert " : " remove ") +
                  ToUtf8(component->ReadName()) + marked);
}

}  // namespace

TEST(Component, OwnerFreesOwnedLastFirstAndTellsTheOthers) {
  std::vector<std::string> log;
  auto owner = std::make_unique<TProbe>(nullptr, u"Owner", &log);
  // The returned pointer can be dropped, since the owner now holds the component and frees it.
  CreateComponent<TProbe>(owner.get(), u"A", &log);
  CreateComponent<TMarkedProbe>(owner.get(), u"B", &log);
  // Inserting B told A and the owner, never B itself, and only once B was whole: its kind and
  // name are known to those told.
  EXPECT_EQ(log,
            (std::vector<std::string>{"Owner insert A", "A insert B (marked)", "Owner insert B (marked)"}));
  log.clear();
  // The owner is past its own destructor when it frees what it owns: only A still hears.
  owner.reset();
  // B was created last and goes first: A is told while B still exists, then B's destructor logs.
  // When A goes there is no sibling left to tell, so no remove line precedes "free A".
  EXPECT_EQ(log, (std::vector<std::string>{"free Owner", "A remove B", "free B", "free A"}));
}

TEST(Component, FreeNotificationReachesAComponentOfAnotherOwnerEitherWay) {
  std::vector<std::string> log;
  auto first = std::make_unique<TProbe>(nullptr, u"First", &log);
  auto second = std::make_unique<TProbe>(nullptr, u"Second", &log);
  // The call is made on First, yet Second is the one freed below. The link has to work from the
  // side passed as the argument as well as from the side it was called on.
  first->FreeNotification(second.get());
  second.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"free Second", "First remove Second"}));
  log.clear();
  // The link is gone on both sides: freeing First now tells nobody.
  first.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"free First"}));
}

TEST(Component, FreeingAnOwnedComponentDirectlyLeavesTheOwnerConsistent) {
  std::vector<std::string> log;
  TProbe owner(nullptr, u"Owner", &log);
  auto* child = CreateComponent<TProbe>(&owner, u"Child", &log);
  EXPECT_EQ(owner.FindComponent(u"child"), child);
  // Freeing the child behind the owner's back must take it off the owner's list. A stale entry
  // would be found by name below and freed a second time when owner goes out of scope.
  delete child;
  EXPECT_EQ(owner.ReadComponentCount(), 0);
  EXPECT_EQ(owner.FindComponent(u"Child"), nullptr);
}

TEST(Component, ADataSetIsAComponentItsOwnerFrees) {
  std::vector<std::string> log;
  auto owner = std::make_unique<TProbe>(nullptr, u"Owner", &log);
  // The dataset is inserted without a name and gets one on the next line. It writes nothing to the
  // log itself, so the last entry stays "free Owner" after everything has been freed.
  auto* table = CreateComponent<TMemoryDataSet>(owner.get());
  table->WriteName(u"Results");
  table->AddField<TIntegerField>(u"Place");
  table->Open();
  EXPECT_EQ(owner->FindComponent(u"RESULTS"), table);
  owner.reset();  // frees the open dataset, which closes itself
  EXPECT_EQ(log.back(), "free Owner");
}

TEST(Component, NamesAreIdentifiersUniqueWithinTheOwner) {
  std::vector<std::string> log;
  TProbe owner(nullptr, u"Owner", &log);
  CreateComponent<TProbe>(&owner, u"Session1", &log);
  // An empty name is accepted, which leaves this component nameless while the refused names are
  // tried on it.
  auto* other = CreateComponent<TProbe>(&owner, u"", &log);
  // Differs from Session1 in case alone, and names are compared without regard to case, so it
  // counts as taken.
  EXPECT_THROW(other->WriteName(u"SESSION1"), EComponentError);
  EXPECT_THROW(other->WriteName(u"1st"), EComponentError);
  EXPECT_THROW(other->WriteName(u"with space"), EComponentError);
  // A leading underscore is allowed, and a digit is fine once it is not the first character.
  other->WriteName(u"_Session2");
  EXPECT_EQ(other->ReadName(), u"_Session2");
}

TEST(Component, LoadingBracketCallsLoadedOnOwnedComponentsFirst) {
  std::vector<std::string> log;
  TProbe owner(nullptr, u"Owner", &log);
  auto* child = CreateComponent<TProbe>(&owner, u"Child", &log);
  // One call on the owner puts its components into the loading state too, so the child needs no
  // bracket of its own.
  owner.BeginLoading();
  EXPECT_TRUE(child->ReadComponentState().Contains(csLoading));
  // Drops the insert line, leaving just what EndLoading causes.
  log.clear();
  owner.EndLoading();
  // Children come first, so an owner's Loaded can rely on its components having finished theirs.
  EXPECT_EQ(log, (std::vector<std::string>{"loaded Child", "loaded Owner"}));
  EXPECT_FALSE(owner.ReadComponentState().Contains(csLoading));
}

namespace {

// A connection with nothing behind it: the hooks log their call and flip a flag, which leaves the
// order of events and the bookkeeping of the base class to be tested.
class TTestConnection : public TCustomConnection {
 public:
  TTestConnection(std::vector<std::string>* log) : TCustomConnection(nullptr), FLog(log) {}
  ~TTestConnection() override {
    FLog = nullptr;
    FConnected = false;
  }
  // Makes the next DoConnect throw after it has logged its call.
  bool FailConnect = false;

 protected:
  void DoConnect() override {
    FLog->push_back("DoConnect");
    // Thrown before the flag is set, so a refused connection still reads as disconnected.
    if (FailConnect) throw EDatabaseError(KString(u"refused"));
    FConnected = true;
  }
  void DoDisconnect() override {
    FLog->push_back("DoDisconnect");
    FConnected = false;
  }
  // The state is asked for through this override, so DoConnect and DoDisconnect must keep
  // FConnected in step with what they did.
  bool GetConnected() const override { return FConnected; }

 private:
  std::vector<std::string>* FLog;
  bool FConnected = false;
};

}  // namespace

TEST(CustomConnection, OpenAndCloseRunEventsAroundTheHooksAndCloseDataSetsFirst) {
  std::vector<std::string> log;
  TTestConnection connection(&log);
  // The inner lambda copies the pointer to the name, which stays valid because string literals are
  // passed. The log is captured by reference and must outlive the connection's handlers.
  auto record = [&log](const char* what) {
    return [&log, what](TCustomConnection*) { log.push_back(what); };
  };
  connection.BeforeConnect = record("BeforeConnect");
  connection.AfterConnect = record("AfterConnect");
  connection.BeforeDisconnect = record("BeforeDisconnect");
  connection.AfterDisconnect = record("AfterDisconnect");
  TMemoryDataSet data;
  data.AddField<TIntegerField>(u"Place");
  // The suffix records the dataset's state at the moment of the call. "client down closed"
  // therefore shows that open datasets are closed before clients hear of the disconnect, not after
  // it.
  connection.RegisterClient(&data, [&](TCustomConnection*, bool connecting) {
    log.push_back(std::string(connecting ? "client up" : "client down") +
                  (data.ReadActive() ? " open" : " closed"));
  });
  connection.Open();
  data.Open();
  connection.Open();  // already open: nothing
  EXPECT_EQ(connection.ReadDataSetCount(), 1);
  EXPECT_EQ(connection.ReadDataSets(0), &data);
  connection.Close();
  EXPECT_FALSE(data.ReadActive());
  // The second Open adds nothing to the log. Clients are told inside the outer events: after
  // DoConnect but before AfterConnect on the way up, and before DoDisconnect on the way down.
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeConnect", "DoConnect", "client up closed", "AfterConnect",
                                           "BeforeDisconnect", "client down closed", "DoDisconnect",
                                           "AfterDisconnect"}));
  connection.UnRegisterClient(&data);
  EXPECT_EQ(connection.ReadDataSetCount(), 0);

  // A registered dataset that is freed leaves the list; closing later touches nothing freed.
  auto temporary = std::make_unique<TMemoryDataSet>();
  // A client may register without a callback, in which case it is just listed.
  connection.RegisterClient(temporary.get());
  connection.Open();
  temporary.reset();
  EXPECT_EQ(connection.ReadDataSetCount(), 0);
  connection.Close();
}

TEST(CustomConnection, AFailedConnectStaysDisconnectedAndLoadingDefersTheOpen) {
  std::vector<std::string> log;
  TTestConnection connection(&log);
  bool after = false;
  connection.AfterConnect = [&](TCustomConnection*) { after = true; };
  connection.FailConnect = true;
  EXPECT_THROW(connection.Open(), EDatabaseError);
  EXPECT_FALSE(connection.ReadConnected());
  EXPECT_FALSE(after);
  connection.FailConnect = false;
  connection.BeginLoading();
  // While loading, the request is remembered instead of carried out. EndLoading then opens the
  // connection, once the other properties have had a chance to be set.
  connection.WriteConnected(true);
  EXPECT_FALSE(connection.ReadConnected());
  connection.EndLoading();
  EXPECT_TRUE(connection.ReadConnected());
  connection.Close();
}

TEST(StringList, TextAndCommaTextRoundTrip) {
  struct TCase {
    std::vector<KString> items;
    KString text;
    KString commaText;
  };
  // An empty list and a list holding one empty string must stay distinct: the first gives empty
  // text, the second a lone line break and a pair of quotes. Items with a blank, comma or quote
  // are quoted, and inner quotes doubled, so x,y becomes "x,y".
  const TCase cases[] = {
      {{}, u"", u""},
      {{u"one"}, u"one\r\n", u"one"},
      {{u""}, u"\r\n", u"\"\""},
      {{u"a", u"b c", u""}, u"a\r\nb c\r\n\r\n", u"a,\"b c\",\"\""},
      {{u"say \"hi\"", u"x,y"}, u"say \"hi\"\r\nx,y\r\n", u"\"say \"\"hi\"\"\",\"x,y\""},
  };
  for (const TCase& c : cases) {
    TStringList list;
    for (const KString& item : c.items) list.Add(item);
    EXPECT_EQ(list.ReadText(), c.text) << ToUtf8(c.commaText);
    EXPECT_EQ(list.ReadCommaText(), c.commaText);
    TStringList back;
    back.WriteCommaText(c.commaText);
    // A fatal check, since the loop below indexes both lists by the count of the first.
    ASSERT_EQ(back.ReadCount(), list.ReadCount()) << ToUtf8(c.commaText);
    for (int32_t i = 0; i < list.ReadCount(); ++i) EXPECT_EQ(back[i], list[i]);
    // Every line ends with its break, so the text gives back the same lines, empty ones too.
    TStringList reread;
    reread.WriteText(list.ReadText());
    ASSERT_EQ(reread.ReadCount(), list.ReadCount()) << ToUtf8(c.commaText);
    for (int32_t i = 0; i < list.ReadCount(); ++i) EXPECT_EQ(reread[i], list[i]);
  }
  TStringList lines;
  // Both kinds of line break are accepted in one text, and the break at the end does not start a
  // fourth, empty line.
  lines.WriteText(u"first\r\nsecond\nthird\r\n");
  EXPECT_EQ(lines.ReadCount(), 3);
  EXPECT_EQ(lines[2], u"third");
  TStringList buffered;
  // Blanks around items are skipped, while a quoted empty item still counts. The result is *.kdb,
  // 4096, an empty string and last.
  buffered.WriteCommaText(u"  *.kdb , 4096,  \"\" ,last");
  EXPECT_EQ(buffered.ReadCount(), 4);
  EXPECT_EQ(buffered[0], u"*.kdb");
  EXPECT_EQ(buffered[2], u"");
}

TEST(StringList, UpdateBracketReportsOneChangeAndSortedListsKeepOrder) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&](TStringList*) { ++changes; };
  list.BeginUpdate();
  list.Add(u"Zulu");
  list.Add(u"alpha");
  // Brackets nest: closing this inner one reports nothing, and the outer one reports the three
  // additions as a single change.
  list.BeginUpdate();
  list.Add(u"Mike");
  list.EndUpdate();
  EXPECT_EQ(changes, 0);
  list.EndUpdate();
  EXPECT_EQ(changes, 1);
  list.BeginUpdate();
  list.EndUpdate();
  EXPECT_EQ(changes, 1);  // nothing changed, nothing told

  list.WriteSorted(true);
  // Sorting ignores case. By character code the capitals would come first, giving Mike, Zulu,
  // alpha.
  EXPECT_EQ(list.ReadCommaText(), u"alpha,Mike,Zulu");
  EXPECT_EQ(list.Add(u"MIKE"), 1);  // dupIgnore: the existing one
  EXPECT_EQ(list.ReadCount(), 3);
  EXPECT_EQ(list.IndexOf(u"zulu"), 2);
  // A sorted list chooses the place itself, so inserting at a given index is refused.
  EXPECT_THROW(list.Insert(0, u"x"), EStringListError);
  list.WriteDuplicates(dupError);
  EXPECT_THROW(list.Add(u"Alpha"), EStringListError);
  TStringList copy;
  copy.Assign(list);
  EXPECT_EQ(copy.ReadText(), u"alpha\r\nMike\r\nZulu\r\n");
  // Valid indexes run from 0 to 2 here; one past the end throws.
  EXPECT_THROW(copy.Get(3), EStringListError);
}

TEST(Params, FindByNameCopyByNameAndTakeTheFirstValuesType) {
  TParams params;
  int changes = 0;
  params.OnChange = [&](TParams*) { ++changes; };
  params.BeginUpdate();
  // The type is left open, to be settled by the first value written. The parameter stays in
  // params, so the pointer is good as long as the list keeps it.
  TParam* place = params.CreateParam(ftUnknown, u"Place", ptInput);
  params.CreateParam(ftWideString, u"Name", ptOutput);
  params.EndUpdate();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(params.ParamByName(u"PLACE"), place);
  try {
    params.ParamByName(u"Score");
    FAIL() << "no error for a missing parameter";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.Message(), u"Parameter 'Score' not found");
  }
  EXPECT_FALSE(place->ReadBound());
  place->WriteValue(Variant(int64_t{7}));
  // A 64-bit value turns the unknown type into ftLargeint, and writing it also marks the parameter
  // as bound.
  EXPECT_EQ(place->ReadDataType(), ftLargeint);
  EXPECT_TRUE(place->ReadBound());

  TParams other;
  other.CreateParam(ftInteger, u"place", ptInputOutput)->WriteAsInteger(3);
  other.CreateParam(ftInteger, u"Unknown", ptInput)->WriteAsInteger(4);
  // Matches by name without regard to case, so "place" gives Place its value 3 and its direction.
  // "Unknown" has no partner and is skipped, not added, which keeps the count at 2.
  params.AssignValues(other);
  EXPECT_EQ(place->ReadAsInteger(), 3);
  EXPECT_EQ(place->ReadParamType(), ptInputOutput);
  EXPECT_EQ(params.ReadCount(), 2);

  TMemoryDataSet data;
  auto* score = data.AddField<TFloatField>(u"Score");
  data.Open();
  // The inserted row stays current, so the field reads 9.5 when the parameter takes its name, type
  // and value.
  data.InsertRecord({Variant(9.5)});
  TParam fromField;
  fromField.AssignField(score);
  EXPECT_EQ(fromField.ReadName(), u"Score");
  EXPECT_EQ(fromField.ReadDataType(), ftFloat);
  EXPECT_EQ(fromField.ReadAsFloat(), 9.5);
}

TEST(Streams, MemoryStreamGrowsFillsGapsAndCopies) {
  TMemoryStream memory;
  memory.WriteBuffer("abc", 3);
  // Seeking past the end is allowed and the next write fills the gap: three bytes, two zeros and
  // the z make six.
  memory.Seek(5, soBeginning);
  memory.WriteBuffer("z", 1);
  EXPECT_EQ(memory.ReadSize(), 6);
  // The explicit lengths matter, since a plain C string would end at the first zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.Memory()), 6), std::string("abc\0\0z", 6));
  memory.WritePosition(4);
  char two[2];
  EXPECT_EQ(memory.Read(two, 2), 2);
  // At the end Read just returns 0, whereas ReadBuffer treats a short read as an error.
  EXPECT_EQ(memory.Read(two, 2), 0);
  EXPECT_THROW(memory.ReadBuffer(two, 1), EReadError);
  TMemoryStream copy;
  // A count of 0 means the whole source from its start: six bytes are copied although the source
  // stood at its end.
  EXPECT_EQ(copy.CopyFrom(memory, 0), 6);
  EXPECT_EQ(copy.ReadPosition(), 6);
  // Shrinking below the position pulls it back to the new end.
  memory.WriteSize(2);
  EXPECT_EQ(memory.ReadPosition(), 2);
}

TEST(Streams, FileStreamReadsBackAndReportsWhyItCannotOpen) {
  testing_support::TTempFolder folder;
  KString name = folder.Folder() + u"data.bin";
  {
    // The inner block closes the file before it is loaded by name below.
    TFileStream file(name, fmCreate);
    file.WriteBuffer("0123456789", 10);
    EXPECT_EQ(file.ReadSize(), 10);
  }
  TMemoryStream memory;
  memory.LoadFromFile(name);
  EXPECT_EQ(memory.ReadSize(), 10);
  {
    TFileStream exclusive(name, fmOpenReadWrite | fmShareExclusive);
    // The sharing mode holds as long as the first stream lives, so even a read-only open is
    // refused meanwhile.
    EXPECT_THROW(TFileStream(name, fmOpenRead), EFOpenError);
    // Three back from the end of ten bytes is offset 7, where "789" starts. Reading it leaves the
    // position at 10, so cutting the file to four bytes has to move it.
    exclusive.Seek(-3, soEnd);
    char tail[3];
    exclusive.ReadBuffer(tail, 3);
    EXPECT_EQ(std::string(tail, 3), "789");
    exclusive.WriteSize(4);
    EXPECT_EQ(exclusive.ReadPosition(), 4);
  }
  try {
    TFileStream missing(folder.Folder() + u"missing.bin", fmOpenRead);
    FAIL() << "a missing file opened";
  } catch (const EFOpenError& error) {
    // The message has to name the file, or a user could not tell which one failed.
    EXPECT_NE(ToUtf8(error.Message()).find("missing.bin"), std::string::npos) << error.what();
  }
}
