// The in-memory dataset and the field classes beyond the shared contract: persistent fields,
// definitions, display formats, ranges and validation.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "platform/dataset/dbcomponents.h"
#include "platform/dataset/memdataset.h"

using namespace kdb;

namespace {

// Runs the action and returns the text of the E it throws, so one comparison checks both that it
// fails and how. An exception of another type passes through and fails the test, and the marker
// text returned when nothing is thrown matches no expected message. E must be named by the caller;
// F is deduced.
template <class E, class F>
std::string MessageOf(F action) {
  try {
    action();
  } catch (const E& error) {
    return error.what();
  }
  return "<no exception>";
}

}  // namespace

TEST(MemoryDataSet, PersistentFieldsKeepTheirSettingsOverCloseAndOpen) {
  TMemoryDataSet ds;
  auto* place = ds.AddField<TIntegerField>(u"Place");
  auto* score = ds.AddField<TFloatField>(u"Score");
  auto* name = ds.AddField<TWideStringField>(u"Name", 50);
  score->WriteDisplayFormat(u"0.00");
  ds.Open();  // no definitions: the persistent fields define the columns
  EXPECT_FALSE(ds.ReadDefaultFields());
  EXPECT_EQ(ds.ReadFieldDefs().ReadCount(), 3);
  EXPECT_EQ(ds.ReadFields()[1], score);
  ds.InsertRecord({Variant(1), Variant(56.7), Variant(u"SMITH John")});
  // The display text goes through the format, giving 56.70, while ReadText ignores it and gives
  // the plain 56.7.
  EXPECT_EQ(score->ReadDisplayText(), u"56.70");
  EXPECT_EQ(score->ReadText(), u"56.7");
  ds.Close();
  EXPECT_EQ(score->ReadDisplayText(), u"");  // closed: no record
  ds.Open();
  // Reopening must reuse the same field object. The pointers taken before the first Open stay in
  // use here, and the display format and the row are both still there.
  EXPECT_EQ(ds.FieldByName(u"Score"), score);
  EXPECT_EQ(score->ReadDisplayText(), u"56.70");
  EXPECT_EQ(place->ReadAsInteger(), 1);
  EXPECT_EQ(name->ReadAsString(), u"SMITH John");
  EXPECT_THROW(ds.AddField<TIntegerField>(u"Late"), EDatabaseError);  // only while closed
}

// A name is found without regard to case, the first of two names equal so wins however the
// name is spelled, and a rename counts from the next lookup on.
TEST(MemoryDataSet, FieldsAreFoundByTheirNamesWithoutRegardToCase) {
  TMemoryDataSet ds;
  TField* score = ds.AddField<TFloatField>(u"Score");
  TField* place = ds.AddField<TIntegerField>(u"Place");
  // The dataset stays closed throughout, so lookup by name must work on fields that were added but
  // never opened.
  struct Case {
    const char16_t* name;
    TField* before;  // the field found before the rename
    TField* after;   // and after Place is renamed SCORE
  };
  const Case cases[] = {{u"Score", score, score},
                        {u"SCORE", score, score},
                        {u"place", place, nullptr},
                        {u"Place", place, nullptr},
                        {u"Rank", nullptr, nullptr}};
  // Looking up all names before the rename matters: if a lookup remembered its result, the second
  // loop would get an outdated answer.
  for (const Case& each : cases) EXPECT_EQ(ds.FindField(each.name), each.before) << ToUtf8(each.name);
  // Two fields now match "score". The one added first wins for both spellings, and "place" finds
  // nothing, since the old name must stop counting.
  place->WriteFieldName(u"SCORE");
  for (const Case& each : cases) EXPECT_EQ(ds.FindField(each.name), each.after) << ToUtf8(each.name);
}

