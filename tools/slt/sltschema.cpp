// The file's schema as its statements build it, and the null-type rule: a small parser reads
// the expressions of a statement's clauses (select items, WHERE, ON, HAVING, GROUP BY, ORDER
// BY, SET) by SQL's precedence into a tree of nodes that carry their type class, and each bare
// NULL takes the type of the operand it is compared, combined or listed with. The parser is
// lenient: a clause it cannot read gets no edits, and it never reads past its clause's end, so
// nonsense text gives no rewrite rather than a wrong one.
#include "tools/slt/sltschema.h"

#include <algorithm>

namespace kdb::slt {

namespace {

// Only these four classes can give a NULL its type; tcUnknown and tcNull count as no information,
// so a search for a partner passes over them.
bool IsTyped(TSltTypeClass Class) {
  return Class == tcBoolean || Class == tcInteger || Class == tcFloat || Class == tcText;
}

// A name as the file writes it, quotes taken off, upper-cased.
std::string NameOf(const std::string& Sql, const TSltToken& Token) {
  std::string text = Sql.substr(Token.Start, Token.End - Token.Start);
  // The size test keeps a token of a single quote character from being cut below nothing.
  if (Token.Kind == tkQuoted && text.size() >= 2) text = text.substr(1, text.size() - 2);
  return UpperText(text);
}

bool IsName(const TSltTokens& Tokens, size_t Index) {
  return Index < Tokens.size() && (Tokens[Index].Kind == tkWord || Tokens[Index].Kind == tkQuoted);
}

// Words that end an expression or a select item's alias: clause and statement words.
bool IsClauseWord(const std::string& Upper) {
  // SelectList uses this to tell a bare alias from the start of the next clause, and Primary to
  // refuse such a word as an operand. Quoted names are not tested against it, so a quoted "ORDER"
  // still reads as a name.
  return IsOneOf(Upper, {"FROM",
                         "WHERE",
                         "GROUP",
                         "ORDER",
                         "HAVING",
                         "UNION",
                         "EXCEPT",
                         "INTERSECT",
                         "RANGE",
                         "LIMIT",
                         "OFFSET",
                         "INTO",
                         "NOJOINOPTIMIZE",
                         "JOINOPTIMIZECOSTS",
                         "JOININDEXTHRESHHOLD",
                         "AND",
                         "OR",
                         "THEN",
                         "ELSE",
                         "END",
                         "WHEN",
                         "ON",
                         "JOIN",
                         "INNER",
                         "LEFT",
                         "RIGHT",
                         "CROSS",
                         "ASC",
                         "DESC",
                         "COLLATE",
                         "SET",
                         "VALUES",
                         "AS",
                         "IS",
                         "IN",
                         "BETWEEN",
                         "LIKE",
                         "NOT",
                         "ESCAPE",
                         "SELECT",
                         "ALL",
                         "DISTINCT"});
}

enum TNodeKind : int32_t {
  nkNull,     // a bare NULL
  nkValue,    // a literal, parameter or other leaf of a known class
  nkColumn,   // a column reference (Name its last part)
  nkSign,     // unary + or - over Children[0]
  nkNot,      // NOT over Children[0]
  nkLogic,    // AND, OR
  nkArith,    // + - * / MOD || (Name the operator)
  nkCompare,  // = <> < <= > >= and IS <expression>
  nkLike,     // LIKE, GLOB (Children: value, pattern)
  nkIs,       // IS [NOT] NULL, TRUE, FALSE
  nkBetween,  // value, low, high
  nkIn,       // value, then each element (a sub-query is one element)
  nkCase,     // Children: [operand], WHEN/THEN pairs, [ELSE]
  nkCall,     // a function (Name upper-case) over its arguments
  nkCast,     // CAST(Children[0] AS ...): already typed
  nkQuery,    // a sub-query, typed by its first select item
};

// Nodes live in FNodes and point to each other by index, because the vector moves its elements as
// it grows. Fail fills the fields by position, so their order here and there must agree.
struct TNode {
  TNodeKind Kind = nkValue;
  TSltTypeClass Type = tcUnknown;
  size_t Token = 0;  // nkNull: the NULL's token
  std::string Name;
  std::vector<int32_t> Children;
  bool HasOperand = false;  // nkCase: Children[0] is the simple CASE's operand
  bool HasElse = false;     // nkCase: the last child is the ELSE result
};

enum TClauseContext : int32_t {
  ccValue,      // a select item, GROUP BY or ORDER BY item: a bare NULL there is INTEGER
  ccCondition,  // WHERE, ON, HAVING: BOOLEAN
  ccAssigned,   // the value of UPDATE ... SET: the engine takes a bare NULL
};

// Functions whose result and arguments are text.
bool IsTextFunction(const std::string& Name) {
  // The list decides two things: Call gives the result the text class, and Resolve types a bare
  // NULL as text when it is the first argument.
  return IsOneOf(Name, {"UPPER", "LOWER", "UCASE", "LCASE", "SUBSTRING", "SUBSTR", "ALLTRIM", "LTRIM",
                        "RTRIM", "TRIM", "LEFT", "RIGHT", "CONCAT", "REPLACE", "REPEAT", "QUOTEDSTR"});
}

// Functions whose result has the class of their first typed argument.
bool IsArgumentTypedFunction(const std::string& Name) {
  return IsOneOf(Name, {"SUM", "MIN", "MAX", "AVG", "ABS", "COALESCE", "NULLIF", "IFNULL", "ROUND", "TRUNC",
                        "TRUNCATE", "RUNSUM"});
}

// One object serves one statement. Parsing a clause appends nodes to FNodes; Finish then walks the
// finished tree and records edits in FEdits. Because the edits wait for the whole clause, one that
// fails halfway contributes none of its own, though a sub-query already read inside it keeps its
// edits.
class TNullTyper {
 public:
  TNullTyper(const std::string& Sql, const TSltTokens& Tokens, const TSltSchema& Schema)
      : FSql(Sql), FTokens(Tokens), FSchema(Schema) {
    // Any word that matches a known table counts, wherever it stands in the statement, so no FROM
    // clause has to be parsed. Statement order is kept and becomes the order in which ColumnType
    // searches.
    for (const TSltToken& token : Tokens)
      if ((token.Kind == tkWord || token.Kind == tkQuoted) && Schema.FindTable(NameOf(Sql, token)) != nullptr)
        FTables.push_back(NameOf(Sql, token));
  }

