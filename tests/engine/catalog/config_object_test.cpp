// Configuration objects: the stored and CRC forms byte by byte, refusal of newer versions and
// of damaged records, name rules, the modified mark on the root, error texts, id renumbering
// and copying.
#include <gtest/gtest.h>

#include "catalog_helpers.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// An object in a list of the configuration, as every stored object is.
class ObjectFixture : public ::testing::Test {
 protected:
  // Makes FConfig the root above the list. Error texts take the configuration's name from it, and
  // changes to stored objects set its modified mark.
  ObjectFixture() {
    FConfig.WriteName(u"KDBConfig");
    FTables.WriteParent(&FConfig);
  }
  // The list owns the table after Add. The returned pointer is only for use while FTables still
  // holds it.
  TestTable* NewTable(KStringView Name) {
    std::unique_ptr<TKDBConfigObject> table = FTables.GetNewObject();
    table->WriteName(Name);
    return static_cast<TestTable*>(FTables.Add(std::move(table)));
  }

  // Comes before FTables, which keeps a pointer to it and so must be destroyed first.
  TKDBConfig FConfig;
  TestTables FTables{&FConfig};
};

// Answers no name of its own, like privileges and key columns.
class UnnamedObject : public TKDBConfigObject {
 public:
  using TKDBConfigObject::TKDBConfigObject;
  // With false here, Save and Load skip both the name and the description and go straight from the
  // id to the flags.
  bool ReadNameRequired() const override { return false; }
};

// Hidden and read-only get opposite values, so that flags stored or read in the wrong order show
// up.
void Fill(TKDBConfigObject& Object) {
  Object.WriteID(7);
  Object.WriteName(u"Ab");
  Object.WriteDescription(u"Note");
  Object.WriteHidden(true);
  Object.WriteReadOnly(false);
}

}  // namespace

TEST(ConfigObjectStream, FullFormInBothCharacterSetsAndBack) {
  for (int32_t characterSet : {CharacterSetAnsi, CharacterSetUnicode}) {
    SCOPED_TRACE(characterSet);
    TKDBConfigObject object(nullptr);
    Fill(object);
    TKDBMemoryStream stream(characterSet);
    object.Save(stream, false);
    // The expected bytes need the stream's own character set. "Ab" and "Note" after 4-byte counts
    // make the record 16 bytes long in ANSI and 22 in Unicode.
    Bytes expected(characterSet);
    expected.Int(7).Str("Ab").Str("Note").Bool(true).Bool(false);
    EXPECT_EQ(StreamBytes(stream), expected.Get());

    TKDBConfigObject loaded(nullptr);
    // Save leaves the position at the end, and Load reads from wherever the stream stands.
    stream.WritePosition(0);
    loaded.Load(stream);
    EXPECT_EQ(stream.ReadPosition(), stream.ReadSize()) << "every stored byte is read, no more";
    EXPECT_EQ(loaded.ReadID(), 7);
    EXPECT_EQ(loaded.ReadName(), u"Ab");
    EXPECT_EQ(loaded.ReadInternalName(), u"Ab") << "files are found under the loaded name";
    EXPECT_EQ(loaded.ReadDescription(), u"Note");
    EXPECT_TRUE(loaded.ReadHidden());
    EXPECT_FALSE(loaded.ReadReadOnly());
    EXPECT_TRUE(loaded.ReadLoaded());
    EXPECT_TRUE(loaded.Compare(&object, true));
  }
}