TEST(MemoryDataSet, PersistentFieldsMustMatchTheDefinitions) {
  TMemoryDataSet ds;
  ds.ReadFieldDefs().Add(u"Id", ftInteger);
  ds.ReadFieldDefs().Add(u"Name", ftWideString, 10);
  // The field class carries its own data type, Float, against Integer in the definition. Adding it
  // succeeds; the comparison waits until Open.
  ds.AddField<TFloatField>(u"Id");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds.Open(); }),
            "Type mismatch for field 'Id', expecting: Float actual: Integer");
  // A failed Open leaves the dataset closed, which is what lets the fields be cleared and replaced
  // for the next case.
  EXPECT_FALSE(ds.ReadActive());
  ds.ReadFields().Clear();
  ds.AddField<TIntegerField>(u"Other");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds.Open(); }), "Field 'Other' not found");
  ds.ReadFields().Clear();
  // The definition allows 10 characters, so a field of 12 is wider than its column and is refused.
  // A narrower field would be accepted.
  ds.AddField<TWideStringField>(u"Name", 12);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds.Open(); }),
            "Size mismatch for field 'Name', expecting: 12 actual: 10");
  ds.ReadFields().Clear();
  ds.AddField<TWideStringField>(u"name");  // size taken from the definition, name without regard to case
  ds.Open();
  EXPECT_EQ(ds.FieldByName(u"Name")->ReadSize(), 10);
  // The field number is the one-based position in the definitions, not among the fields: Name is
  // the only field here but the second definition.
  EXPECT_EQ(ds.FieldByName(u"Name")->ReadFieldNo(), 2);
}

// Unicode text of a field's whole size reads back whole and alone, whatever the size, and a
// shorter text ends where it ends.
TEST(MemoryDataSet, UnicodeTextReadsBackWholeAtEverySize) {
  // 1 is the smallest size allowed, 254 to 256 surround the point where a length no longer fits in
  // one byte, and 1000 lies well beyond it.
  for (int32_t size : {1, 254, 255, 256, 1000}) {
    SCOPED_TRACE(size);
    TMemoryDataSet ds;
    TField* text = ds.AddField<TWideStringField>(u"Text", size);
    ds.Open();
    KString whole(static_cast<size_t>(size), u'x');
    // A different last character makes the loss of the final position show up as a wrong value. At
    // size 1 the text is just "z".
    whole.back() = u'z';
    ds.InsertRecord({Variant(whole)});
    ds.InsertRecord({Variant(KString(u"short"))});
    ds.First();
    EXPECT_EQ(text->ReadAsString(), whole);
    ds.Next();
    // Among these sizes only 1 is below five, so there "short" is cut to "s". In the larger ones
    // nothing of the longer first row may show behind the short text.
    EXPECT_EQ(text->ReadAsString(), size < 5 ? KString(u"s") : KString(u"short"));
  }
}

// A text field may be narrower than its column: it cuts what it writes to its size, and a
// longer value the column holds is cut when read into the field, never copied past its buffer.
// A column of the usual width and one wider than any usual text go through the field alike.
TEST(MemoryDataSet, NarrowTextFieldsCutWhatTheyReadAndWrite) {
  // Both text kinds go through the same steps; addName creates the field class that matches the
  // column type, at a size chosen by the step.
  struct Case {
    const char* kind;
    TFieldType type;
    std::function<TField*(TDataSet&, int32_t)> addName;
  } cases[] = {
      {"Unicode", ftWideString,
       [](TDataSet& ds, int32_t size) { return ds.AddField<TWideStringField>(u"Name", size); }},
      {"ANSI", ftString, [](TDataSet& ds, int32_t size) { return ds.AddField<TStringField>(u"Name", size); }},
  };
  for (const int32_t width : {12, 600})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.kind) + " in a column of " + std::to_string(width));
      // Twelve distinct letters padded with m to the column's width: none for 12, 588 for 600. A
      // width below 12 would wrap around in the unsigned subtraction.
      const KString longName =
          u"ABCDEFGHIJKL" + KString(static_cast<size_t>(width) - 12, u'm');  // the column's whole width
      TMemoryDataSet ds;
      ds.ReadFieldDefs().Add(u"Id", ftInteger);
      ds.ReadFieldDefs().Add(u"Name", c.type, width);
      // A row written through the column's own width.
      ds.Open();
      ds.InsertRecord({Variant(1), Variant(longName)});
      // The first opening uses no persistent fields, so the long value is stored in full. The
      // narrow field can be added only now, while the dataset is closed.
      ds.Close();

      // Name is added before Id, the reverse of the definitions. InsertRecord fills fields in
      // field order, so the later insert passes the text first and the number second.
      TField* name = c.addName(ds, 5);
      ds.AddField<TIntegerField>(u"Id");
      ds.Open();
      EXPECT_EQ(name->ReadSize(), 5);
      EXPECT_EQ(name->ReadAsString(), u"ABCDE");
      EXPECT_EQ(name->ReadAsVariant(), Variant(u"ABCDE"));
      ds.Edit();
      // Text that is too long is cut to the field's five characters on writing, without an error.
      name->WriteAsString(u"VWXYZ-too-long");
      EXPECT_EQ(name->ReadAsString(), u"VWXYZ");
      ds.Post();
      ds.InsertRecord({Variant(u"abc"), Variant(2)});
      ds.Close();

      // The column holds only what the field kept.
      ds.ReadFields().Clear();
      ds.Open();
      ds.First();
      EXPECT_EQ(ds.FieldByName(u"Name")->ReadAsString(), u"VWXYZ");
      ds.Next();
      EXPECT_EQ(ds.FieldByName(u"Name")->ReadAsString(), u"abc");
      ds.Close();

      // Wider than its column: refused.
      ds.ReadFields().Clear();
      // One character more than the column holds, 13 against 12 or 601 against 600, is enough to
      // be refused, and the refusal comes at Open.
      c.addName(ds, width + 1);
      EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds.Open(); }),
                "Size mismatch for field 'Name', expecting: " + std::to_string(width + 1) +
                    " actual: " + std::to_string(width));
    }
}

