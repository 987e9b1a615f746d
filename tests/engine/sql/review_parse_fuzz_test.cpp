// Mutated texts: statements, queries, expressions and scripts with tokens dropped, repeated,
// exchanged or replaced by others parse into a tree or raise SQL error 700, never anything else.
// What parses is written back by the builder and must read back as the same tree (for
// expressions and queries), and survives the tree routines and condition preparation. Under
// the sanitizer build this also covers the error paths' freeing of half-built trees.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_builder.h"
#include "tests/engine/sql/stmt_test_helpers.h"

using namespace kdb;
using namespace kdb::testing_statements;
using kdb::testing_parser::ParseFixture;

namespace {

// Without row values: a bare sub-query may hold them where its parenthesised form, which the
// builder writes, may not, so such texts do not read back.
const TKDBParseOptions ExprOptions{poAllowQueries,    poAllowTableQualifier,  poAllowParameters,
                                   poAllowAggregates, poAllowSchemaQualifier, poAllowDatabaseQualifier,
                                   poAllowContains};

// The texts a mutation starts from.
const char16_t* const Expressions[] = {
    u"a + 1 > b AND NOT (c = 'x''y' OR d IS NULL) AND e BETWEEN 1 AND 2",
    u"CAST(s AS VARCHAR(20) COLLATE UNI) || SUBSTRING(t FROM 2 FOR 3) LIKE 'a%' ESCAPE '!'",
    u"CASE x WHEN 1 THEN DATE '2024-01-31' ELSE CURRENT_DATE(UTC) END = (d1 - d2) DAY TO SECOND",
    u"x IN (1, 2.5e3, X'0A', #65, ?) AND a = INTERVAL '1-2' YEAR TO MONTH AND b <> -2147483648",
    u"COUNT(DISTINCT a) + SUM(b) * -c MOD 3 = COALESCE(EXTRACT(YEAR FROM d), TRIM(LEADING 'x' FROM e), 0)",
    u"EXISTS (SELECT * FROM t WHERE t.a = u.b) OR f CONTAINS ANY 'w' OR g DOES NOT CONTAIN 'v'",
    u"IF(a > 1 THEN LIST(DISTINCT ORDERED n, ';') ELSE NULLIF(b, c)) <> ROUND(x TO 2)",
};
const char16_t* const Queries[] = {
    (u"SELECT DISTINCT a AS x, t.*, (SELECT MAX(b) FROM u) FROM db.t x LEFT OUTER JOIN u ON x.a = u.a "
     u"INNER JOIN v ON u.b = v.b, w WHERE a > ? GROUP BY a COLLATE ANSI HAVING COUNT(*) > 1 "
     u"UNION ALL (SELECT a, b, c FROM z) ORDER BY 1 DESC RANGE 1 TO 10 NOJOINOPTIMIZE JOININDEXTHRESHHOLD 50"),
    u"SELECT * FROM (SELECT a FROM t ORDER BY a) AS d EXCEPT SELECT b FROM Default.u INTERSECT TABLE v",
};
// INSERT, UPDATE and DELETE, which the builder writes.
const char16_t* const Changes[] = {
    u"INSERT INTO T (A, B) VALUES (1, ?), (2, 'b')",
    u"INSERT INTO T (A) SELECT x FROM S WHERE y = 1",
    u"UPDATE T x SET A = A + 1, B = ? WHERE A IN (SELECT C FROM U) OR B IS NULL",
    u"DELETE FROM T WHERE A BETWEEN 1 AND 2",
};
const char16_t* const Statements[] = {
    (u"CREATE TABLE T (ID INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 1) NOT NULL, N VARCHAR(20) "
     u"DEFAULT 'x' CHECK N <> '', CONSTRAINT PK PRIMARY KEY (ID)) DESCRIPTION 'd' MAX INDEX BUFFER SIZE 5"),
    u"ALTER TABLE T ADD COLUMN C INTEGER AT 1, ALTER COLUMN D SET 5, RENAME E TO F, DROP CONSTRAINT G",
    u"CREATE INDEX I ON T (A COLLATE UNI DESC, B) NO BACKUP FILES",
    u"CREATE VIEW V AS SELECT a FROM t WITH CHECK OPTION DESCRIPTION 'v'",
    u"GRANT SELECT, UPDATE ON TABLE Orders TO Bob, Admins",
    u"CREATE FUNCTION F (IN A INTEGER) RETURNS INTEGER BEGIN DECLARE X INTEGER DEFAULT 1; RETURN A + X; END",
};
const char16_t* const Scripts[] = {
    u"SCRIPT (IN N INTEGER) BEGIN DECLARE C CURSOR FOR S; DECLARE A INTEGER ARRAY [3]; PREPARE S FROM "
    u"'SELECT * FROM T'; OPEN C; L1: WHILE NOT EOF(C) DO FETCH NEXT FROM C (X) INTO A[1]; IF A[1] > N THEN "
    u"LEAVE L1; ELSEIF A[1] < 0 THEN SET N = N + 1; ELSE ITERATE L1; END IF; END WHILE L1; CASE N WHEN 1 "
    u"THEN LOG 'one'; ELSE RAISE ERROR CODE 1 MESSAGE 'x'; END CASE; EXCEPTION ROLLBACK; RAISE; END",
};

// Words and characters a mutation may put in.
const char16_t* const Inserts[] = {u"(",   u")",       u",",   u"AND", u"NOT",   u"SELECT", u"FROM", u"*",
                                   u"'s'", u"1",       u"END", u";",   u"BEGIN", u"CASE",   u"WHEN", u"IS",
                                   u"IN",  u"COLLATE", u".",   u"=",   u"-",     u"?",      u"x",    u"NULL"};

// The text of each token, by the lexer.
std::vector<KString> Split(KStringView Text) {
  std::vector<KString> tokens;
  ParseFixture f(Text);
  while (!f.Parser.AtEnd()) {
    const KString raw = f.Parser.RawTokenText();
    tokens.push_back(f.Parser.IsToken(tkHex) ? u"X" + raw : raw);
    f.Parser.NextToken();
  }
  return tokens;
}

KString Join(const std::vector<KString>& Tokens) {
  KString text;
  for (const KString& token : Tokens) text += (text.empty() ? u"" : u" ") + token;
  return text;
}

// Count variants of Text, each with one to three random edits.
std::vector<KString> Mutations(KStringView Text, std::mt19937& Random, int32_t Count) {
  const std::vector<KString> original = Split(Text);
  std::vector<KString> variants;
  for (int32_t variant = 0; variant < Count; ++variant) {
    std::vector<KString> tokens = original;
    const int32_t edits = 1 + static_cast<int32_t>(Random() % 3);
    for (int32_t edit = 0; edit < edits && !tokens.empty(); ++edit) {
      const size_t at = Random() % tokens.size();
      switch (Random() % 4) {
        case 0:
          tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 1:
          tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), tokens[at]);
          break;
        case 2:
          std::swap(tokens[at], tokens[Random() % tokens.size()]);
          break;
        default:
          tokens[at] = Inserts[Random() % std::size(Inserts)];
          break;
      }
    }
    variants.push_back(Join(tokens));
  }
  return variants;
}

