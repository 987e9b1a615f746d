// Parameters: errors that name the parameter, the stream form with type information, lookup by
// name, the exchange of output values and the ownership of parameter lists.
#include <gtest/gtest.h>

#include "engine/base/kdbparam.h"
#include "tests/engine/base/value_helpers.h"

using namespace kdb;
using namespace kdb::testing_values;

namespace {
// The list creates the parameter and owns it, so the returned pointer is valid only while the
// parameter stays in the list. A Length of 0 means that no length is set.
TKDBParamValue* AddParam(TKDBParamValues& List, const char16_t* Name, int32_t Direction, int32_t DataType,
                         int32_t Length = 0) {
  TKDBParamValue* param = List.CreateNew();
  param->WriteName(Name);
  param->WriteParamType(Direction);
  param->WriteDataType(DataType);
  if (Length != 0) param->WriteLength(Length);
  return param;
}
}  // namespace

// Each failure arrives as error 1011 with the parameter's name around the inner reason. The three
// reasons are 12 characters for a length of 10, 70000 for a type that ends at 32767, and text that
// is no number.
TEST(ParamValue, FailuresNameTheParameter) {
  TKDBParamValues params(kUnicode);
  TKDBParamValue* name = AddParam(params, u"CustName", ParamTypeInput, DataTypeCharacter, 10);
  EXPECT_EQ(EngineError([&] { name->WriteAsString(u"abcdefghijkl"); }),
            "1011: An error occurred with the parameter CustName (The value abcdefghijkl would result in "
            "truncation)");
  TKDBParamValue* count = AddParam(params, u"Count", ParamTypeInput, DataTypeSmallInt);
  EXPECT_EQ(EngineError([&] { count->WriteAsInteger(70000); }),
            "1011: An error occurred with the parameter Count (The value 70000 is out of the range of "
            "permissible values for the SmallInt type)");
  EXPECT_EQ(
      EngineError([&] { count->WriteAsString(u"many"); }),
      "1011: An error occurred with the parameter Count (A conversion error occurred with the value many)");
}

TEST(ParamValues, FindByNameIgnoresCase) {
  TKDBParamValues params(kUnicode);
  AddParam(params, u"Name", ParamTypeInput, DataTypeCharacter);
  TKDBParamValue* custNo = AddParam(params, u"CustNo", ParamTypeInput, DataTypeInteger);
  EXPECT_EQ(params.FindByName(u"CUSTNO"), custNo);
  // Caught by hand because three things are checked: the code, the message alone, and what(),
  // which puts the error number in front of it.
  try {
    params.FindByName(u"Missing");
    FAIL() << "a missing parameter was found";
  } catch (const EKDBException& error) {
    EXPECT_EQ(error.ErrorCode(), 401);
    EXPECT_EQ(Utf8(error.ErrorMsg()), "The parameter Missing does not exist");
    EXPECT_STREQ(error.what(), "Kelvra Error #401 The parameter Missing does not exist");
  }
}

TEST(ParamValue, SavesAndLoadsWithTypeInformation) {
  TKDBParamValues params(kUnicode);
  TKDBParamValue* source = AddParam(params, u"Amount", ParamTypeInputOutput, DataTypeDecimal);
  source->WriteScale(2);
  source->WriteAsString(u"12.5");
  TKDBMemoryStream stream(kUnicode);
  source->Save(stream);
  // Direction, name (count and UTF-16), type, subtype, length, scale, collation, then the value.
  EXPECT_EQ(stream.ReadSize(), 4 + 4 + 12 + 4 * 5 + 1 + 8);

  TKDBParamValue loaded(kUnicode);
  // Saving leaves the position at the end, so the stream has to be rewound before it is loaded.
  stream.WritePosition(0);
  loaded.Load(stream);
  EXPECT_EQ(Utf8(loaded.ReadName()), "Amount");
  EXPECT_EQ(loaded.ReadParamType(), ParamTypeInputOutput);
  EXPECT_EQ(loaded.ReadDataType(), DataTypeDecimal);
  EXPECT_EQ(loaded.ReadScale(), 2);
  EXPECT_FALSE(loaded.ReadNull());
  EXPECT_EQ(Utf8(loaded.ReadAsString()), "12.5");

  // This parameter never gets a value, so the round trip also covers a null one: the type
  // information must arrive although no value follows.
  TKDBParamValue* text = AddParam(params, u"Code", ParamTypeInput, DataTypeCharacter, 4);
  text->WriteSubType(SubTypeFixed);
  text->WriteCollation(1 << 20);
  TKDBMemoryStream textStream(kUnicode);
  text->Save(textStream);
  TKDBParamValue loadedText(kUnicode);
  textStream.WritePosition(0);
  loadedText.Load(textStream);
  EXPECT_EQ(loadedText.ReadSubType(), SubTypeFixed);
  EXPECT_EQ(loadedText.ReadLength(), 4);
  EXPECT_EQ(loadedText.ReadCollation(), 1 << 20);
  EXPECT_TRUE(loadedText.ReadNull());
}