TEST(MemoryDataSet, BadDefinitionsAreRefusedAtOpen) {
  struct Case {
    std::vector<std::tuple<KString, TFieldType, int32_t>> defs;
    std::string message;
  } cases[] = {
      {{}, "No fields defined"},
      {{{u"A", ftInteger, 0}, {u"a", ftFloat, 0}}, "Duplicate field name 'a'"},
      {{{u"Pic", ftGraphic, 0}}, "Field 'Pic' is of an unsupported type"},
      {{{u"T", ftWideString, 0}}, "Invalid field size for field 'T'"},
      {{{u"T", ftWideString, -3}}, "Invalid field size for field 'T'"},
  };
  for (const Case& c : cases) {
    TMemoryDataSet ds;
    // Add accepts duplicates, unsupported types and bad sizes without complaint; the checks happen
    // at Open. Size 0 is fine for an integer but not for text.
    for (const auto& [name, type, size] : c.defs) ds.ReadFieldDefs().Add(name, type, size);
    EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds.Open(); }), c.message);
    EXPECT_FALSE(ds.ReadActive());
    // A refused Open must not leave behind fields it may already have created for the definitions
    // before the bad one.
    EXPECT_EQ(ds.ReadFields().ReadCount(), 0);
  }
}

TEST(MemoryDataSet, OtherDefinitionsDiscardTheRows) {
  TMemoryDataSet ds;
  ds.ReadFieldDefs().Add(u"Id", ftInteger);
  ds.Open();
  ds.InsertRecord({Variant(1)});
  // The definitions are locked while the dataset is open, since its rows are laid out after them.
  EXPECT_THROW(ds.ReadFieldDefs().Add(u"More", ftInteger), EDatabaseError);
  ds.Close();
  ds.Open();
  // Closing alone keeps the rows, as long as the definitions stay the same.
  EXPECT_EQ(ds.ReadRecordCount(), 1);
  ds.Close();
  // The stored row was laid out without this column, so the next Open starts with no rows.
  ds.ReadFieldDefs().Add(u"More", ftInteger);
  ds.Open();
  EXPECT_EQ(ds.ReadRecordCount(), 0);
  ds.InsertRecord({Variant(1), Variant(2)});
  ds.InsertRecord({Variant(3), Variant(4)});
  // This empties the open dataset without closing it, leaving it at the end with no current
  // record.
  ds.EmptyDataSet();
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_TRUE(ds.ReadEof());
}