  // Whether an expression nested deeper than MaxSltNesting levels: its clause was left alone.
  bool ReadTooDeep() const { return FTooDeep; }

  // The first word picks what is read; a statement that starts with none of these words gets no
  // edits.
  std::vector<TSltEdit> Run() {
    const size_t size = FTokens.size();
    if (size == 0) return {};
    if (IsWord(FTokens, 0, "INSERT")) {
      // The rows of VALUES are the engine's to take as written; a SELECT's clauses are read.
      for (size_t index = 1; index < size; ++index) {
        // Whichever word comes first decides: with VALUES before any SELECT, even sub-queries
        // inside the rows stay as written.
        if (IsWord(FTokens, index, "VALUES")) return {};
        if (IsWord(FTokens, index, "SELECT")) {
          ScanRange(index, size);
          break;
        }
      }
    } else if (IsWord(FTokens, 0, "CREATE")) {
      // AS is looked for among tokens 1 to 5, which covers CREATE TEMP TABLE T AS SELECT, where it
      // is token 4.
      for (size_t index = 1; index + 1 < size && index < 6; ++index)
        if (IsWord(FTokens, index, "AS") && IsWord(FTokens, index + 1, "SELECT")) ScanRange(index + 1, size);
    } else if (IsWord(FTokens, 0, "SELECT") || IsSymbol(FTokens, 0, "(") || IsWord(FTokens, 0, "UPDATE") ||
               IsWord(FTokens, 0, "DELETE")) {
      ScanRange(0, size);
    }
    // Edits are not recorded in text order: a sub-query is finished before the clause around it.
    // In NULL IN (SELECT A FROM T WHERE A = NULL) the inner NULL is recorded first.
    std::sort(FEdits.begin(), FEdits.end(),
              [](const TSltEdit& A, const TSltEdit& B) { return A.Start < B.Start; });
    // unique drops only neighbours, so this depends on the sort above; one edit per start position
    // remains.
    FEdits.erase(std::unique(FEdits.begin(), FEdits.end(),
                             [](const TSltEdit& A, const TSltEdit& B) { return A.Start == B.Start; }),
                 FEdits.end());
    return FEdits;
  }

  // Select is the index of the SELECT word. Columns read before an item that cannot be parsed are
  // still returned, so the list may be shorter than the statement's.
  std::vector<TSltColumn> SelectColumns(size_t Select) {
    std::vector<TSltColumn> columns;
    SelectList(Select + 1, FTokens.size(), &columns);
    return columns;
  }

 private:
  // ---- Clauses ----------------------------------------------------------------------------------

  // Reads the clauses in [Begin, End); the class of the first select item it meets.
  TSltTypeClass ScanRange(size_t Begin, size_t End) {
    // The position is a local index rather than FPos, since the clause readers move FPos and a
    // nested sub-query comes back into this function. After a failed clause the scan goes on from
    // where that clause stopped.
    std::vector<TSltColumn> items;
    bool first = true;
    size_t index = Begin;
    while (index < End) {
      if (IsWord(FTokens, index, "SELECT")) {
        // Just the first select list is collected, so a UNION takes its class from its first
        // branch. Later lists are still read for their NULLs.
        index = SelectList(index + 1, End, first ? &items : nullptr);
        first = false;
      } else if (IsWord(FTokens, index, "WHERE") || IsWord(FTokens, index, "HAVING") ||
                 IsWord(FTokens, index, "ON")) {
        index = Clause(index + 1, End, ccCondition);
      } else if ((IsWord(FTokens, index, "GROUP") || IsWord(FTokens, index, "ORDER")) &&
                 IsWord(FTokens, index + 1, "BY")) {
        index = ItemList(index + 2, End);
      } else if (IsWord(FTokens, index, "SET") && IsWord(FTokens, 0, "UPDATE")) {
        // SET starts assignments only in an UPDATE; elsewhere the word is stepped over.
        index = Assignments(index + 1, End);
      } else {
        // Sub-queries in FROM need no handling of their own: stepping forward meets their SELECT,
        // and their expressions stop at the closing parenthesis because no operator matches it.
        ++index;
      }
    }
    return items.empty() ? tcUnknown : items.front().Type;
  }

  // Returns where reading stopped, and never a position before Begin, so ScanRange moves forward
  // whatever the text. Items may be null when the columns are not wanted.
  size_t SelectList(size_t Begin, size_t End, std::vector<TSltColumn>* Items) {
    Start(Begin, End);
    if (At("DISTINCT") || At("ALL")) ++FPos;
    while (FPos < FEnd) {
      TSltColumn column;
      if (AtSymbol("*")) {
        // A star is one column without name or class, however many columns it stands for: SELECT
        // *, A gives two entries.
        ++FPos;
      } else if (IsName(FTokens, FPos) && IsSymbol(FTokens, FPos + 1, ".") &&
                 IsSymbol(FTokens, FPos + 2, "*")) {
        FPos += 3;
      } else {
        const int32_t root = Expression();
        // The items before the bad one were finished one by one and keep their edits and columns.
        if (FFailed) break;
        Finish(root, ccValue);
        column.Type = FNodes[root].Type;
        // A plain column lends its own name, which an alias read below replaces.
        if (FNodes[root].Kind == nkColumn) column.Name = FNodes[root].Name;
      }
      // After AS any word is taken as the alias, clause words included, because its role is
      // certain there.
      if (At("AS") && IsName(FTokens, FPos + 1)) {
        column.Name = NameOf(FSql, FTokens[FPos + 1]);
        FPos += 2;
      } else if (FPos < FEnd && (FTokens[FPos].Kind == tkQuoted ||
                                 (FTokens[FPos].Kind == tkWord && !IsClauseWord(FTokens[FPos].Upper)))) {
        // Without AS the clause-word test is what stops the FROM in SELECT A FROM T from being
        // taken for A's alias.
        column.Name = NameOf(FSql, FTokens[FPos]);
        ++FPos;
      }
      if (Items != nullptr) Items->push_back(column);
      if (!AtSymbol(",")) break;
      ++FPos;
    }
    return std::max(FPos, Begin);
  }

