// A compiled expression over a small fake catalog for the validator tests: tables with typed
// columns, collations, stored functions and procedures, text-indexed columns and trigger row
// identifiers. It parses with the session parser, validates with the validator under test and
// writes error texts with the builder, and it records every dependency notice and every
// database it opens and closes, so the tests can see what the validator asked of its context.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_builder.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/sql/kdbexpr_validator.h"
#include "tests/engine/sql/parser_test_helpers.h"

namespace kdb::testing_validator {

struct FakeColumn {
  KString Name;
  int32_t DataType;
  int32_t SubType = 0;
  int32_t Length = 0;
  int32_t Scale = 0;
  int32_t Collation = 0;
};

struct FakeParam {
  KString Name;
  int32_t DataType;
  int32_t SubType = 0;
  TKDBTokenOperator Mode = toINPUT;
};

struct FakeRoutine {
  std::vector<FakeParam> Params;
  int32_t ResultType = 0;
};

inline std::string Key(KStringView Name) {
  return ToUtf8(UpperCaseText(Name));
}

// The type attributes of a token, for compact expectations: "6", "1/130 len=5", "9 scale=2".
inline std::string TypeOf(const TKDBExprToken* Token) {
  if (Token == nullptr) return "nil";
  std::string text = std::to_string(Token->ReadDataType());
  if (Token->ReadSubType() != 0) text += "/" + std::to_string(Token->ReadSubType());
  if (Token->ReadLength() != 0) text += " len=" + std::to_string(Token->ReadLength());
  if (Token->ReadScale() != 0) text += " scale=" + std::to_string(Token->ReadScale());
  if (Token->ReadCollation() != 0) text += " coll=" + std::to_string(Token->ReadCollation());
  return text;
}

// What the expression's text is parsed as: an expression, a query, a statement, or a routine text
// (a SCRIPT, PROCEDURE, FUNCTION or TRIGGER).
enum class TParseKind { Expression, Query, Statement, Script, Procedure, Function, Trigger };

// The options the engine's owners parse with: prepared statements, and stored routines or
// scripts.
inline const TKDBParseOptions StatementParseOptions{poAllowParameters,        poAllowQueries,
                                                    poAllowDatabaseQualifier, poAllowSchemaQualifier,
                                                    poAllowTableQualifier,    poAllowInto};
inline const TKDBParseOptions RoutineParseOptions{poAllowDatabaseUse, poAllowSchemaQualifier,
                                                  poAllowTableQualifier, poAllowCursorReturn,
                                                  poCheckEndRoutine};

class TFakeCatalogExpr : public TKDBCompiledExpr {
 public:
  TKDBExprParser* Parser = nullptr;
  TKDBExprValidater* Validater = nullptr;
  TKDBExprBuilder* Builder = nullptr;
  TParseKind Kind = TParseKind::Expression;
  TKDBParseOptions Options{poAllowQueries,   poAllowSchemaQualifier, poAllowTableQualifier, poAllowParameters,
                           poAllowRowValues, poAllowContains,        poAllowQueryParameters};
  int32_t RequiredDataType = 0;
  int32_t RequiredSubType = 0;
  bool TransformBooleans = false;
  // A tree to validate instead of a parsed text (moved into the expression by Parse).
  TKDBExprToken* PreparedTree = nullptr;

  std::map<std::string, std::vector<FakeColumn>> Tables;
  std::map<std::string, int32_t> Collations;
  std::map<std::string, FakeRoutine> Functions;
  std::map<std::string, FakeRoutine> Procedures;
  std::vector<std::string> TextIndexed;  // "TABLE.COLUMN"
  std::vector<std::string> Events;

  ~TFakeCatalogExpr() override {
    Clear();
    FreeTokenTree(PreparedTree);
  }

  KString ReadTypeName() const override { return u"test expression"; }