TEST(MemoryDataSet, RecNoLookupAndReadOnly) {
  TMemoryDataSet ds;
  ds.ReadFieldDefs().Add(u"Id", ftInteger);
  ds.ReadFieldDefs().Add(u"Name", ftWideString, 10);
  ds.Open();
  // Records keep the order of insertion, so record number n holds Id n. The jump to 7 below relies
  // on that, and the cursor stays on the last one inserted.
  for (int32_t id = 1; id <= 30; ++id) ds.InsertRecord({Variant(id), Variant(u"n" + IntToStr(id))});
  EXPECT_EQ(ds.ReadRecNo(), 30);
  ds.WriteRecNo(7);
  EXPECT_EQ(ds.FieldByName(u"Id")->ReadAsInteger(), 7);
  ds.First();
  EXPECT_EQ(ds.ReadRecNo(), 1);
  EXPECT_EQ(ds.Lookup(u"Id", Variant(21), u"Name"), Variant(u"n21"));
  // A key that is not found gives a Null result, not an exception.
  EXPECT_TRUE(VarIsNull(ds.Lookup(u"Id", Variant(99), u"Name")));
  EXPECT_EQ(ds.ReadRecNo(), 1);  // Lookup does not move
  ds.Insert();
  // The record being inserted has no position until it is posted, hence -1.
  EXPECT_EQ(ds.ReadRecNo(), -1);
  ds.Cancel();

  ds.WriteReadOnly(true);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds.Edit(); }), "Cannot modify a read-only dataset");
  EXPECT_THROW(ds.InsertRecord({Variant(1)}), EDatabaseError);
  // The refused Edit and InsertRecord must leave no half-begun change: the state is still browsing
  // and the count still 30.
  EXPECT_EQ(ds.ReadState(), dsBrowse);
  EXPECT_EQ(ds.ReadRecordCount(), 30);
}

TEST(MemoryDataSet, ProviderHooksAnswerAsADatasetWithoutSQLBehindIt) {
  TMemoryDataSet ds;
  auto* place = ds.AddField<TIntegerField>(u"Place");
  auto* name = ds.AddField<TWideStringField>(u"Name", 20);
  ds.AddField<TFloatField>(u"Score");
  ds.Open();
  EXPECT_EQ(ds.PSGetKeyFields(), u"") << "no field is flagged as key";
  // Key fields are picked by pfInKey alone and joined with semicolons in field order; the other
  // flags play no part.
  place->WriteProviderFlags({pfInUpdate, pfInWhere, pfInKey});
  name->WriteProviderFlags({pfInKey});
  EXPECT_EQ(ds.PSGetKeyFields(), u"Place;Name");

  ds.ReadIndexDefs().Add(u"ByPlace", u"Place", {ixPrimary});
  ds.ReadIndexDefs().Add(u"ByName", u"Name", {ixUnique, ixCaseInsensitive})->WriteCaseInsFields(u"Name");
  ds.ReadIndexDefs().Add(u"ByScore", u"Score", {ixDescending});
  // An index qualifies when it has at least one of the options asked for: ByPlace is only primary
  // and ByName only unique, yet both are returned. ByScore has neither. The caller owns the
  // returned set.
  std::unique_ptr<TIndexDefs> keys = ds.PSGetIndexDefs({ixPrimary, ixUnique});
  ASSERT_EQ(keys->ReadCount(), 2);
  EXPECT_EQ((*keys)[1]->ReadName(), u"ByName");
  EXPECT_EQ((*keys)[1]->ReadCaseInsFields(), u"Name") << "copies carry every part of the definition";
  // No options means no restriction, so all three indexes come back.
  EXPECT_EQ(ds.PSGetIndexDefs({})->ReadCount(), 3);
  EXPECT_EQ(ds.PSGetDefaultOrder(), nullptr);

  EXPECT_FALSE(ds.PSIsSQLSupported());
  EXPECT_FALSE(ds.PSInTransaction());
  EXPECT_EQ(ds.PSGetParams(), nullptr);
  EXPECT_FALSE(ds.PSUpdateRecord(ukModify, &ds));
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds.PSExecuteStatement(u"DELETE FROM T", nullptr); }),
            "SQL not supported");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ds.PSExecute(); }), "Execute not supported");

  // A failure of ours becomes an update error with the previous one's code; others pass on.
  const EUpdateError previous(u"first", u"", 17, 0);
  std::unique_ptr<EUpdateError> update = ds.PSGetUpdateException(EDatabaseError(u"second"), &previous);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->Message(), u"second");
  // A plain database error carries no code, so its own is 0, while 17 is taken over from the
  // previous error.
  EXPECT_EQ(update->ReadErrorCode(), 0);
  EXPECT_EQ(update->ReadPreviousError(), 17);
  // An error that already is an update error keeps its own code.
  EXPECT_EQ(ds.PSGetUpdateException(previous, nullptr)->ReadErrorCode(), 17);
  // An exception that does not come from the database layer yields null, so the caller has to
  // check the result before using it.
  EXPECT_EQ(ds.PSGetUpdateException(std::logic_error("theirs"), nullptr), nullptr);
}