  // For clauses that hold one expression. Text left over after it is not an error; ScanRange
  // simply carries on there.
  size_t Clause(size_t Begin, size_t End, TClauseContext Context) {
    Start(Begin, End);
    const int32_t root = Expression();
    if (!FFailed) Finish(root, Context);
    return std::max(FPos, Begin);
  }

  size_t ItemList(size_t Begin, size_t End) {
    Start(Begin, End);
    while (FPos < FEnd) {
      const int32_t root = Expression();
      if (FFailed) break;
      Finish(root, ccValue);
      // Steps over COLLATE and the collation's name. This must come before the ASC or DESC test,
      // as in ORDER BY A COLLATE X DESC. FPos may pass FEnd here, which At and AtSymbol treat as
      // the end.
      if (At("COLLATE")) FPos += 2;
      if (At("ASC") || At("DESC")) ++FPos;
      if (!AtSymbol(",")) break;
      ++FPos;
    }
    return std::max(FPos, Begin);
  }

  // column = value {, column = value}, up to WHERE.
  size_t Assignments(size_t Begin, size_t End) {
    Start(Begin, End);
    // The target column is skipped unread up to its "=". WHERE is left unconsumed, so that
    // ScanRange then reads it as a condition.
    while (FPos < FEnd && !At("WHERE")) {
      while (FPos < FEnd && !AtSymbol("=") && !At("WHERE")) ++FPos;
      if (!AtSymbol("=")) break;
      ++FPos;
      const int32_t root = Expression();
      if (FFailed) break;
      // In SET A = NULL, B = NULL + 1 the first NULL stays as written, while the second has an
      // operand beside it and becomes CAST(NULL AS INTEGER).
      Finish(root, ccAssigned);
      if (!AtSymbol(",")) break;
      ++FPos;
    }
    return std::max(FPos, Begin);
  }

  // Clearing FFailed lets the next clause be read after a bad one. FNodes is not cleared, because
  // an outer clause may still hold indexes into it while its sub-query is read.
  void Start(size_t Begin, size_t End) {
    FPos = Begin;
    FEnd = std::min(End, FTokens.size());
    FFailed = false;
  }

  // ---- Expressions --------------------------------------------------------------------------------

  bool At(std::string_view Word) const { return FPos < FEnd && IsWord(FTokens, FPos, Word); }
  bool AtSymbol(std::string_view Symbol) const { return FPos < FEnd && IsSymbol(FTokens, FPos, Symbol); }

  // Returns a real node of unknown class, so a caller can look up FNodes at the result without a
  // check; Additive does so with its right operand. The loops test FFailed to stop.
  int32_t Fail() {
    FFailed = true;
    return Add({nkValue, tcUnknown, 0, {}, {}, false, false});
  }

  // May move the nodes, so no reference into FNodes may be held across a call that can parse or
  // add; keep the index instead.
  int32_t Add(TNode Node) {
    FNodes.push_back(std::move(Node));
    return static_cast<int32_t>(FNodes.size() - 1);
  }

  int32_t Node(TNodeKind Kind, TSltTypeClass Type, std::vector<int32_t> Children, std::string Name = {}) {
    TNode node;
    node.Kind = Kind;
    node.Type = Type;
    node.Children = std::move(Children);
    node.Name = std::move(Name);
    return Add(std::move(node));
  }

  // One level deeper into an expression for its lifetime: the parse recurses, and a text nested
  // past MaxSltNesting levels fails its clause before the call stack runs out.
  class TLevel {
   public:
    // The count goes up even on the level that turns out too deep, so the destructor balances it
    // on every way out.
    explicit TLevel(TNullTyper& Typer) : FTyper(Typer) { ++FTyper.FDepth; }
    ~TLevel() { --FTyper.FDepth; }
    // A copy would take its level off twice.
    TLevel(const TLevel&) = delete;
    TLevel& operator=(const TLevel&) = delete;
    // The limit is inclusive: level MaxSltNesting is still read and the next one fails. FDepth
    // falls back as the parse unwinds, but FTooDeep stays set for the caller to ask about.
    bool TooDeep() {
      if (FTyper.FDepth <= MaxSltNesting) return false;
      FTyper.FTooDeep = true;
      return true;
    }

   private:
    TNullTyper& FTyper;
  };

  // OR binds loosest, so it is the outermost loop: A OR B AND C becomes OR(A, AND(B, C)). Chains
  // of one operator are read by looping and use up no nesting levels.
  int32_t Expression() {
    TLevel level(*this);
    if (level.TooDeep()) return Fail();
    int32_t left = And();
    while (!FFailed && At("OR")) {
      ++FPos;
      left = Node(nkLogic, tcBoolean, {left, And()});
    }
    return left;
  }

  int32_t And() {
    int32_t left = Not();
    while (!FFailed && At("AND")) {
      ++FPos;
      left = Node(nkLogic, tcBoolean, {left, Not()});
    }
    return left;
  }

  // NOT covers the whole predicate after it: NOT A = NULL is NOT(A = NULL), and the NULL takes A's
  // class rather than BOOLEAN. Each repeated NOT costs a level because it recurses.
  int32_t Not() {
    if (!At("NOT")) return Predicate();
    TLevel level(*this);
    if (level.TooDeep()) return Fail();
    ++FPos;
    return Node(nkNot, tcBoolean, {Not()});
  }

  bool AtComparison() const {
    if (FPos >= FEnd || FTokens[FPos].Kind != tkSymbol) return false;
    return IsOneOf(FTokens[FPos].Upper, {"=", "<>", "<", "<=", ">", ">=", "!=", "=="});
  }

