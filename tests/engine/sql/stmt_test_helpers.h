// Helpers of the statement, control and routine parser tests: the option sets the engine's
// owners pass, one-call parses of each entry point, and the operands of clauses (assignments
// and column pairs), which the tree dump leaves out.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/engine/sql/parser_test_helpers.h"

namespace kdb::testing_statements {

using testing_parser::CatchParseError;
using testing_parser::Dump;
using testing_parser::ErrorCase;
using testing_parser::ExpectErrors;
using testing_parser::ParseFailure;
using testing_parser::ShapeCase;
using testing_parser::TTestExpr;

// What a prepared statement of a database is parsed with.
inline const TKDBParseOptions StatementOptions{poAllowParameters,        poAllowQueries,
                                               poAllowDatabaseQualifier, poAllowSchemaQualifier,
                                               poAllowTableQualifier,    poAllowInto};
// What a script of a database is parsed with.
inline const TKDBParseOptions ScriptOptions{poAllowDatabaseUse, poAllowSchemaQualifier, poAllowTableQualifier,
                                            poAllowCursorReturn, poCheckEndRoutine};

// The operands of each clause in List (assignments, column pairs) as "left := right; ...",
// in the dump format of the parser tests.
inline std::string Pairs(const TKDBExprToken* List) {
  if (List == nullptr) return "-";
  std::string result;
  for (int32_t index = 0; index < List->ReadNumArguments(); ++index) {
    const TKDBExprToken* pair = List->ReadArgument(index);
    result += (index > 0 ? "; " : "") + Dump(pair->ReadLeftToken()) + " := " + Dump(pair->ReadRightToken());
  }
  return result;
}

// One parse with a fresh parser; the tree stays alive with the fixture.
struct ParseRun {
  TTestExpr Expr;
  TKDBExprParser Parser;
  TKDBTokenPtr Root;

  ParseRun(KStringView Text, const std::function<TKDBTokenPtr(TKDBExprParser&)>& Entry) : Expr(Text) {
    Parser.Initialize(&Expr);
    Root = Entry(Parser);
  }
  // Argument Index of the root (nil outside its slots).
  const TKDBExprToken* Arg(int32_t Index) const { return Root->ReadArgument(Index); }
};

inline std::function<TKDBTokenPtr(TKDBExprParser&)> AsStatement(TKDBParseOptions Options = StatementOptions) {
  return [Options](TKDBExprParser& Parser) { return Parser.ParseStatement(Options); };
}
inline std::function<TKDBTokenPtr(TKDBExprParser&)> AsScript(TKDBParseOptions Options = ScriptOptions) {
  return [Options](TKDBExprParser& Parser) { return Parser.ParseScriptRoutine(Options); };
}
// One control as a statement of a script's block: declarations allowed, terminator required.
inline std::function<TKDBTokenPtr(TKDBExprParser&)> AsControl(TKDBParseOptions Options = ScriptOptions +
                                                                                         poAllowDeclarations +
                                                                                         poRequireLineTerm) {
  return [Options](TKDBExprParser& Parser) {
    KString label;
    Parser.ParseLabel(label);
    return Parser.ParseControl(Options, label);
  };
}

inline std::string StatementTree(KStringView Text, TKDBParseOptions Options = StatementOptions) {
  return Dump(ParseRun(Text, AsStatement(Options)).Root.get());
}

inline ParseFailure ErrorOf(KStringView Text, const std::function<TKDBTokenPtr(TKDBExprParser&)>& Entry) {
  return CatchParseError([&] { ParseRun run(Text, Entry); });
}

inline ParseFailure StatementError(KStringView Text, TKDBParseOptions Options = StatementOptions) {
  return ErrorOf(Text, AsStatement(Options));
}

// The parse of one text by Entry, for ExpectErrors.
inline std::function<ParseFailure(KStringView)> Failing(
    const std::function<TKDBTokenPtr(TKDBExprParser&)>& Entry) {
  return [Entry](KStringView Text) { return ErrorOf(Text, Entry); };
}

}  // namespace kdb::testing_statements