  TKDBExprToken* Parse() override {
    if (PreparedTree != nullptr) {
      TKDBExprToken* tree = PreparedTree;
      PreparedTree = nullptr;
      return tree;
    }
    Parser->Initialize(this);
    switch (Kind) {
      case TParseKind::Query: {
        TKDBTokenPtr query = Parser->ParseQuery(Options);
        if (!Parser->AtEnd()) Parser->ErrorExpected(u"end of expression");
        return query.release();
      }
      case TParseKind::Statement:
        return Parser->ParseStatement(StatementParseOptions).release();
      case TParseKind::Script:
        return Parser->ParseScriptRoutine(RoutineParseOptions).release();
      case TParseKind::Procedure:
        return Parser->ParseProcedureRoutine(RoutineParseOptions).release();
      case TParseKind::Function:
        return Parser->ParseFunctionRoutine(RoutineParseOptions).release();
      case TParseKind::Trigger:
        return Parser->ParseTriggerRoutine(RoutineParseOptions).release();
      default:
        return Parser->ParseExpr(Options).release();
    }
  }

  // As a catalog expression does: a failed validation gives back what it opened at once.
  void Validate() override {
    Validater->Initialize(this);
    Validater->WriteRequiredDataType(RequiredDataType);
    Validater->WriteRequiredSubType(RequiredSubType);
    Validater->WriteTransformBooleans(TransformBooleans);
    try {
      Validater->Validate();
    } catch (...) {
      Validater->Initialize(this);
      Validater->Unlock();
      throw;
    }
  }

  KString Build(TKDBExprToken* Token, bool Plan, bool PlanCosts, bool ShowParameterValues) override {
    Builder->ClearExpr();
    Builder->WriteIncludePlan(Plan);
    Builder->WriteIncludePlanCosts(PlanCosts);
    Builder->WriteIncludeParameterValues(ShowParameterValues);
    Builder->WriteChoices(&ReadChoices());
    Builder->BuildStatement(Token != nullptr ? Token : ReadTokens());
    Builder->WriteChoices(nullptr);
    return Builder->ReadExpressionLiteral();
  }

  // The columns of a source: a table's, or a derived table's visible select columns.
  std::vector<FakeColumn> ColumnsOf(const TKDBExprToken* Source) const {
    std::vector<FakeColumn> columns;
    if (Source == nullptr) return columns;
    if (Source->ReadTokenOperator() == toDERIVED) {
      const TKDBExprToken* query = Source->ReadArgument(SourceQuerySlot);
      const TKDBExprToken* select = query != nullptr ? query->ReadArgument(QuerySelectSlot) : nullptr;
      for (int32_t index = 0; select != nullptr && index < select->ReadNumArguments(); ++index) {
        const TKDBExprToken* column = select->ReadArgument(index);
        if (column == nullptr || column->ReadHidden()) continue;
        columns.push_back({column->ReadCorrelationName(), column->ReadDataType(), column->ReadSubType(),
                           column->ReadLength(), column->ReadScale(), column->ReadCollation()});
      }
      return columns;
    }
    auto table = Tables.find(Key(Source->ReadName()));
    if (table != Tables.end()) columns = table->second;
    return columns;
  }

  std::optional<FakeColumn> FindColumn(const TKDBExprToken* Source, KStringView Name) const {
    for (const FakeColumn& column : ColumnsOf(Source))
      if (EqualsIgnoreCase(column.Name, Name)) return column;
    return std::nullopt;
  }

  static void TypeFrom(TKDBExprToken* Token, const FakeColumn& Column) {
    Token->WriteDataType(Column.DataType);
    Token->WriteSubType(Column.SubType);
    Token->WriteLength(Column.Length);
    Token->WriteScale(Column.Scale);
    Token->WriteCollation(Column.Collation);
  }

  bool CheckAccess(TKDBExprToken* SourceToken, TKDBExprToken* ColumnToken) override {
    return FindColumn(SourceToken, ColumnToken->ReadName()).has_value();
  }

