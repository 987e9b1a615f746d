// Stored form of routines: every field comes back, older catalogs load without the fields a
// later version added, and a record cut short is refused.
#include "tests/engine/catalog/routine_fixture.h"

namespace kdb::testing {
namespace {

class RoutineStream : public RoutineFixture {
 protected:
  // Returns the complete record as bytes, so that tests can cut it, splice it or compare single
  // fields. With CRCOnly set it gives the form used for checksums instead.
  std::vector<uint8_t> Saved(TKDBRoutine& Routine, bool CRCOnly = false) {
    TKDBMemoryStream stream(CharacterSetUnicode);
    Routine.Save(stream, CRCOnly);
    return StreamBytes(stream);
  }
  std::unique_ptr<TKDBMemoryStream> StreamOf(const std::vector<uint8_t>& Bytes) {
    auto stream = std::make_unique<TKDBMemoryStream>(CharacterSetUnicode);
    stream->Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    // Writing leaves the position at the end; without going back to 0 a load would find nothing to
    // read.
    stream->WritePosition(0);
    return stream;
  }
  // The object comes from the list of functions but is not added to it, so the caller owns it.
  std::unique_ptr<TKDBRoutine> NewFunction() {
    return Schema()->ReadFunctions()->GetNewObjectAs<TKDBRoutine>();
  }
};

TEST_F(RoutineStream, EveryFieldComesBackAndTheTailIsLaidOutInOrder) {
  std::unique_ptr<TKDBRoutine> routine =
      FromStatement(u"CREATE FUNCTION F (A INTEGER, OUT B VARCHAR(5)) RETURNS INTEGER BEGIN RETURN A; END");
  // The version 2.34, the lock slot, the security type and the attributes are all given explicit
  // values, so that a field skipped on saving or loading shows up as a difference.
  routine->WriteUserVersion(Currency::FromRaw(23400));
  routine->WriteLockSlot(7);
  routine->WriteSecurityType(3);
  routine->WriteAttributes(u"x");
  const std::vector<uint8_t> bytes = Saved(*routine);

  // The last fields: RoutineVersion (2.05) and LockSlot.
  ASSERT_GT(bytes.size(), 12u);
  // Twelve bytes are an 8-byte Currency followed by a 4-byte integer. The size is asserted first,
  // since stepping back twelve from the end of a shorter vector would be undefined.
  const std::vector<uint8_t> tail(bytes.end() - 12, bytes.end());
  // The low byte comes first: 0x14, 0x50 is 0x5014, or 20500, which with four decimals is 2.05.
  EXPECT_EQ(tail, Bytes().Raw({0x14, 0x50, 0, 0, 0, 0, 0, 0}).Int(7).Get());

  std::unique_ptr<TKDBRoutine> loaded = NewFunction();
  Bind(*loaded->ReadDefinition());
  // The temporary stream lives until the end of this full expression, which is long enough for the
  // load.
  loaded->Load(*StreamOf(bytes));
  EXPECT_TRUE(loaded->Compare(routine.get(), true));
  EXPECT_EQ(loaded->ReadUserVersion(), Currency::FromRaw(23400));
  EXPECT_EQ(loaded->ReadLockSlot(), 7);
  EXPECT_EQ(loaded->ReadSecurityType(), 3);
  EXPECT_EQ(loaded->ReadRoutineVersion(), KDBCatalogVersion);
  ASSERT_EQ(loaded->ReadParams()->ReadCount(), 2);
  EXPECT_EQ(loaded->ReadParams()->GetParam(1)->ReadParamType(), rpOutput);
  EXPECT_EQ(loaded->ReadParams()->GetParam(1)->ReadSize(), routine->ReadParams()->GetParam(1)->ReadSize());
  EXPECT_EQ(loaded->ReadResultParam()->ReadParamType(), rpResult);
  EXPECT_EQ(loaded->GetCreateSQL(false, false, false), routine->GetCreateSQL(false, false, false));

  // The CRC form carries the definition too: a changed body changes the checksum.
  const uint32_t crc = routine->ReadCRC32();
  // Only the definition is rewritten, so a checksum that left it out would not change.
  routine->ReadDefinition()->WriteExpression(u"FUNCTION \"F\" () RETURNS INTEGER BEGIN RETURN 2; END");
  EXPECT_NE(routine->ReadCRC32(), crc);
}

TEST_F(RoutineStream, CatalogOlderThan204LoadsWithoutTheVersionsButWithTheLockSlot) {
  std::unique_ptr<TKDBRoutine> routine = FromStatement(u"CREATE PROCEDURE P (A INTEGER) BEGIN END");
  routine->WriteLockSlot(9);
  const std::vector<uint8_t> bytes = Saved(*routine);
  // Offsets of the fields 2.03 did not store: the attributes text after the base fields, the
  // user version after the privileged part, and the routine version before the lock slot.
  TKDBMemoryStream base(CharacterSetUnicode);
  // The qualified calls run the base classes' own save instead of the routine's override. The size
  // of each result is therefore the offset at which the next part begins in the full record.
  routine->TKDBConfigObject::Save(base, false);
  TKDBMemoryStream privileged(CharacterSetUnicode);
  routine->TKDBPrivilegedCatalogObject::Save(privileged, false);
  const size_t attributesAt = static_cast<size_t>(base.ReadSize());
  const size_t userVersionAt = static_cast<size_t>(privileged.ReadSize());
  std::vector<uint8_t> old(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(attributesAt));
  // The attributes are empty here, so they take up just their 4-byte length, and that is all that
  // has to be skipped. If the routine had attributes, this offset would be wrong.
  old.insert(old.end(), bytes.begin() + static_cast<std::ptrdiff_t>(attributesAt + 4),
             bytes.begin() + static_cast<std::ptrdiff_t>(userVersionAt));
  // Skips the 8-byte user version and stops before the last twelve bytes. The next line adds back
  // only the final four, the lock slot, leaving out the routine version. The old record is thus 4
  // + 8 + 8 = 20 bytes shorter than the current one.
  old.insert(old.end(), bytes.begin() + static_cast<std::ptrdiff_t>(userVersionAt + 8), bytes.end() - 12);
  old.insert(old.end(), bytes.end() - 4, bytes.end());

  // The record itself no longer holds a version, so the loader has to go by the catalog's, here
  // 2.03. It must be set before the load.
  Catalog.WriteVersion(Currency::FromRaw(20300));
  std::unique_ptr<TKDBConfigObject> item = Schema()->ReadProcedures()->GetNewObject();
  auto* loaded = static_cast<TKDBRoutine*>(item.get());
  Bind(*loaded->ReadDefinition());
  std::unique_ptr<TKDBMemoryStream> stream = StreamOf(old);
  loaded->Load(*stream);
  EXPECT_EQ(stream->ReadPosition(), stream->ReadSize()) << "every stored byte read";
  // Fields that were not stored get stand-by values: the user version becomes 1.00, and the
  // routine version is taken from the catalog. The lock slot of 9 shows that reading stayed in
  // step up to the last field.
  EXPECT_EQ(loaded->ReadUserVersion(), Currency::FromRaw(10000));
  EXPECT_EQ(loaded->ReadRoutineVersion(), Currency::FromRaw(20300));
  EXPECT_EQ(loaded->ReadLockSlot(), 9);
  EXPECT_EQ(loaded->ReadParams()->ReadCount(), 1);
  EXPECT_EQ(loaded->GetBodyText(), u"BEGIN END");
}

TEST_F(RoutineStream, SchemaListsStoreAndMakeTheirOwnKindOfRoutine) {
  Add(u"CREATE PROCEDURE Tally (OUT N INTEGER) BEGIN SET N = 1; END");
  Add(u"CREATE FUNCTION Score () RETURNS INTEGER BEGIN RETURN 1; END");
  TKDBCatalog other(&Config);
  // The second catalog needs the current version, because the layout that a load expects depends
  // on it.
  other.WriteVersion(KDBCatalogVersion);
  for (bool functions : {false, true}) {
    TKDBSchemaList* source = functions ? Schema()->ReadFunctions() : Schema()->ReadProcedures();
    TKDBSchemaList* target =
        functions ? other.ReadDefaultSchema()->ReadFunctions() : other.ReadDefaultSchema()->ReadProcedures();
    TKDBMemoryStream stream(CharacterSetUnicode);
    source->Save(stream, false);
    stream.WritePosition(0);
    target->Load(stream);
    ASSERT_EQ(target->ReadCount(), 1);
    // The list creates the objects itself while loading. The checked cast proves that they are
    // routines, and the flag below that each list made its own kind.
    auto* loaded = dynamic_cast<TKDBRoutine*>(target->GetObject(0));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->ReadRoutineIsFunction(), functions);
    EXPECT_EQ(loaded->GetCreateSQL(false, false, false),
              source->GetObject(0)->GetCreateSQL(false, false, false));
  }
  // One routine was loaded into each list, and the schema's combined list sees both.
  EXPECT_EQ(other.ReadDefaultSchema()->ReadRoutines()->ReadCount(), 2);
}

TEST_F(RoutineStream, RecordCutShortIsRefused) {
  std::unique_ptr<TKDBRoutine> routine = FromStatement(u"CREATE PROCEDURE P (A INTEGER) BEGIN END");
  std::vector<uint8_t> bytes = Saved(*routine);
  // Cutting 2 bytes ends inside the lock slot, 6 inside the routine version, and 14 two bytes
  // before those last twelve. Half the size ends far earlier. Each must give the same error.
  for (size_t cut : {size_t{2}, size_t{6}, size_t{14}, bytes.size() / 2}) {
    std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(cut));
    // A new object for every cut, so that nothing a failed load has already filled in can affect
    // the next one.
    std::unique_ptr<TKDBRoutine> loaded = NewFunction();
    EKDBException error = CaughtError([&] { loaded->Load(*StreamOf(shorter)); });
    EXPECT_EQ(error.ErrorCode(), 100) << "cut by " << cut;
  }
}