  // Looping lets one predicate be the left side of the next: A = B IS NULL is read as IS over the
  // comparison. Operands are read by Additive, which leaves AND and OR to the callers.
  int32_t Predicate() {
    int32_t left = Additive();
    while (!FFailed) {
      if (AtComparison()) {
        ++FPos;
        left = Node(nkCompare, tcBoolean, {left, Additive()});
        continue;
      }
      if (At("IS")) {
        ++FPos;
        if (At("NOT")) ++FPos;
        // The NULL of IS NULL is consumed without a node, so it can get no CAST. A negation is not
        // recorded, since it changes no type.
        if (At("NULL") || At("TRUE") || At("FALSE") || At("UNKNOWN")) {
          ++FPos;
          left = Node(nkIs, tcBoolean, {left});
        } else {
          // IS before any other operand acts as a comparison, so a NULL on its left takes the
          // right operand's class.
          left = Node(nkCompare, tcBoolean, {left, Additive()});
        }
        continue;
      }
      // A NOT here belongs to the predicate only if BETWEEN, IN, LIKE, GLOB or NULL follows;
      // otherwise the position is put back before it and the loop ends.
      const size_t before = FPos;
      const bool negated = At("NOT");
      if (negated) ++FPos;
      if (At("BETWEEN")) {
        ++FPos;
        // The low bound must not be read by Expression, which would take BETWEEN's own AND for the
        // logical operator.
        const int32_t low = Additive();
        if (!At("AND")) return Fail();
        ++FPos;
        left = Node(nkBetween, tcBoolean, {left, low, Additive()});
      } else if (At("IN")) {
        ++FPos;
        left = In(left);
      } else if (At("LIKE") || At("GLOB")) {
        ++FPos;
        left = Node(nkLike, tcBoolean, {left, Additive()});
        if (At("ESCAPE")) {
          ++FPos;
          // The escape operand is read to get past it and its node is dropped, so a NULL there
          // stays as written.
          Additive();
        }
      } else if (negated && At("NULL")) {
        ++FPos;
        left = Node(nkIs, tcBoolean, {left});
      } else {
        FPos = before;
        break;
      }
    }
    return left;
  }

  // After IN: a parenthesised list or sub-query, or (POS(t IN s)) an operand.
  int32_t In(int32_t Value) {
    std::vector<int32_t> children{Value};
    if (!AtSymbol("(")) {
      children.push_back(Additive());
      return Node(nkIn, tcBoolean, std::move(children));
    }
    const size_t close = MatchingParen(FTokens, FPos);
    // A parenthesis that does not close inside the range being read fails the clause; the same
    // test guards each place that calls MatchingParen in this class.
    if (close >= FEnd) return Fail();
    if (IsWord(FTokens, FPos + 1, "SELECT")) {
      // The sub-query stands as one element whose class is that of its first select item, so in
      // NULL IN (SELECT A ...) the NULL takes A's class.
      children.push_back(Query(FPos + 1, close));
      FPos = close + 1;
      return Node(nkIn, tcBoolean, std::move(children));
    }
    const size_t end = FEnd;
    // FEnd is drawn in to the closing parenthesis so that no element can read past it. It is put
    // back below on failure too, as the callers rely on their own end.
    FEnd = close;
    ++FPos;
    while (!FFailed && FPos < FEnd) {
      children.push_back(Expression());
      if (!AtSymbol(",")) break;
      ++FPos;
    }
    // Text left before the parenthesis means an element was only partly understood. An empty list
    // passes: the loop does not run and FPos already equals close.
    if (!FFailed && FPos != close) Fail();
    FEnd = end;
    FPos = close + 1;
    return Node(nkIn, tcBoolean, std::move(children));
  }

  // The class of a result. One typed side is enough: 1 + NULL is INTEGER. NULL + NULL stays
  // tcNull, an unknown side with no typed one gives tcUnknown, and 'a' - 1 is tcUnknown because
  // text is taken only by + and ||.
  static TSltTypeClass Combine(const std::string& Operator, TSltTypeClass Left, TSltTypeClass Right) {
    if (Operator == "||") return tcText;
    if (!IsTyped(Left) && !IsTyped(Right))
      return Left == tcUnknown || Right == tcUnknown ? tcUnknown : tcNull;
    if (Left == tcText || Right == tcText) return Operator == "+" ? tcText : tcUnknown;
    // Integer divided by integer is a float in the engine.
    if (Operator == "/" || Left == tcFloat || Right == tcFloat) return tcFloat;
    return tcInteger;
  }

  int32_t Additive() {
    int32_t left = Multiplicative();
    while (!FFailed && (AtSymbol("+") || AtSymbol("-") || AtSymbol("||"))) {
      // Looping makes the operators group to the left, so A - B - NULL pairs the NULL with the
      // class of A - B.
      const std::string op = FTokens[FPos++].Upper;
      const int32_t right = Multiplicative();
      left = Node(nkArith, Combine(op, FNodes[left].Type, FNodes[right].Type), {left, right}, op);
    }
    return left;
  }

  int32_t Multiplicative() {
    int32_t left = Unary();
    // MOD is an operator only here, after an operand. Where an operand is expected, MOD followed
    // by a parenthesis is read by Primary as a function call.
    while (!FFailed && (AtSymbol("*") || AtSymbol("/") || AtSymbol("%") || At("MOD"))) {
      const std::string op = FTokens[FPos++].Upper;
      const int32_t right = Unary();
      left = Node(nkArith, Combine(op, FNodes[left].Type, FNodes[right].Type), {left, right}, op);
    }
    return left;
  }

  int32_t Unary() {
    if (!AtSymbol("+") && !AtSymbol("-") && !AtSymbol("~")) return Primary();
    TLevel level(*this);
    if (level.TooDeep()) return Fail();
    ++FPos;
    const int32_t operand = Unary();
    // The sign passes its operand's class up, so -NULL remains tcNull and types nothing beside it.
    return Node(nkSign, FNodes[operand].Type, {operand});
  }