  void ResolveReference(TKDBExprToken* Token, TKDBTokenType ReferenceType, bool IncludeTemporary) override {
    std::string name = Key(Token->ReadName());
    switch (ReferenceType) {
      case ttTABLEREF:
        Events.push_back(std::string(IncludeTemporary ? "resolve table " : "resolve permanent table ") +
                         name);
        if (Token->ReadTokenOperator() != toDERIVED && Tables.count(name) == 0)
          RaiseError(u"The table " + Token->ReadName() + u" does not exist", Token->ReadLine(),
                     Token->ReadCol());
        return;
      case ttCOLUMNREF: {
        const TKDBExprToken* source = Token->ReadSourceToken();
        std::optional<FakeColumn> column;
        if (source != nullptr) column = FindColumn(source, Token->ReadName());
        if (!column)
          RaiseError(u"The column " + Token->ReadName() + u" does not exist", Token->ReadLine(),
                     Token->ReadCol());
        TypeFrom(Token, *column);
        return;
      }
      case ttROWCOLUMNREF:
        Token->WriteDataType(DataTypeInteger);
        return;
      case ttCOLLATIONREF: {
        auto collation = Collations.find(name);
        if (collation == Collations.end())
          RaiseError(u"The collation " + Token->ReadName() + u" does not exist", Token->ReadLine(),
                     Token->ReadCol());
        Token->WriteCollation(collation->second);
        return;
      }
      case ttFUNCREF: {
        auto function = Functions.find(name);
        if (function == Functions.end())
          RaiseError(u"The function " + Token->ReadName() + u" does not exist", Token->ReadLine(),
                     Token->ReadCol());
        Token->WriteDataType(function->second.ResultType);
        return;
      }
      case ttPROCREF:
        if (Procedures.count(name) == 0)
          RaiseError(u"The procedure " + Token->ReadName() + u" does not exist", Token->ReadLine(),
                     Token->ReadCol());
        return;
      default:
        return;
    }
  }

  static TKDBExprToken* ParamToken(const std::map<std::string, FakeRoutine>& Routines, const KString& Name,
                                   int32_t Index) {
    auto routine = Routines.find(Key(Name));
    if (routine == Routines.end() || Index < 0 ||
        Index >= static_cast<int32_t>(routine->second.Params.size()))
      return nullptr;
    const FakeParam& param = routine->second.Params[Index];
    auto* token = new TKDBExprToken;
    token->WriteTokenType(ttPARAM);
    token->WriteTokenOperator(param.Mode);
    token->WriteName(param.Name);
    token->WriteDataType(param.DataType);
    token->WriteSubType(param.SubType);
    return token;
  }
  TKDBExprToken* FindFunction(const KString& Name, int32_t Index) override {
    return ParamToken(Functions, Name, Index);
  }
  TKDBExprToken* FindProcedure(const KString& Name, int32_t Index) override {
    return ParamToken(Procedures, Name, Index);
  }

  bool ColumnHasTextIndex(TKDBExprToken* Token) override {
    const TKDBExprToken* source = Token->ReadSourceToken();
    std::string name =
        (source != nullptr ? Key(source->ReadName()) : std::string()) + "." + Key(Token->ReadName());
    for (const std::string& indexed : TextIndexed)
      if (indexed == name) return true;
    return false;
  }

  // OldRow and NewRow qualify the row identifiers of the trigger the reference lies in.
  void ResolveRowColumn(TKDBExprToken* Token) override {
    const KString& qualifier = Token->ReadSourceName();
    int32_t row = EqualsIgnoreCase(qualifier, u"OldRow")   ? 0
                  : EqualsIgnoreCase(qualifier, u"NewRow") ? 1
                                                           : -1;
    if (row < 0) return;
    Token->WriteTokenType(ttROWCOLUMNREF);
    for (TKDBExprToken* up = Token->ReadUpperToken(); up != nullptr; up = up->ReadUpperToken()) {
      if (up->ReadTokenType() != ttTRIGGER) continue;
      TKDBExprToken* rows = up->ReadArgument(1);
      for (int32_t index = 0; rows != nullptr && index < rows->ReadNumArguments(); ++index)
        if (rows->ReadArgument(index) != nullptr && rows->ReadArgument(index)->ReadTokenID() == row)
          Token->WriteSourceToken(rows->ReadArgument(index));
    }
  }

  void ExpandAllColumns(TKDBExprToken* QueryToken, TKDBExprToken* SourceToken, int32_t& Position,
                        TKDBExprToken* SelectColumn) override {
    TKDBExprToken* select = QueryToken->ReadArgument(QuerySelectSlot);
    select->DeleteArgument(Position);
    FreeTokenTree(SelectColumn);
    TKDBExprToken* from = QueryToken->ReadArgument(QueryFromSlot);
    for (int32_t index = 0; index < from->ReadNumArguments(); ++index) {
      TKDBExprToken* source = from->ReadArgument(index);
      if (SourceToken != nullptr && source != SourceToken) continue;
      for (const FakeColumn& column : ColumnsOf(source)) {
        auto* ref = new TKDBExprToken;
        ref->WriteTokenType(ttCOLUMNREF);
        ref->WriteName(column.Name);
        ref->WriteSourceToken(source);
        TypeFrom(ref, column);
        auto* entry = new TKDBExprToken;
        entry->WriteTokenType(ttSELECTCOLUMN);
        entry->AddArgument(ref);
        select->InsertArgument(Position++, entry);
      }
    }
  }