TEST(ConfigObjectStream, AnObjectWithoutANameStoresOnlyIdAndFlags) {
  UnnamedObject object(nullptr);
  object.WriteID(300);
  // Set on purpose: a name on an object that needs none must not reach the stream.
  object.WriteName(u"Ignored");
  object.WriteReadOnly(true);
  TKDBMemoryStream stream(CharacterSetUnicode);
  object.Save(stream, false);
  EXPECT_EQ(StreamBytes(stream), Bytes().Int(300).Bool(false).Bool(true).Get());

  // The byte 0xEE belongs to whatever follows the record. Reading has to stop before it, at 4
  // bytes of id plus 2 flags, which is position 6.
  auto stored = Bytes().Int(301).Bool(true).Bool(false).Raw({0xEE}).Stream();
  UnnamedObject loaded(nullptr);
  loaded.Load(*stored);
  EXPECT_EQ(stored->ReadPosition(), 6);
  EXPECT_EQ(loaded.ReadID(), 301);
  EXPECT_TRUE(loaded.ReadHidden());
}

TEST(ConfigObjectStream, CRCFormHoldsOnlyWhatChangesTheStructure) {
  TKDBConfig config;
  // ReadCRC32 is given no stream, so the configuration is set to the same character set as the
  // bytes it is compared with.
  config.WriteCharacterSet(CharacterSetUnicode);
  TKDBConfigObject object(&config);
  Fill(object);
  TKDBMemoryStream stream(CharacterSetUnicode);
  object.Save(stream, true);
  // Only the name and the hidden flag remain. The true here is Hidden, as Fill sets read-only to
  // false.
  std::vector<uint8_t> expected = Bytes().Str("Ab").Bool(true).Get();
  EXPECT_EQ(StreamBytes(stream), expected);
  EXPECT_EQ(object.ReadCRC32(), UpdateCRC32(0xFFFFFFFF, expected.data(), expected.size()))
      << "reflected table, all-ones start, no final inversion";

  // Description, read-only flag and id are all changed at once, and the checksum must survive the
  // three together.
  uint32_t crc = object.ReadCRC32();
  object.WriteDescription(u"Other");
  object.WriteReadOnly(true);
  object.WriteID(99);
  EXPECT_EQ(object.ReadCRC32(), crc);
  object.WriteName(u"AB");
  EXPECT_NE(object.ReadCRC32(), crc) << "the name is part of the structure, case included";
}

TEST_F(ObjectFixture, TruncatedOrCorruptRecordsAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each record breaks off or lies at a different field. A count is checked against what is left
  // in the stream: 100 characters are announced where only one follows.
  const Case cases[] = {
      {"empty", Bytes()},
      {"id cut short", Bytes().Raw({7, 0})},
      {"name count beyond the data", Bytes().Int(7).Int(100).Raw({'A', 0})},
      {"negative name count", Bytes().Int(7).Int(-2)},
      {"name count cut short", Bytes().Int(7).Raw({2, 0})},
      {"last flag missing", Bytes().Int(7).Str("Ab").Str("").Bool(false)},
  };
  TestTable* table = NewTable(u"Scores");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed Load may already have replaced the name: the last record holds a readable "Ab"
    // before the missing flag. Each case therefore starts from the same name, and the checks below
    // leave out the middle of the message, where the name stands.
    table->WriteName(u"Scores");
    auto stream = c.bytes.Stream();
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { table->Load(*stream); }, &message), 100);
    EXPECT_TRUE(message.starts_with(u"There is an error in the metadata for the table "));
    EXPECT_TRUE(
        message.ends_with(u" in the configuration KDBConfig (The stored data is truncated or corrupt)"));
  }
}

TEST(ConfigObjectVersions, AVersionNewerThanTheEngineIsRefused) {
  TKDBConfig config;
  config.WriteName(u"KDBConfig");
  // 20500 is version 2.05 and still accepted, while 20501, the smallest possible step above it, is
  // refused. Older versions such as 1.00 pass.
  EXPECT_NO_THROW(config.CheckVersion(Currency::FromRaw(20500)));
  EXPECT_NO_THROW(config.CheckVersion(Currency::FromRaw(10000)));
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { config.CheckVersion(Currency::FromRaw(20501)); }, &message), 100);
  EXPECT_EQ(
      message,
      u"There is an error in the metadata for the configuration KDBConfig (The object has been updated by a "
      u"newer version of the engine)");
}