  int32_t Primary() {
    if (FPos >= FEnd) return Fail();
    const TSltToken& token = FTokens[FPos];
    switch (token.Kind) {
      case tkNumber: {
        const std::string text = FSql.substr(token.Start, token.End - token.Start);
        ++FPos;
        // A point or an exponent makes a FLOAT: 10 is INTEGER, while 1.0 and 1e5 are FLOAT.
        const bool fraction = text.find_first_of(".eE") != std::string::npos;
        return Node(nkValue, fraction ? tcFloat : tcInteger, {});
      }
      case tkString:
        ++FPos;
        return Node(nkValue, tcText, {});
      case tkQuoted:
        return Column();
      case tkSymbol:
        if (AtSymbol("?")) {
          ++FPos;
          // A parameter's class is unknown, so it gives a NULL beside it nothing and NULL = ?
          // falls back to INTEGER.
          return Node(nkValue, tcUnknown, {});
        }
        if (AtSymbol("(")) return Parenthesised();
        return Fail();
      case tkWord:
        break;
    }
    if (At("NULL")) {
      TNode null;
      null.Kind = nkNull;
      null.Type = tcNull;
      // The token index is what Assign later turns into the text range to replace.
      null.Token = FPos++;
      return Add(std::move(null));
    }
    if (At("TRUE") || At("FALSE")) {
      ++FPos;
      return Node(nkValue, tcBoolean, {});
    }
    if (At("NOT")) return Not();
    if (At("CASE")) return Case();
    // LEFT and RIGHT are functions as well as join words.
    if (IsClauseWord(token.Upper) && !At("LEFT") && !At("RIGHT")) return Fail();
    if (IsSymbol(FTokens, FPos + 1, "(")) {
      if (At("CAST")) return Cast();
      if (At("EXISTS")) {
        const size_t close = MatchingParen(FTokens, FPos + 1);
        if (close >= FEnd) return Fail();
        const int32_t query = Query(FPos + 2, close);
        FPos = close + 1;
        // EXISTS is BOOLEAN whatever its sub-query selects; the sub-query's own NULLs were typed
        // while Query read it.
        return Node(nkCall, tcBoolean, {query}, "EXISTS");
      }
      return Call();
    }
    // Any other word counts as a column. One that no known table has gets tcUnknown, which is
    // harmless to its neighbours' typing.
    return Column();
  }

  // Qualifiers are read and dropped: T.A is looked up as A among the tables the statement names.
  // Aliases therefore need no tracking.
  int32_t Column() {
    std::string name = NameOf(FSql, FTokens[FPos++]);
    while (AtSymbol(".") && FPos + 1 < FEnd && IsName(FTokens, FPos + 1)) {
      name = NameOf(FSql, FTokens[FPos + 1]);
      FPos += 2;
    }
    return Node(nkColumn, FSchema.ColumnType(name, FTables), {}, name);
  }

  // "(" a sub-query, an expression or a row value ")": an expression's parentheses leave no
  // node of their own, so a NULL inside them is typed as if they were not there.
  int32_t Parenthesised() {
    const size_t close = MatchingParen(FTokens, FPos);
    if (close >= FEnd) return Fail();
    if (IsWord(FTokens, FPos + 1, "SELECT")) {
      const int32_t query = Query(FPos + 1, close);
      FPos = close + 1;
      return query;
    }
    const size_t end = FEnd;
    FEnd = close;
    ++FPos;
    const int32_t inner = Expression();
    while (!FFailed && AtSymbol(",")) {
      ++FPos;
      // A row value is represented by its first expression. The others are parsed to reach the
      // parenthesis, but their nodes are not linked, so a NULL among them gets no edit.
      Expression();
    }
    if (!FFailed && FPos != close) Fail();
    FEnd = end;
    FPos = close + 1;
    return inner;
  }

  // Reads the sub-query [Begin, End) on its own; the outer clause goes on after it.
  int32_t Query(size_t Begin, size_t End) {
    // ScanRange restarts the shared position, end and failure flag for each clause, so the outer
    // clause's values are saved around it. An unreadable sub-query thus does not fail the outer
    // clause. FDepth is not reset, so nesting through sub-queries counts towards the same limit.
    const size_t pos = FPos;
    const size_t end = FEnd;
    const bool failed = FFailed;
    const TSltTypeClass type = ScanRange(Begin, End);
    FPos = pos;
    FEnd = end;
    FFailed = failed;
    // The node has no children: the NULLs inside were already dealt with, and Resolve must not go
    // in again.
    return Node(nkQuery, type, {});
  }

  int32_t Case() {
    ++FPos;
    TNode node;
    node.Kind = nkCase;
    if (!At("WHEN")) {
      node.HasOperand = true;
      node.Children.push_back(Expression());
    }
    while (!FFailed && At("WHEN")) {
      ++FPos;
      node.Children.push_back(Expression());
      if (!At("THEN")) return Fail();
      ++FPos;
      node.Children.push_back(Expression());
    }
    if (!FFailed && At("ELSE")) {
      ++FPos;
      node.HasElse = true;
      node.Children.push_back(Expression());
    }
    if (FFailed || !At("END")) return Fail();
    ++FPos;
    // The first typed result wins. Without one, an unknown result makes the CASE tcUnknown, and it
    // stays tcNull when the results are NULLs: CASE WHEN A THEN NULL ELSE 1 END is INTEGER.
    node.Type = tcNull;
    for (int32_t result : CaseResults(node)) {
      if (IsTyped(FNodes[result].Type)) {
        node.Type = FNodes[result].Type;
        break;
      }
      if (FNodes[result].Type == tcUnknown) node.Type = tcUnknown;
    }
    return Add(std::move(node));
  }

  // The THEN and ELSE children. For an operand, two WHEN/THEN pairs and an ELSE there are six
  // children: first is 1, pairsEnd is 5, so indexes 2 and 4 are taken, then the last.
  static std::vector<int32_t> CaseResults(const TNode& Case) {
    std::vector<int32_t> results;
    const size_t first = Case.HasOperand ? 1 : 0;
    const size_t pairsEnd = Case.Children.size() - (Case.HasElse ? 1 : 0);
    for (size_t index = first + 1; index < pairsEnd; index += 2) results.push_back(Case.Children[index]);
    if (Case.HasElse) results.push_back(Case.Children.back());
    return results;
  }

  // The operand and the WHEN values it is compared with, which share one type. Empty for a CASE
  // without operand, whose WHENs are conditions instead.
  static std::vector<int32_t> CaseValues(const TNode& Case) {
    std::vector<int32_t> values;
    if (!Case.HasOperand) return values;
    values.push_back(Case.Children[0]);
    const size_t pairsEnd = Case.Children.size() - (Case.HasElse ? 1 : 0);
    for (size_t index = 1; index < pairsEnd; index += 2) values.push_back(Case.Children[index]);
    return values;
  }

  int32_t Cast() {
    const size_t close = MatchingParen(FTokens, FPos + 1);
    if (close >= FEnd) return Fail();
    const size_t end = FEnd;
    FEnd = close;
    FPos += 2;
    const int32_t operand = Expression();
    const bool typed = !FFailed && At("AS") && FPos + 1 < FEnd;
    // Only the first word of the type is looked at, so VARCHAR(20) is text by its VARCHAR.
    const TSltTypeClass type = typed ? TypeClassOf(FTokens[FPos + 1].Upper) : tcUnknown;
    FEnd = end;
    FPos = close + 1;
    // The operand stays a child so that NULLs deeper inside it are typed; a NULL directly under
    // the CAST is left alone by Resolve.
    return typed ? Node(nkCast, type, {operand}) : Fail();
  }