  void ExpandInsertColumns(TKDBExprToken* TableToken, TKDBExprToken* ColumnList) override {
    for (const FakeColumn& column : ColumnsOf(TableToken)) {
      auto* ref = new TKDBExprToken;
      ref->WriteTokenType(ttCOLUMNREF);
      ref->WriteName(column.Name);
      ref->WriteSourceToken(TableToken);
      TypeFrom(ref, column);
      ColumnList->AddArgument(ref);
    }
  }

  void OpenTokenDatabase(TKDBExprToken* Token) override {
    if (!Token->ReadDatabaseName().empty()) {
      Events.push_back("open " + Key(Token->ReadDatabaseName()));
      Token->WriteDatabaseOpen(true);
    }
  }
  void CloseTokenDatabase(TKDBExprToken* Token) override {
    if (Token->ReadDatabaseOpen()) {
      Events.push_back("close " + Key(Token->ReadDatabaseName()));
      Token->WriteDatabaseOpen(false);
    }
  }
  void BeginUseDatabase(TKDBExprToken* Token) override {
    Events.push_back("use " + (Token != nullptr ? Key(Token->ReadName()) : std::string("own")));
  }
  void EndUseDatabase(TKDBExprToken* Token) override {
    Events.push_back("end use " + (Token != nullptr ? Key(Token->ReadName()) : std::string("own")));
  }
  void TableFound(TKDBExprToken* Token) override { Events.push_back("table " + Key(Token->ReadName())); }
  void ColumnFound(TKDBExprToken* Token) override { Events.push_back("column " + Key(Token->ReadName())); }
  void FunctionFound(TKDBExprToken* Token) override {
    Events.push_back("function " + ToUtf8(TokenOperatorName(Token->ReadTokenOperator())) +
                     (Token->ReadName().empty() ? "" : " " + Key(Token->ReadName())));
  }
  void ProcedureFound(TKDBExprToken* Token) override {
    Events.push_back("procedure " + Key(Token->ReadName()));
  }
};

// The failure of a compile: the inner message (or "no error") and where it was reported.
struct Failure {
  std::string Message = "no error";
  int32_t Line = 0;
  int32_t Column = 0;
};

// A session's parser, validator and builder with one expression over the test catalog:
//   T (A INTEGER, B VARCHAR(20), C DECIMAL(10,2), D DATE, F BOOLEAN, S SMALLINT, L BIGINT,
//      R FLOAT, G CHAR(5), X BLOB, M CLOB, TS TIMESTAMP, TM TIME, Y BYTE(4), H INTERVAL HOUR,
//      HM INTERVAL HOUR TO MINUTE, YM INTERVAL YEAR TO MONTH)
//   U (A INTEGER, E VARCHAR(10), K INTEGER), V (A INTEGER, K INTEGER, W VARCHAR(5))
// collations ANSI (0) and DEU_CI (0x00100407), text index on T.B, stored function Twice(N
// INTEGER) RETURNS INTEGER and procedure Bump(IN N INTEGER, OUT R INTEGER).
struct ValidatorFixture {
  TKDBExprParser Parser;
  TKDBExprValidater Validater;
  TKDBExprBuilder Builder;
  TFakeCatalogExpr Expr;