TEST(Fields, IntegerKindsCheckTheirRanges) {
  TMemoryDataSet ds;
  auto* small = ds.AddField<TSmallintField>(u"Small");
  auto* large = ds.AddField<TLargeintField>(u"Large");
  auto* bounded = ds.AddField<TIntegerField>(u"Bounded");
  bounded->WriteMinValue(1);
  bounded->WriteMaxValue(10);
  ds.Open();
  // Values can be written only while a record is being edited or inserted.
  ds.Insert();
  small->WriteAsString(u"-32768");
  EXPECT_EQ(small->ReadAsInteger(), -32768);
  // 40000 fits the int32 argument but not a 16-bit field. The range is checked before storing, so
  // the field still holds -32768 afterwards.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { small->WriteAsInteger(40000); }),
            "40000 is not a valid value for field 'Small'. The allowed range is -32768 to 32767");
  EXPECT_EQ(small->ReadAsInteger(), -32768);
  large->WriteAsString(u"9223372036854775807");
  EXPECT_EQ(large->ReadAsLargeInt(), INT64_MAX);
  EXPECT_EQ(large->ReadValue(), Variant(INT64_MAX));
  // A value too large for 32 bits throws on a narrower read instead of being cut off.
  EXPECT_THROW(large->ReadAsInteger(), EConvertError);
  // The range must be checked on the double itself, because converting an out-of-range double to
  // an integer is undefined in C++.
  EXPECT_THROW(large->WriteAsFloat(1e300), EDatabaseError);
  EXPECT_THROW(bounded->WriteAsInteger(11), EDatabaseError);
  bounded->WriteAsFloat(2.5);  // ties to even
  EXPECT_EQ(bounded->ReadAsInteger(), 2);
  // Three zeros ask for at least three digits, so 2 is shown as 002.
  bounded->WriteDisplayFormat(u"000");
  EXPECT_EQ(bounded->ReadDisplayText(), u"002");
  EXPECT_THROW(bounded->ReadAsBoolean(), EDatabaseError);  // no such access for integers
}

TEST(Fields, FloatAndBooleanDisplays) {
  TMemoryDataSet ds;
  auto* tariff = ds.AddField<TFloatField>(u"Tariff");
  auto* board = ds.AddField<TFloatField>(u"Board");
  auto* flag = ds.AddField<TBooleanField>(u"Flag");
  // A 0 after the point forces the digit and a # drops it when it is zero: 3 shows as 3.0 in
  // Tariff but as 3 in Board, while 2.8 looks the same in both.
  tariff->WriteDisplayFormat(u"0.0");
  board->WriteDisplayFormat(u"0.#");
  // The text for true comes first, the one for false after the semicolon.
  flag->WriteDisplayValues(u"Yes;No");
  ds.Open();
  ds.Insert();
  struct Case {
    double value;
    const char16_t* tariffText;
    const char16_t* boardText;
  } cases[] = {{3, u"3.0", u"3"}, {2.8, u"2.8", u"2.8"}, {7.5, u"7.5", u"7.5"}, {10, u"10.0", u"10"}};
  for (const Case& c : cases) {
    tariff->WriteAsFloat(c.value);
    board->WriteAsFloat(c.value);
    EXPECT_EQ(tariff->ReadDisplayText(), c.tariffText);
    EXPECT_EQ(board->ReadDisplayText(), c.boardText);
  }
  EXPECT_THROW(tariff->WriteAsFloat(std::numeric_limits<double>::infinity()), EConvertError);
  // The start of a display text is enough, in either case, so "y" means Yes; reading returns the
  // full text.
  flag->WriteAsString(u"y");
  EXPECT_EQ(flag->ReadAsString(), u"Yes");
  flag->WriteAsString(u"N");
  EXPECT_FALSE(flag->ReadAsBoolean());
  // Once display texts are set, they are the only words accepted, and "True" begins neither Yes
  // nor No.
  EXPECT_THROW(flag->WriteAsString(u"True"), EDatabaseError);
  flag->WriteValue(Variant(1));
  EXPECT_TRUE(flag->ReadAsBoolean());
}