  int32_t Call() {
    const std::string name = FTokens[FPos].Upper;
    const size_t close = MatchingParen(FTokens, FPos + 1);
    if (close >= FEnd) return Fail();
    const size_t end = FEnd;
    FEnd = close;
    // Steps over the name and its parenthesis; the arguments end at FEnd, now the closing one.
    FPos += 2;
    if (At("DISTINCT") || At("ALL")) ++FPos;
    std::vector<int32_t> arguments;
    while (!FFailed && FPos < FEnd) {
      // Separating words of the engine's and other functions' argument syntax.
      if (AtSymbol("*") || AtSymbol(",") || At("FROM") || At("FOR") || At("USING") || At("WITH") ||
          At("TO") || At("AS") || At("LEADING") || At("TRAILING") || At("BOTH")) {
        // Separators are skipped wherever they stand, so TRIM(LEADING 'x' FROM A) yields the
        // arguments 'x' and A. Each pass either moves on or fails, which ends the loop.
        ++FPos;
        continue;
      }
      arguments.push_back(Expression());
    }
    FEnd = end;
    FPos = close + 1;
    if (FFailed) return Fail();
    // A function on none of the lists keeps tcUnknown and so types no NULL beside it.
    TSltTypeClass type = tcUnknown;
    if (IsTextFunction(name)) {
      type = tcText;
    } else if (IsOneOf(name, {"COUNT", "LENGTH", "CHAR_LENGTH", "CHARACTER_LENGTH", "POS", "POSITION",
                              "OCCURS", "SIGN", "INSTR"})) {
      type = tcInteger;
    } else if (IsArgumentTypedFunction(name)) {
      // SUM(NULL) stays tcNull, while COALESCE(NULL, 1.5) is FLOAT from its second argument.
      type = tcNull;
      for (int32_t argument : arguments)
        if (IsTyped(FNodes[argument].Type)) {
          type = FNodes[argument].Type;
          break;
        }
    }
    return Node(nkCall, type, std::move(arguments), name);
  }

  // ---- Typing the NULLs ---------------------------------------------------------------------------

  // A NULL, maybe under signs (parentheses leave no node).
  bool IsBareNull(int32_t Index) const {
    // Call this before Assign: it is the test that a node leads down to a NULL token.
    const TNode& node = FNodes[Index];
    if (node.Kind == nkNull) return true;
    return node.Kind == nkSign && IsBareNull(node.Children[0]);
  }

  // The first typed class among Candidates; Fallback when none is.
  TSltTypeClass FirstTyped(const std::vector<int32_t>& Candidates, TSltTypeClass Fallback) const {
    for (int32_t candidate : Candidates)
      if (IsTyped(FNodes[candidate].Type)) return FNodes[candidate].Type;
    return Fallback;
  }

  // Index must satisfy IsBareNull. Other nodes leave Token at 0, and the edit would then replace
  // the statement's first token.
  void Assign(int32_t Index, TSltTypeClass Type) {
    const TNode& node = FNodes[Index];
    if (node.Kind == nkSign) {
      // A sign needs a number under it.
      Assign(node.Children[0], Type == tcFloat ? tcFloat : tcInteger);
      return;
    }
    if (!IsTyped(Type)) Type = tcInteger;
    const TSltToken& token = FTokens[node.Token];
    // Just the NULL itself is replaced, so signs and parentheses around it stay: -NULL becomes
    // -CAST(NULL AS INTEGER). The node keeps class tcNull, so the order in which NULLs are
    // assigned does not affect other types.
    FEdits.push_back({token.Start, token.End, std::string("CAST(NULL AS ") + CastTypeOf(Type) + ")"});
  }

  // Types each bare NULL among Group by the first typed member of the group.
  void AssignGroup(const std::vector<int32_t>& Group, TSltTypeClass Fallback) {
    const TSltTypeClass type = FirstTyped(Group, Fallback);
    for (int32_t member : Group)
      if (IsBareNull(member)) Assign(member, type);
  }

  void Finish(int32_t Root, TClauseContext Context) {
    if (IsBareNull(Root)) {
      // A NULL that is the whole expression has no partner, so its clause decides: WHERE NULL
      // becomes a BOOLEAN cast and SELECT NULL an INTEGER one.
      if (Context != ccAssigned) Assign(Root, Context == ccCondition ? tcBoolean : tcInteger);
      return;
    }
    Resolve(Root);
  }