  ValidatorFixture() {
    Expr.Parser = &Parser;
    Expr.Validater = &Validater;
    Expr.Builder = &Builder;
    Expr.Tables["T"] = {{u"A", DataTypeInteger},
                        {u"B", DataTypeCharacter, 0, 20},
                        {u"C", DataTypeDecimal, 0, 0, 2},
                        {u"D", DataTypeDate},
                        {u"F", DataTypeBoolean},
                        {u"S", DataTypeSmallInt},
                        {u"L", DataTypeBigInt},
                        {u"R", DataTypeFloat},
                        {u"G", DataTypeCharacter, SubTypeFixed, 5},
                        {u"X", DataTypeLargeObject},
                        {u"M", DataTypeLargeObject, SubTypeCLOB},
                        {u"TS", DataTypeTimeStamp},
                        {u"TM", DataTypeTime},
                        {u"Y", DataTypeBytes, SubTypeFixed, 4},
                        {u"H", DataTypeDayTimeInterval, 64},
                        {u"HM", DataTypeDayTimeInterval, 96},
                        {u"YM", DataTypeYearMonthInterval, 6}};
    Expr.Tables["U"] = {{u"A", DataTypeInteger}, {u"E", DataTypeCharacter, 0, 10}, {u"K", DataTypeInteger}};
    Expr.Tables["V"] = {{u"A", DataTypeInteger}, {u"K", DataTypeInteger}, {u"W", DataTypeCharacter, 0, 5}};
    Expr.Collations["ANSI"] = 0;
    Expr.Collations["DEU_CI"] = 0x00100407;
    Expr.TextIndexed = {"T.B"};
    Expr.Functions["TWICE"] = {{{u"N", DataTypeInteger}}, DataTypeInteger};
    Expr.Procedures["BUMP"] = {{{u"N", DataTypeInteger}, {u"R", DataTypeInteger, 0, toOUTPUT}}, 0};
  }

  // Compiles Text (an expression, or a query with Kind Query); the tree or the failure.
  Failure Compile(KStringView Text, TParseKind Kind = TParseKind::Expression) {
    Expr.Kind = Kind;
    Expr.Decompile();
    Expr.WriteExpression(Text);
    return Run();
  }

  // Validates a hand-built tree (the fixture takes it over).
  Failure CompileTree(TKDBExprToken* Tree) {
    Expr.Decompile();
    FreeTokenTree(Expr.PreparedTree);
    Expr.PreparedTree = Tree;
    Expr.WriteExpression(u"-- tree --");
    return Run();
  }

  Failure Run() {
    Failure failure;
    try {
      Expr.Compile();
    } catch (const EKDBException& e) {
      EXPECT_EQ(e.ErrorCode(), 700);
      failure.Message = testing_parser::InnerMessage(e.ErrorMsg());
      failure.Line = e.ErrorLine();
      failure.Column = e.ErrorColumn();
    }
    return failure;
  }

  TKDBExprToken* Tree() const { return Expr.ReadTokens(); }
  std::string Text() { return ToUtf8(Expr.Build(nullptr, false, false, false)); }
  // The query's select list and the type of each entry.
  TKDBExprToken* SelectColumn(int32_t Index) const {
    return Tree()->ReadArgument(QuerySelectSlot)->ReadArgument(Index);
  }
};

struct ErrorCase {
  const char16_t* Text;
  const char* Message;
  int32_t Line;
  int32_t Column;  // on the first line counted from the case's text, as if it stood alone
};

// Compiles Before + Text + After as a query for each case, in a fresh fixture, and expects the
// case's message and position.
template <size_t N>
void ExpectQueryFailures(const ErrorCase (&Cases)[N], KStringView Before, KStringView After = u"") {
  for (const ErrorCase& c : Cases) {
    ValidatorFixture f;
    Failure failure = f.Compile(KString(Before) + c.Text + KString(After), TParseKind::Query);
    EXPECT_EQ(failure.Message, c.Message) << ToUtf8(c.Text);
    int32_t column = c.Line == 1 ? c.Column + static_cast<int32_t>(Before.size()) : c.Column;
    EXPECT_EQ(failure.Line, c.Line) << ToUtf8(c.Text);
    EXPECT_EQ(failure.Column, column) << ToUtf8(c.Text);
  }
}

// The type of a select item over T (or the failure's message).
inline std::string SelectItemType(ValidatorFixture& f, KStringView Item) {
  Failure failure = f.Compile(KString(u"SELECT ") + KString(Item) + u" FROM T", TParseKind::Query);
  if (failure.Message != "no error") return failure.Message;
  return TypeOf(f.SelectColumn(0)->ReadArgument(SelectColumnExprSlot));
}

struct TypeCase {
  const char16_t* Text;
  const char* Type;  // as TypeOf writes it
};

template <size_t N>
void ExpectSelectItemTypes(const TypeCase (&Cases)[N]) {
  ValidatorFixture f;
  for (const TypeCase& c : Cases) EXPECT_EQ(SelectItemType(f, c.Text), c.Type) << ToUtf8(c.Text);
}

}  // namespace kdb::testing_validator