// A data type whose length, precision or scale is not a number: written by its type alone
// (such a type never passes validation), so its text cannot read back as the same tree.
bool HasTypeWithoutNumbers(const TKDBExprToken* Tree) {
  std::vector<const TKDBExprToken*> pending{Tree};
  while (!pending.empty()) {
    const TKDBExprToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (node->ReadTokenType() == ttDATATYPE) {
      for (int32_t slot = 0; slot < 2; ++slot) {
        const TKDBExprToken* number = node->ReadArgument(slot);
        if (number != nullptr && number->ReadTokenType() != ttCOLLATIONREF &&
            (number->ReadTokenType() != ttCONST || number->ReadDataType() != DataTypeInteger))
          return true;
      }
    }
    pending.push_back(node->ReadLeftToken());
    pending.push_back(node->ReadRightToken());
    for (int32_t index = 0; index < node->ReadNumArguments(); ++index)
      pending.push_back(node->ReadArgument(index));
  }
  return false;
}

std::string Built(TKDBExprToken* Tree) {
  TKDBExprBuilder builder;
  builder.WriteIndentationLevel(-1);
  if (Tree->ReadTokenType() == ttQUERY)
    builder.BuildQuery(Tree, true);
  else
    builder.BuildStatement(Tree);
  return ToUtf8(builder.ReadExpressionLiteral());
}