  // Types the bare NULLs directly under a node from their siblings, then goes down into the other
  // children. It reads the classes set while parsing and adds no nodes.
  void Resolve(int32_t Index) {
    const TNode node = FNodes[Index];
    const std::vector<int32_t>& children = node.Children;
    switch (node.Kind) {
      case nkCompare:
      case nkArith:
      case nkLike:
        if (children.size() == 2) {
          const TSltTypeClass fallback = node.Kind == nkLike ? tcText : tcInteger;
          // Each side looks to the other: for a FLOAT column A, A = NULL gives CAST(NULL AS
          // FLOAT). With NULL on both sides the fallback applies, which is text for LIKE and
          // INTEGER otherwise.
          if (IsBareNull(children[0])) Assign(children[0], FirstTyped({children[1]}, fallback));
          if (IsBareNull(children[1])) Assign(children[1], FirstTyped({children[0]}, fallback));
        }
        break;
      case nkBetween:
        for (size_t index = 0; index < children.size(); ++index) {
          if (!IsBareNull(children[index])) continue;
          std::vector<int32_t> others;
          for (size_t other = 0; other < children.size(); ++other)
            if (other != index) others.push_back(children[other]);
          // The others are searched in the order value, low, high, so in A BETWEEN NULL AND 5 a
          // typed A wins over the 5.
          Assign(children[index], FirstTyped(others, tcInteger));
        }
        break;
      case nkIn:
        if (!children.empty()) {
          const std::vector<int32_t> elements(children.begin() + 1, children.end());
          if (IsBareNull(children[0])) Assign(children[0], FirstTyped(elements, tcInteger));
          // The tested value's class goes before that of the elements. In NULL IN (1.5, NULL) the
          // value has none, so 1.5 makes both NULLs FLOAT.
          const TSltTypeClass type =
              IsTyped(FNodes[children[0]].Type) ? FNodes[children[0]].Type : FirstTyped(elements, tcInteger);
          for (int32_t element : elements)
            if (IsBareNull(element)) Assign(element, type);
        }
        break;
      case nkLogic:
      case nkNot:
        for (int32_t child : children)
          if (IsBareNull(child)) Assign(child, tcBoolean);
        break;
      case nkCase: {
        AssignGroup(CaseValues(node), tcInteger);
        if (!node.HasOperand) {
          // The WHENs of a CASE without operand sit at even indexes. Leaving out the ELSE matters:
          // with one pair and an ELSE, index 2 is a result and not a condition.
          const size_t pairsEnd = children.size() - (node.HasElse ? 1 : 0);
          for (size_t index = 0; index < pairsEnd; index += 2)
            if (IsBareNull(children[index])) Assign(children[index], tcBoolean);
        }
        // Results are grouped apart from the tested values, since CASE A WHEN 1 THEN 'x' mixes
        // classes legitimately.
        AssignGroup(CaseResults(node), tcInteger);
        break;
      }
      case nkCall:
        if (IsOneOf(node.Name, {"COALESCE", "NULLIF", "IFNULL"})) {
          AssignGroup(children, tcInteger);
        } else {
          // Past the first argument a bare NULL becomes INTEGER: in SUBSTRING(NULL, NULL) the
          // first gets VARCHAR(1) and the second INTEGER.
          const TSltTypeClass type = IsTextFunction(node.Name) ? tcText : tcInteger;
          for (size_t index = 0; index < children.size(); ++index)
            if (IsBareNull(children[index])) Assign(children[index], index == 0 ? type : tcInteger);
        }
        break;
      case nkNull:
      case nkValue:
      case nkColumn:
      case nkSign:
      case nkIs:
      case nkCast:
      case nkQuery:
        // These kinds offer their children no type, but the loop below still goes into them: in A
        // + NULL IS NULL the sum under the IS is resolved.
        break;
    }
    // A bare NULL still met here was either assigned above or is meant to stay, as in NULL IS NULL
    // or CAST(NULL AS FLOAT).
    for (int32_t child : children)
      if (!IsBareNull(child)) Resolve(child);
  }