TEST(Fields, ValidationRunsBeforeAValueIsStoredAndChangesAreAnnounced) {
  TMemoryDataSet ds;
  auto* name = ds.AddField<TWideStringField>(u"Name", 10);
  std::vector<KString> changes;
  name->OnValidate = [](TField* field) {
    (void)field;
    // DatabaseError throws, which is how a validation handler refuses a value.
    DatabaseError(u"refused");
  };
  name->OnChange = [&](TField* field) { changes.push_back(field->ReadAsString()); };
  ds.Open();
  ds.Insert();
  EXPECT_THROW(name->WriteAsString(u"a"), EDatabaseError);
  // The refused text reached neither the field nor the modified flag, so validation has to come
  // before both.
  EXPECT_TRUE(name->ReadIsNull());
  EXPECT_FALSE(ds.ReadModified());
  name->OnValidate = nullptr;
  name->WriteAsString(u"b");
  EXPECT_TRUE(ds.ReadModified());
  // The refused "a" was not announced. The handler reads the field itself and sees "b", so it must
  // run after the value is stored.
  EXPECT_EQ(changes, std::vector<KString>{u"b"});
}

TEST(Fields, FieldDefsCreateTheMatchingFieldClasses) {
  struct Case {
    TFieldType type;
    bool supported;
  } cases[] = {{ftBoolean, true},  {ftSmallint, true},  {ftInteger, true},    {ftAutoInc, true},
               {ftLargeint, true}, {ftFloat, true},     {ftWideString, true}, {ftFixedWideChar, true},
               {ftString, true},   {ftFixedChar, true}, {ftGuid, true},       {ftBCD, true},
               {ftCurrency, true}, {ftDate, true},      {ftTime, true},       {ftDateTime, true},
               {ftBytes, true},    {ftVarBytes, true},  {ftBlob, true},       {ftMemo, true},
               {ftWideMemo, true}, {ftADT, false},      {ftVariant, false},   {ftCursor, false}};
  for (const Case& c : cases) {
    // A null result marks a type without a field class. Size 5 is passed for all types, including
    // those that have no use for one.
    std::unique_ptr<TField> field = CreateFieldOfType(c.type, 5);
    EXPECT_EQ(field != nullptr, c.supported) << ToUtf8(FieldTypeName(c.type));
    if (field) {
      EXPECT_EQ(field->ReadDataType(), c.type);
    }
  }
  // The ordinals other components store.
  EXPECT_EQ(ftBoolean, 5);
  EXPECT_EQ(ftFloat, 6);
  EXPECT_EQ(ftVarBytes, 13);
  EXPECT_EQ(ftBlob, 15);
  EXPECT_EQ(ftWideString, 24);
  EXPECT_EQ(ftLargeint, 25);
}

TEST(Fields, GuidTextMustHaveTheBracedForm) {
  TMemoryDataSet ds;
  // 38 characters are the 36 of the GUID text plus its two braces.
  ds.ReadFieldDefs().Add(u"Id", ftGuid, 38);
  ds.Open();
  ds.Insert();
  TField* id = ds.FieldByName(u"Id");
  // The cases break the form in different ways: wrong content between braces, no braces, a G that
  // is no hex digit, and a plus where a hyphen belongs.
  for (const char16_t* bad :
       {u"{not-a-guid}", u"6F9619FF-8B86-D011-B42D-00C04FC964FF", u"{6F9619FF-8B86-D011-B42D-00C04FC964FG}",
        u"{6F9619FF+8B86-D011-B42D-00C04FC964FF}"}) {
    EXPECT_THROW(id->WriteAsString(bad), EConvertError) << ToUtf8(bad);
    EXPECT_TRUE(id->ReadIsNull());
  }
  id->WriteAsString(u"{6f9619ff-8b86-d011-b42d-00c04fc964ff}");
  ds.Post();
  // Lower-case digits are accepted and come back as written, not converted to upper case.
  EXPECT_EQ(id->ReadAsString(), u"{6f9619ff-8b86-d011-b42d-00c04fc964ff}");
}

TEST(DataLinks, SourcesAndLinksMayGoFirst) {
  auto ds = std::make_unique<TMemoryDataSet>();
  ds->ReadFieldDefs().Add(u"Id", ftInteger);
  ds->Open();
  // The source and dataset live on the heap so the test can destroy them before the link, against
  // the usual order of going out of scope.
  auto source = std::make_unique<TDataSource>();
  TDataLink link;
  link.WriteDataSource(source.get());
  // The link was attached while the source had no dataset; it must become active through this
  // later assignment.
  source->WriteDataSet(ds.get());
  EXPECT_TRUE(link.ReadActive());
  ds.reset();  // the source forgets the dataset
  EXPECT_EQ(source->ReadDataSet(), nullptr);
  EXPECT_FALSE(link.ReadActive());
  source.reset();  // the link forgets the source
  EXPECT_EQ(link.ReadDataSource(), nullptr);
}