// Parses Text with Entry: a tree, or SQL error 700 and nothing else. Answers the tree's dump and
// its built text, empty after an error.
using TEntry = std::function<TKDBTokenPtr(TKDBExprParser&)>;
bool ParseOrFail(const KString& Text, const TEntry& Entry, std::string& TreeDump, std::string& Text2) {
  try {
    ParseRun run(Text, Entry);
    TreeDump = HasTypeWithoutNumbers(run.Root.get()) ? "(not comparable)" : Dump(run.Root.get());
    TKDBTokenPtr copy(CopyTokenTree(run.Root.get()));
    EXPECT_TRUE(CompareTokenTrees(copy.get(), run.Root.get())) << ToUtf8(Text);
    Text2 = Built(run.Root.get());
    return true;
  } catch (const EKDBException& e) {
    EXPECT_EQ(e.ErrorCode(), SQLErrorCode) << ToUtf8(Text);
    const std::string message = ToUtf8(e.ErrorMsg());
    const bool known = message.find("(Expected ") != std::string::npos ||
                       message.find("(Missing ") != std::string::npos ||
                       message.find("(Invalid expression ") != std::string::npos;
    EXPECT_TRUE(known) << message;
  }
  return false;
}

void Fuzz(const char16_t* const* Texts, size_t Count, const TEntry& Entry, bool RoundTrip, uint32_t Seed) {
  std::mt19937 random(Seed);
  int32_t parsed = 0;
  for (size_t index = 0; index < Count; ++index) {
    for (const KString& text : Mutations(Texts[index], random, 1000)) {
      std::string dump;
      std::string built;
      if (!ParseOrFail(text, Entry, dump, built)) continue;
      ++parsed;
      if (!RoundTrip) continue;
      std::string again;
      std::string rebuilt;
      EXPECT_TRUE(ParseOrFail(FromUtf8(built), Entry, again, rebuilt))
          << "written text does not parse: " << built << " from " << ToUtf8(text);
      if (dump == "(not comparable)") continue;
      EXPECT_EQ(again, dump) << "written text reads back as another tree: " << built << " from "
                             << ToUtf8(text);
    }
  }
  // Some mutations must still parse, or the round trips checked nothing.
  EXPECT_GT(parsed, 0);
}

TEST(ParseFuzz, ExpressionsParseOrFailCleanlyAndReadBack) {
  Fuzz(
      Expressions, std::size(Expressions),
      [](TKDBExprParser& Parser) { return Parser.ParseExpr(ExprOptions); }, true, 1);
}

TEST(ParseFuzz, QueriesParseOrFailCleanlyAndReadBack) {
  Fuzz(
      Queries, std::size(Queries),
      [](TKDBExprParser& Parser) {
        TKDBTokenPtr query = Parser.ParseQuery(ExprOptions);
        if (!Parser.AtEnd()) Parser.ErrorExpected(u"end of expression");
        return query;
      },
      true, 2);
}

TEST(ParseFuzz, ChangesParseOrFailCleanlyAndReadBack) {
  Fuzz(Changes, std::size(Changes), AsStatement(), true, 5);
}

TEST(ParseFuzz, StatementsAndScriptsParseOrFailCleanly) {
  Fuzz(Statements, std::size(Statements), AsStatement(), false, 3);
  Fuzz(Scripts, std::size(Scripts), AsScript(), false, 4);
}

}  // namespace