// Validate is the judge of names, not the setter: WriteName accepts even the bad ones here without
// an error. A temporary object is let off the limit of 80 characters.
TEST_F(ObjectFixture, NameRules) {
  struct Case {
    const char* what;
    KString name;
    bool temporary;
    bool valid;
  };
  const Case cases[] = {
      {"80 characters", KString(80, u'a'), false, true},
      {"81 characters", KString(81, u'a'), false, false},
      {"81 characters, temporary", KString(81, u'a'), true, true},
      {"empty", u"", false, false},
      {"digit first", u"1st", false, false},
      {"blank inside", u"Dive Scores", false, true},
      {"full stop inside", u"Dive.Scores", false, false},
      {"underscore and digits", u"_Scores2", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestTable table(&FConfig);
    // The parent is needed for the end of the message; without it the text would not name the
    // configuration.
    table.WriteParent(&FTables);
    table.WriteTemporary(c.temporary);
    table.WriteName(c.name);
    KString message;
    // ErrorCodeOf gives 0 when nothing is thrown.
    EXPECT_EQ(ErrorCodeOf([&] { table.Validate(); }, &message), c.valid ? 0 : 406);
    if (!c.valid) {
      EXPECT_EQ(message, u"Invalid table identifier '" + c.name + u"' in the configuration KDBConfig");
    }
  }
  EXPECT_NO_THROW(FTables.Validate()) << "a list needs no name";
}

TEST_F(ObjectFixture, NameSetterTrimsAndKeepsCase) {
  TestTable* table = NewTable(u"Scores");
  table->WriteName(u"Results  ");
  EXPECT_EQ(table->ReadName(), u"Results");
  // Differs from the current name in case only. A comparison without case would take it for
  // unchanged and keep "Results".
  table->WriteName(u"RESULTS");
  EXPECT_EQ(table->ReadName(), u"RESULTS") << "the setter compares with case";
}

TEST_F(ObjectFixture, OnlyStoredObjectsMarkTheRootModified) {
  struct Case {
    const char* what;
    // Puts the object into the state under test before the mark is cleared and the setters run.
    std::function<void(TKDBConfigObject&)> prepare;
    bool marks;
  };
  const Case cases[] = {
      {"in a list", [](TKDBConfigObject&) {}, true},
      {"system object", [](TKDBConfigObject& o) { o.WriteSystemObject(true); }, false},
      {"temporary", [](TKDBConfigObject& o) { o.WriteTemporary(true); }, false},
      {"temporary for the session", [](TKDBConfigObject& o) { o.WriteTemporaryForSession(true); }, false},
      {"without a parent", [](TKDBConfigObject& o) { o.WriteParent(nullptr); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has the list as its parent but is not added to it, since the parent chain is what leads a
    // change to the root.
    TestTable table(&FConfig);
    table.WriteParent(&FTables);
    c.prepare(table);
    // Cleared after prepare, whose own setters may have marked the root already.
    FConfig.WriteModified(false);
    table.WriteName(u"Scores");
    table.WriteDescription(u"All dives");
    table.WriteAttributes(u"Kind=Results");
    table.WriteID(42);
    // For the cases that must not mark, this proves that none of the four setters does; a single
    // one would set the flag.
    EXPECT_EQ(FConfig.ReadModified(), c.marks);
    EXPECT_EQ(table.ReadModified(), c.marks) << "Modified is the root's flag";
  }
  TestTable* stored = NewTable(u"Results");
  // Creating and adding the table counts as a change, so the mark is cleared before the unchanged
  // values are written.
  FConfig.WriteModified(false);
  stored->WriteName(u"Results");
  stored->WriteDescription(u"");
  EXPECT_FALSE(FConfig.ReadModified()) << "an unchanged value marks nothing";
}

// The words "in the configuration KDBConfig" depend on each object's own parent. The four
// reference cases go through the combinations, since the object and its referrer can have a parent
// or not independently. The class supplies the noun: "object" for the base class, "table" for
// TestTable.
TEST_F(ObjectFixture, ErrorTexts) {
  TestTable* table = NewTable(u"Scores");
  TKDBConfigObject loose(&FConfig);
  loose.WriteName(u"Loose");
  TestTable other(&FConfig);
  other.WriteName(u"Ranking");
  struct Case {
    const char* what;
    std::function<void()> raise;
    int32_t code;
    const char16_t* text;
  };
  const Case cases[] = {
      {"metadata, with parent", [&] { table->RaiseMetadataError(u"bad", 3, 4); }, 100,
       u"There is an error in the metadata for the table Scores in the configuration KDBConfig (bad)"},
      {"system object, with parent", [&] { table->RaiseSystemObjectError(); }, 200,
       u"This operation cannot be performed on the system table Scores in the configuration KDBConfig or any "
       u"privileges granted to it"},
      {"system object, alone", [&] { loose.RaiseSystemObjectError(); }, 200,
       u"This operation cannot be performed on the system object Loose or any privileges granted to it"},
      {"referenced, both with parents", [&] { table->RaiseStillReferencedError(table, u"dropped"); }, 201,
       u"The table Scores in the configuration KDBConfig cannot be dropped because it is still referenced by "
       u"the "
       u"table Scores in the configuration KDBConfig"},
      {"referenced, referrer with parent", [&] { loose.RaiseStillReferencedError(table, u"dropped"); }, 201,
       u"The object Loose cannot be dropped because it is still referenced by the table Scores in the "
       u"configuration KDBConfig"},
      {"referenced, object with parent", [&] { table->RaiseStillReferencedError(&other, u"renamed"); }, 201,
       u"The table Scores in the configuration KDBConfig cannot be renamed because it is still referenced by "
       u"the "
       u"table Ranking"},
      {"referenced, neither", [&] { loose.RaiseStillReferencedError(&other, u"dropped"); }, 201,
       u"The object Loose cannot be dropped because it is still referenced by the table Ranking"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KString message;
    EXPECT_EQ(ErrorCodeOf(c.raise, &message), c.code);
    EXPECT_EQ(message, c.text);
  }
  // ErrorCodeOf passes on only code and message, so the error is raised again to see its line and
  // column. The first case has already shown that the call throws.
  try {
    table->RaiseMetadataError(u"bad", 3, 4);
  } catch (const EKDBException& e) {
    EXPECT_EQ(e.ErrorLine(), 3);
    EXPECT_EQ(e.ErrorColumn(), 4);
  }
  // The Raise calls above fail whatever the object is; CheckSystemObject goes by this flag.
  table->WriteSystemObject(true);
  EXPECT_EQ(ErrorCodeOf([&] { table->CheckSystemObject(); }), 200);
}

TEST(ConfigObjectIdentity, ResetIdTellsDependentsWhileTheOldIdStands) {
  TKDBConfig config;
  // The counter's start is read rather than assumed, and every id below is counted from it.
  int32_t lastID = config.ReadLastID();
  TestViews views(&config);
  views.WriteParent(&config);
  TestView* first = views.AddView(u"Dives");
  TestView* second = views.AddView(u"Ranking");
  // Makes the second view a dependent of the first, so that renumbering the first has someone to
  // tell.
  second->SelectFrom(first);
  EXPECT_EQ(first->ReadID(), lastID + 1);
  EXPECT_EQ(second->ReadID(), lastID + 2);

  first->ResetID();
  EXPECT_EQ(first->SeenID, lastID + 1) << "dependents are told while the old id still stands";
  // The second view already took lastID + 2, so the reset draws lastID + 3. The old number is not
  // used again.
  EXPECT_EQ(first->ReadID(), lastID + 3);
  EXPECT_EQ(config.ReadLastID(), lastID + 3);

  // A dependent that refuses: the new id stays all the same.
  first->FailRenumbering = true;
  // The dependent's error 999 reaches the caller, yet the id has moved on from lastID + 3 to
  // lastID + 4. A caller that catches the error must not count on the old id.
  EXPECT_EQ(ErrorCodeOf([&] { first->ResetID(); }), 999);
  EXPECT_EQ(first->ReadID(), lastID + 4);
}

TEST(ConfigObjectIdentity, RootCounterWrapsAndMarksModified) {
  TKDBConfig config;
  EXPECT_EQ(config.ReadID(), 1);
  int32_t lastID = config.ReadLastID();
  EXPECT_FALSE(config.ReadModified());
  // Drawing an id changes the root's stored counter, which is why this alone marks an untouched
  // configuration as modified.
  EXPECT_EQ(config.GetNextID(), lastID + 1);
  EXPECT_TRUE(config.ReadModified());
  TKDBConfigObject object(&config);
  object.WriteID(12);
  // Fills in an id only where there is none, unlike ResetID, which replaces the one that stands.
  object.AssignNewID();
  EXPECT_EQ(object.ReadID(), 12) << "an object that has an id keeps it";
}

TEST_F(ObjectFixture, AssignCopiesStoredFieldsButNotIdentityFlags) {
  TestTable* source = NewTable(u"Scores");
  source->WriteDescription(u"All dives");
  source->WriteHidden(true);
  source->WriteReadOnly(true);
  source->WriteAttributes(u"Kind=Results");
  source->WriteInternalName(u"Scores_File");
  source->WriteSystemObject(true);

  // Shares the parent of the source, so that the copy's changes reach the root and set the
  // modified mark.
  TestTable copy(&FConfig);
  copy.WriteParent(&FTables);
  FConfig.WriteModified(false);
  copy.Assign(source, false);
  EXPECT_TRUE(FConfig.ReadModified());
  // The id is copied too, so the copy stands for the same object and not for a new one.
  EXPECT_EQ(copy.ReadID(), source->ReadID());
  EXPECT_EQ(copy.ReadPosition(), source->ReadPosition());
  EXPECT_EQ(copy.ReadName(), u"Scores");
  EXPECT_EQ(copy.ReadAttributes(), u"Kind=Results");
  EXPECT_TRUE(copy.ReadHidden());
  EXPECT_TRUE(copy.ReadReadOnly());
  // The internal name, under which files are found, and the system mark stay behind, although the
  // source has both set.
  EXPECT_EQ(copy.ReadInternalName(), u"");
  EXPECT_FALSE(copy.ReadSystemObject());
  EXPECT_TRUE(copy.Compare(source, true));
  EXPECT_TRUE(copy.Same(source));

  copy.WriteName(u"SCORES");
  copy.WriteAttributes(u"KIND=RESULTS");
  EXPECT_TRUE(copy.Compare(source, true)) << "names and attributes compare without case";
  // Differs from "All dives" in the case of one letter, which is enough here though it was not for
  // name and attributes.
  copy.WriteDescription(u"all dives");
  EXPECT_FALSE(copy.Compare(source, false)) << "descriptions compare exactly";
  copy.WriteID(1000);
  EXPECT_FALSE(copy.Compare(source, true));
  // Has the name of the source but is of the base class, not a TestTable.
  TKDBConfigObject plain(&FConfig);
  plain.WriteName(u"Scores");
  EXPECT_FALSE(plain.Same(source)) << "Same needs the same class";
}

// Blanks are cut first and then CR LF pairs, once each. "SELECT 1 \r\n  " loses its last two
// blanks and the line end but keeps the blank before it. A lone LF is no pair and stays.
TEST(ConfigObjectSQL, TrimSQLText) {
  struct Case {
    const char16_t* text;
    const char16_t* trimmed;
  };
  const Case cases[] = {
      {u"SELECT 1  ", u"SELECT 1"},
      {u"SELECT 1\r\n\r\n", u"SELECT 1"},
      {u"SELECT 1 \r\n  ", u"SELECT 1 "},
      {u"SELECT 1\n", u"SELECT 1\n"},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(TKDBConfigObject::TrimSQLText(c.text), c.trimmed);
}