TEST(ParamValues, ExchangeOnlyOutputValuesInListOrder) {
  // Both sides build the same list because the exchange relies on it: the stream holds values
  // only, matched by their order and direction.
  auto build = [](TKDBParamValues& params) {
    AddParam(params, u"a", ParamTypeInput, DataTypeInteger);
    AddParam(params, u"b", ParamTypeOutput, DataTypeInteger);
    AddParam(params, u"c", ParamTypeInputOutput, DataTypeInteger);
    AddParam(params, u"d", ParamTypeInput, DataTypeInteger);
    AddParam(params, u"r", ParamTypeResult, DataTypeInteger);
  };
  TKDBParamValues server(kUnicode), client(kUnicode);
  build(server);
  build(client);
  for (int32_t index = 0; index < server.ReadCount(); ++index)
    server.ReadParams(index)->WriteAsInteger(index + 1);
  // The client starts with 99 in the result, so a null that was sent but not applied would show.
  server.ReadParams(4)->WriteNull(true);
  client.ReadParams(4)->WriteAsInteger(99);

  TKDBMemoryStream stream(kUnicode);
  server.SaveOutputParams(stream);
  // An integer takes 5 bytes and a null just 1. The 11 bytes leave no room for names or for the
  // two input parameters.
  EXPECT_EQ(stream.ReadSize(), 5 + 5 + 1) << "b, c and a null result";
  stream.WritePosition(0);
  client.LoadOutputParams(stream);
  // The server holds 1 and 4 in its input parameters, but they are not sent, so the client's stay
  // null.
  EXPECT_TRUE(client.ReadParams(0)->ReadNull());
  EXPECT_EQ(client.ReadParams(1)->ReadAsInteger(), 2);
  EXPECT_EQ(client.ReadParams(2)->ReadAsInteger(), 3);
  EXPECT_TRUE(client.ReadParams(3)->ReadNull());
  EXPECT_TRUE(client.ReadParams(4)->ReadNull());
}

TEST(ParamValues, OwnershipDecidesWhatIsFreed) {
  TKDBParamValues owner(kUnicode);
  AddParam(owner, u"a", ParamTypeInput, DataTypeInteger);
  AddParam(owner, u"b", ParamTypeInput, DataTypeInteger);
  {
    // The borrowing list ends with this block, and the check after it reads the parameter once
    // more, so neither RemoveAll nor the list's destruction may free what the owner holds.
    TKDBReferencedParamValues borrowed(kUnicode);
    EXPECT_FALSE(borrowed.ReadOwnsValues());
    borrowed.Add(owner.ReadParams(0));
    borrowed.RemoveAll();
    EXPECT_EQ(borrowed.ReadCount(), 1) << "a borrowing list is left as it is";
  }
  EXPECT_EQ(Utf8(owner.ReadParams(0)->ReadName()), "a") << "still alive";
  owner.RemoveAll();
  EXPECT_EQ(owner.ReadCount(), 0);

  TKDBMemoryStream stream(kUnicode);
  // A saved list begins with the number of parameters, here 1, followed by each parameter in the
  // form Save writes.
  stream.WriteInteger(1);
  TKDBParamValue param(kUnicode);
  param.WriteName(u"x");
  param.WriteDataType(DataTypeInteger);
  param.WriteAsInteger(5);
  param.Save(stream);
  stream.WritePosition(0);
  owner.Load(stream);  // the list creates its parameters
  EXPECT_EQ(owner.FindByName(u"X")->ReadAsInteger(), 5);
}