TEST(DataLinks, TheWindowFollowsTheLargestLink) {
  TMemoryDataSet ds;
  ds.ReadFieldDefs().Add(u"Id", ftInteger);
  ds.Open();
  for (int32_t id = 1; id <= 40; ++id) ds.InsertRecord({Variant(id)});
  // Record 20 has neighbours on both sides, so resizing the window has to keep the current record
  // in place among them.
  ASSERT_TRUE(ds.Locate(u"Id", Variant(20)));
  TDataSource source;
  source.WriteDataSet(&ds);
  {
    // The inner scope ends the link's life while the dataset is still open, so its destructor has
    // to give the larger window back.
    TDataLink grid;
    grid.WriteBufferCount(30);
    grid.WriteDataSource(&source);
    EXPECT_EQ(ds.ReadBufferCount(), 30);
    EXPECT_EQ(ds.ReadBufferedRecordCount(), 30);
    EXPECT_EQ(ds.FieldByName(u"Id")->ReadAsInteger(), 20);
    ds.Edit();  // a shrink waits while a record is being edited
    // The request for 12 is not applied yet: the count stays at 30 because the record edited since
    // the line above must keep its buffer.
    grid.WriteBufferCount(12);
    EXPECT_EQ(ds.ReadBufferCount(), 30);
    ds.Cancel();
  }
  EXPECT_EQ(ds.ReadBufferCount(), TDataSet::DefaultBufferCount);
  EXPECT_LE(ds.ReadBufferedRecordCount(), TDataSet::DefaultBufferCount);
  EXPECT_EQ(ds.FieldByName(u"Id")->ReadAsInteger(), 20);
  // Moving after the shrink shows that the window and cursor still agree: 20 steps to 21, and 15
  // back from there is 6.
  ds.Next();
  EXPECT_EQ(ds.FieldByName(u"Id")->ReadAsInteger(), 21);
  ds.MoveBy(-15);
  EXPECT_EQ(ds.FieldByName(u"Id")->ReadAsInteger(), 6);
}

// A dataset whose reads fail (an engine table after a failed write) while a grid leaves it: the
// grid's destructor shrinks the window, whose refetch fails; the failure must not escape it.
TEST(DataLinks, ALinkLeavingADatasetWhoseReadsFailEndsQuietly) {
  TMemoryDataSet ds;
  ds.ReadFieldDefs().Add(u"Id", ftInteger);
  // Id is needed as a persistent field next to the calculated one, because the handler looks it up
  // by name.
  ds.AddField<TIntegerField>(u"Id");
  ds.AddField<TIntegerField>(u"Twice")->WriteFieldKind(fkCalculated);
  bool fail = false;
  // Calculation runs as records are read, so throwing from this handler makes the reads themselves
  // fail on demand.
  ds.OnCalcFields = [&](TDataSet* dataSet) {
    if (fail) throw EDatabaseError(u"reads refused");
    dataSet->FieldByName(u"Twice")->WriteAsInteger(dataSet->FieldByName(u"Id")->ReadAsInteger() * 2);
  };
  ds.Open();
  for (int32_t id = 1; id <= 40; ++id) ds.InsertRecord({Variant(id)});
  TDataSource source;
  source.WriteDataSet(&ds);
  {
    TDataLink grid;
    grid.WriteBufferCount(30);
    grid.WriteDataSource(&source);
    // Set only after the link has connected, so that enlarging the window succeeds and the failure
    // hits the shrink in the destructor. Destructors are noexcept by default, so an exception
    // leaving it would end the whole test program.
    fail = true;
  }
  fail = false;
  // The dataset must recover once reads work again: the first two records calculate 1 * 2 and 2 *
  // 2 as if nothing had happened.
  ds.First();
  EXPECT_EQ(ds.FieldByName(u"Twice")->ReadAsInteger(), 2);
  ds.Next();
  EXPECT_EQ(ds.FieldByName(u"Twice")->ReadAsInteger(), 4);
}