TEST_F(RoutineStream, ParameterFormIsTheBaseFormAndSevenIntegers) {
  std::unique_ptr<TKDBRoutine> routine =
      FromStatement(u"CREATE PROCEDURE P (INOUT A DECIMAL(19,2)) BEGIN END");
  TKDBRoutineParam* param = routine->ReadParams()->GetParam(0);
  TKDBMemoryStream base(CharacterSetUnicode);
  param->TKDBConfigObject::Save(base, false);
  TKDBMemoryStream full(CharacterSetUnicode);
  param->Save(full, false);
  std::vector<uint8_t> bytes = StreamBytes(full);
  // What follows the base part is compared to its end, so an eighth field would fail the test as
  // surely as a missing one.
  const std::vector<uint8_t> fields(bytes.begin() + static_cast<std::ptrdiff_t>(base.ReadSize()),
                                    bytes.end());
  // The order is mode, data type, a zero, length, size, scale and another zero, 28 bytes in all.
  // The scale of 2 comes from DECIMAL(19,2). Length and size are read from the parameter, so the
  // test fixes their place in the record and not their values.
  EXPECT_EQ(fields, Bytes()
                        .Int(rpInputOutput)
                        .Int(DataTypeDecimal)
                        .Int(0)
                        .Int(param->ReadLength())
                        .Int(param->ReadSize())
                        .Int(2)
                        .Int(0)
                        .Get());
}

}  // namespace
}  // namespace kdb::testing