  // The text, tokens and schema are borrowed and must outlive the object.
  const std::string& FSql;
  const TSltTokens& FTokens;
  const TSltSchema& FSchema;
  std::vector<std::string> FTables;  // upper-case names of the file's tables the statement names
  // Grows over the whole statement, so indexes stay good for the object's life.
  std::vector<TNode> FNodes;
  std::vector<TSltEdit> FEdits;
  size_t FPos = 0;
  // The end of what may be read now: the clause's end, or the closing parenthesis of the group
  // being read.
  size_t FEnd = 0;
  // Set once a clause cannot be read and cleared by Start; while it is set, results are
  // placeholders and must not be finished.
  bool FFailed = false;
  int32_t FDepth = 0;     // expression levels the parse stands in
  bool FTooDeep = false;  // some clause nested past MaxSltNesting
};

}  // namespace

TSltTypeClass TypeClassOf(const std::string& UpperTypeName) {
  // Expects the name in upper case. A name on no list, such as DATE, gives tcUnknown, so NULLs
  // beside such a column fall back rather than take its type.
  if (IsOneOf(UpperTypeName, {"INTEGER", "INT", "SMALLINT", "BIGINT", "TINYINT", "MEDIUMINT", "SIGNED"}))
    return tcInteger;
  if (IsOneOf(UpperTypeName, {"FLOAT", "REAL", "DOUBLE", "DECIMAL", "NUMERIC", "MONEY"})) return tcFloat;
  if (IsOneOf(UpperTypeName, {"VARCHAR", "CHAR", "CHARACTER", "TEXT", "CLOB", "NVARCHAR", "NCHAR", "STRING"}))
    return tcText;
  if (IsOneOf(UpperTypeName, {"BOOLEAN", "BOOL"})) return tcBoolean;
  return tcUnknown;
}

const char* CastTypeOf(TSltTypeClass Class) {
  switch (Class) {
    case tcBoolean:
      return "BOOLEAN";
    case tcFloat:
      return "FLOAT";
    case tcText:
      // The length is nominal, as the value being cast is NULL.
      return "VARCHAR(1)";
    case tcUnknown:
    case tcNull:
    case tcInteger:
      break;
  }
  // Classes that carry no type share INTEGER, the same fallback that Assign uses.
  return "INTEGER";
}

// ---- TSltSchema ------------------------------------------------------------------------------------

void TSltSchema::Learn(const std::string& Sql, const TSltTokens& Tokens) {
  // The names leading each item of the parenthesised list that opens at Open; items that do not
  // begin with a name are left out.
  const auto columnList = [&](size_t Open) {
    std::vector<std::string> columns;
    for (const auto& [first, last] : Arguments(Tokens, Open))
      if (IsName(Tokens, first)) columns.push_back(NameOf(Sql, Tokens[first]));
    return columns;
  };
  if (IsWord(Tokens, 0, "DROP") && (IsWord(Tokens, 1, "TABLE") || IsWord(Tokens, 1, "VIEW")) &&
      IsName(Tokens, 2)) {
    FTables.erase(NameOf(Sql, Tokens[2]));
    return;
  }
  if (IsWord(Tokens, 0, "ALTER") && IsWord(Tokens, 1, "TABLE") && IsName(Tokens, 2)) {
    const auto found = FTables.find(NameOf(Sql, Tokens[2]));
    // A table the schema has not learned is ignored rather than created.
    if (found == FTables.end()) return;
    if (IsWord(Tokens, 3, "DROP") && IsWord(Tokens, 4, "CONSTRAINT") && IsName(Tokens, 5))
      found->second.Keys.erase(NameOf(Sql, Tokens[5]));
    if (IsWord(Tokens, 3, "ADD") && IsWord(Tokens, 4, "CONSTRAINT") && IsName(Tokens, 5)) {
      // In ALTER TABLE T ADD CONSTRAINT C UNIQUE (A) the parenthesis is token 7; PRIMARY KEY is
      // one word longer and moves it to 8.
      size_t open = 7;
      if (IsWord(Tokens, 6, "PRIMARY") && IsWord(Tokens, 7, "KEY")) open = 8;
      if ((IsWord(Tokens, 6, "UNIQUE") || open == 8) && IsSymbol(Tokens, open, "("))
        found->second.Keys[NameOf(Sql, Tokens[5])] = columnList(open);
    }
    return;
  }
  if (!IsWord(Tokens, 0, "CREATE")) return;
  size_t index = 1;
  if (IsWord(Tokens, index, "TEMP") || IsWord(Tokens, index, "TEMPORARY")) ++index;
  const bool view = IsWord(Tokens, index, "VIEW");
  if ((!view && !IsWord(Tokens, index, "TABLE")) || !IsName(Tokens, index + 1)) return;
  TSltTable table;
  // The name is kept as the file writes it, while the map's key is upper-cased when the table is
  // stored.
  table.Name = TextOf(Sql, Tokens, index + 1, index + 1);
  table.IsView = view;
  index += 2;
  std::vector<std::string> names;
  if (IsSymbol(Tokens, index, "(")) {
    const size_t close = MatchingParen(Tokens, index);
    for (const auto& [first, last] : Arguments(Tokens, index)) {
      size_t at = first;
      // A key without a name is numbered by the keys found so far, "#0" for the first; a
      // CONSTRAINT name replaces this.
      std::string keyName = "#" + std::to_string(table.Keys.size());
      if (IsWord(Tokens, at, "CONSTRAINT") && IsName(Tokens, at + 1)) {
        keyName = NameOf(Sql, Tokens[at + 1]);
        at += 2;
      }
      if (view) {
        // A view's list holds bare names; their types come from its SELECT further down.
        if (IsName(Tokens, at)) names.push_back(NameOf(Sql, Tokens[at]));
        continue;
      }
      if (IsWord(Tokens, at, "PRIMARY") || IsWord(Tokens, at, "UNIQUE")) {
        // Searching for the parenthesis serves both UNIQUE (A) and PRIMARY KEY (A), where it
        // stands at different distances.
        for (size_t open = at; open < last; ++open)
          if (IsSymbol(Tokens, open, "(")) {
            table.Keys[keyName] = columnList(open);
            break;
          }
        continue;
      }
      // Table constraints are not columns and must not be learned as such.
      if (IsWord(Tokens, at, "CHECK") || IsWord(Tokens, at, "FOREIGN") || !IsName(Tokens, at)) continue;
      TSltColumn column;
      column.Name = NameOf(Sql, Tokens[at]);
      if (at + 1 < last && Tokens[at + 1].Kind == tkWord) column.Type = TypeClassOf(Tokens[at + 1].Upper);
      // Starts after the name and type: in A INTEGER PRIMARY KEY the word PRIMARY is at + 2, and A
      // becomes a key of one column.
      for (size_t word = at + 2; word < last; ++word)
        if (IsWord(Tokens, word, "UNIQUE") ||
            (IsWord(Tokens, word, "PRIMARY") && IsWord(Tokens, word + 1, "KEY")))
          table.Keys[keyName] = {column.Name};
      table.Columns.push_back(column);
    }
    index = close + 1;
  }
  if (view) {
    while (index < Tokens.size() && !IsWord(Tokens, index, "SELECT")) ++index;
    // A view without a SELECT is not stored at all.
    if (index == Tokens.size()) return;
    // The view itself is not in the schema yet, so its columns are typed from what earlier
    // statements made.
    table.Columns = SelectItemColumns(Sql, Tokens, index, *this);
    // The listed names replace the SELECT's by position; the shorter of the two lists sets how
    // many.
    for (size_t column = 0; column < names.size() && column < table.Columns.size(); ++column)
      table.Columns[column].Name = names[column];
  }
  // Takes the place of an earlier entry of that name. std::move is only a cast, so table.Name is
  // still whole when the key is made from it; the move happens in the assignment afterwards.
  FTables[UpperText(table.Name)] = std::move(table);
}

const TSltTable* TSltSchema::FindTable(const std::string& Name) const {
  // Any letter case finds the table. The result points into the map and must not be kept past a
  // Learn that drops it.
  const auto found = FTables.find(UpperText(Name));
  return found == FTables.end() ? nullptr : &found->second;
}

TSltTypeClass TSltSchema::ColumnType(const std::string& Column,
                                     const std::vector<std::string>& Preferred) const {
  // Column is compared as given and must already be upper-case, as NameOf makes it.
  const auto typeIn = [&](const TSltTable& Table) {
    for (const TSltColumn& column : Table.Columns)
      if (column.Name == Column) return column.Type;
    return tcUnknown;
  };
  // The statement's own tables go first: with A INTEGER in T1 and A VARCHAR in T2, a statement
  // naming only T2 gets text. A match of unknown class does not end the search.
  for (const std::string& name : Preferred)
    if (const TSltTable* table = FindTable(name))
      if (const TSltTypeClass type = typeIn(*table); type != tcUnknown) return type;
  // Falls back to any learned table that has a column of this name with a known class.
  for (const auto& [name, table] : FTables)
    if (const TSltTypeClass type = typeIn(table); type != tcUnknown) return type;
  return tcUnknown;
}

std::vector<TSltEdit> NullTypeEdits(const std::string& Sql, const TSltTokens& Tokens,
                                    const TSltSchema& Schema, bool& TooDeep) {
  TNullTyper typer(Sql, Tokens, Schema);
  std::vector<TSltEdit> edits = typer.Run();
  // Has an answer only after Run has parsed the clauses. Edits from the clauses that could be read
  // are returned even when this is true.
  TooDeep = typer.ReadTooDeep();
  return edits;
}

std::vector<TSltColumn> SelectItemColumns(const std::string& Sql, const TSltTokens& Tokens, size_t Select,
                                          const TSltSchema& Schema) {
  // The select list is parsed by the same typer, so expressions get their classes by the same
  // rules; any edits it records are dropped with the temporary object.
  return TNullTyper(Sql, Tokens, Schema).SelectColumns(Select);
}

}  // namespace kdb::slt
