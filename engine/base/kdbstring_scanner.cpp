// The SQL text scanner and the statement classifier. The scanner never fails: unterminated
// literals, quoted parameter names and comments simply run to the end of the text, so every
// call ends with Position past what it examined and never beyond length + 1.
#include "engine/base/kdbstring_scanner.h"

#include <iterator>

#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// Reads the scanned text by 1-based positions.
class TSQLCursor {
 public:
  // Position is held by reference, so each step of the cursor is at once the caller's position and
  // no return path has to store it back. A start below 1 is raised to 1 in the caller's variable
  // too.
  TSQLCursor(KStringView SQL, int32_t& Position) : FSQL(SQL), FPosition(Position) {
    if (FPosition < 1) FPosition = 1;
  }

  bool AtEnd() const { return FPosition > Length(); }
  int32_t Length() const { return static_cast<int32_t>(FSQL.size()); }
  char16_t Current() const { return FSQL[static_cast<size_t>(FPosition - 1)]; }
  // The character after the current one, or 0 at the end.
  char16_t Next() const { return FPosition < Length() ? FSQL[static_cast<size_t>(FPosition)] : 0; }
  int32_t Position() const { return FPosition; }
  void Advance(int32_t Count = 1) { FPosition += Count; }
  void AdvanceTo(int32_t Position) { FPosition = Position; }
  // From Start up to the current position.
  KStringView TextFrom(int32_t Start) const {
    // The character at the current position is left out: with Start 3 and the cursor at 6 the
    // piece is characters 3, 4 and 5.
    return FSQL.substr(static_cast<size_t>(Start - 1), static_cast<size_t>(FPosition - Start));
  }
  // Position of the next Ch at or after the current one, or length + 1.
  int32_t Find(char16_t Ch) const {
    size_t found = FSQL.find(Ch, static_cast<size_t>(FPosition - 1));
    return found == KStringView::npos ? Length() + 1 : static_cast<int32_t>(found) + 1;
  }

 private:
  KStringView FSQL;
  int32_t& FPosition;
};

// Passes over a quoted literal that starts at the current position; a doubled quote stays
// inside it.
void SkipLiteral(TSQLCursor& Cursor) {
  const char16_t quote = Cursor.Current();
  Cursor.Advance();
  while (!Cursor.AtEnd()) {
    if (Cursor.Current() == quote) {
      // Next gives 0 at the end of the text, so a closing quote that is the last character still
      // ends the literal. In 'a''b' the quote at 3 is followed by another at 4 and both are
      // passed; the one at 6 closes and leaves the cursor at 7.
      if (Cursor.Next() != quote) {
        Cursor.Advance();
        return;
      }
      Cursor.Advance();
    }
    Cursor.Advance();
  }
}

// Passes over white space or a comment at the current position; False when there is none.
bool SkipLayout(TSQLCursor& Cursor) {
  const char16_t ch = Cursor.Current();
  if (ch <= 32) {
    Cursor.Advance();
  } else if (ch == u'-' && Cursor.Next() == u'-') {
    // The line break is left for the white-space step.
    while (!Cursor.AtEnd() && Cursor.Current() != u'\r' && Cursor.Current() != u'\n') Cursor.Advance();
  } else if (ch == u'/' && Cursor.Next() == u'*') {
    // Both opening characters go first, so a slash right behind the opening star does not close
    // the comment.
    Cursor.Advance(2);
    while (!Cursor.AtEnd() && !(Cursor.Current() == u'*' && Cursor.Next() == u'/')) Cursor.Advance();
    // Without a closing mark the cursor is already at length + 1, and two more steps would carry
    // it past the promised limit.
    if (!Cursor.AtEnd()) Cursor.Advance(2);
  } else {
    return false;
  }
  return true;
}

// The name of a parameter whose colon is at the current position; the cursor ends after it.
KString ReadParamName(TSQLCursor& Cursor) {
  Cursor.Advance();
  if (!Cursor.AtEnd() && Cursor.Current() == u'"') {
    Cursor.Advance();
    const int32_t start = Cursor.Position();
    // The first double quote after the opening one ends the name. With no closing quote Find gives
    // length + 1 and the name is the rest of the text.
    Cursor.AdvanceTo(Cursor.Find(u'"'));
    KString name(Cursor.TextFrom(start));
    if (!Cursor.AtEnd()) Cursor.Advance();
    return name;
  }
  // A colon with no identifier character behind it yields an empty name and a cursor one past the
  // colon; ParseSQLText then treats the colon as ordinary text, so := comes through unchanged.
  const int32_t start = Cursor.Position();
  while (!Cursor.AtEnd() && IsIdentifierChar(Cursor.Current())) Cursor.Advance();
  return KString(Cursor.TextFrom(start));
}

}  // namespace

// One loop serves all modes; they differ in what is copied to Result and in which branch returns.
// The order of the tests carries the rules: layout and literals are consumed whole before the
// terminator is looked at, so a semicolon in a comment or a quoted text does not end a statement.
void ParseSQLText(KStringView SQL, int32_t& Position, TParams* Params, KString& Result, bool SingleToken,
                  bool WordOnly, char16_t Terminator, bool StatementMode,
                  const TKDBSQLParamHandler& OnParam) {
  Result.clear();
  const bool copying = !SingleToken && !WordOnly;
  TSQLCursor cursor(SQL, Position);
  while (!cursor.AtEnd()) {
    const int32_t start = cursor.Position();
    if (SkipLayout(cursor)) {
      if (copying) Result += cursor.TextFrom(start);
      continue;
    }
    const char16_t ch = cursor.Current();
    if (ch == u'\'' || ch == u'"') {
      SkipLiteral(cursor);
      if (SingleToken) {
        Result = cursor.TextFrom(start);
        return;
      }
      if (copying) Result += cursor.TextFrom(start);
    } else if (ch == u':') {
      // The whole parameter is consumed here, so a WordOnly scan steps over :ID and does not
      // return ID as a word.
      const KString name = ReadParamName(cursor);
      if (StatementMode || name.empty()) {
        // Kept as written, quotes and all, so the statement still means what it said.
        if (copying) Result += cursor.TextFrom(start);
      } else {
        // Reported per occurrence and in text order, without looking for repeats: A = :ID OR B =
        // :ID calls the handler twice and puts in two question marks, so the nth call belongs to
        // the nth mark put in.
        if (OnParam) OnParam(name, SQLParamTypeInput, Params);
        if (copying) Result += u'?';
      }
    } else if (ch == Terminator) {
      // Stepping first leaves Position on the character behind the terminator, where the next
      // StatementMode call starts: A;B gives A with Position 3, then B with Position 4.
      cursor.Advance();
      if (StatementMode) return;
      if (copying) Result += ch;
    } else if (IsIdentifierChar(ch)) {
      while (!cursor.AtEnd() && IsIdentifierChar(cursor.Current())) cursor.Advance();
      Result += cursor.TextFrom(start);
      if (WordOnly || SingleToken) return;
    } else {
      cursor.Advance();
      if (SingleToken) {
        Result = ch;
        return;
      }
      if (copying) Result += ch;
    }
  }
}

KString ReadSQLWord(KStringView SQL, int32_t& Position) {
  KString word;
  ParseSQLText(SQL, Position, nullptr, word, false, true, u';', false, nullptr);
  return word;
}

KString ReadSQLWordQuoted(KStringView SQL, int32_t& Position) {
  KString token;
  ParseSQLText(SQL, Position, nullptr, token, true, false, u';', false, nullptr);
  return token;
}

// At the end of the text the result is what was left, possibly empty. An empty result alone does
// not mean the end, since two terminators in a row also give one; Position tells the two apart.
KString ReadSQLStatement(KStringView SQL, int32_t& Position, char16_t Terminator) {
  KString statement;
  ParseSQLText(SQL, Position, nullptr, statement, false, false, Terminator, true, nullptr);
  return statement;
}

namespace {

struct TWordKind {
  const char16_t* Word;
  TKDBSQLStatementType Kind;
};

// The object words of DROP, ALTER and RENAME, in the order of their statement kinds.
constexpr const char16_t* kObjectWords[] = {u"DATABASE", u"USER",  u"ROLE",    u"JOB",      u"STORE",
                                            u"MODULE",   u"TEXT",  u"WORD",    u"MIGRATOR", u"TABLE",
                                            u"VIEW",     u"INDEX", u"TRIGGER", u"FUNCTION", u"PROCEDURE"};

// Adds the word's place in kObjectWords to the kind for DATABASE. DROP TABLE: TABLE has index 9,
// stDropDatabase is 21, and 30 is stDropTable.
TKDBSQLStatementType ObjectKind(const KString& Word, TKDBSQLStatementType First) {
  for (int32_t index = 0; index < static_cast<int32_t>(std::size(kObjectWords)); ++index)
    if (EqualsIgnoreCase(Word, kObjectWords[index])) return static_cast<TKDBSQLStatementType>(First + index);
  return stUnknown;
}

template <size_t N>
TKDBSQLStatementType KindOf(const KString& Word, const TWordKind (&Table)[N]) {
  for (const TWordKind& entry : Table)
    if (EqualsIgnoreCase(Word, entry.Word)) return entry.Kind;
  return stUnknown;
}

// Statements of one word before the object: first word and the kind when the second is Second.
struct TPairKind {
  const char16_t* First;
  const char16_t* Second;
  TKDBSQLStatementType Kind;
};

// GetSQLStatementType stops at the first entry whose first word matches, so a second entry with
// the same first word would not be reached.
constexpr TPairKind kPairs[] = {
    {u"REPAIR", u"TABLE", stRepairTable},
    {u"VERIFY", u"TABLE", stVerifyTable},
    {u"OPTIMIZE", u"TABLE", stOptimizeTable},
    {u"EMPTY", u"TABLE", stEmptyTable},
    {u"EXPORT", u"TABLE", stExportTable},
    {u"IMPORT", u"TABLE", stImportTable},
    {u"BACKUP", u"DATABASE", stBackupDatabase},
    {u"RESTORE", u"DATABASE", stRestoreDatabase},
    {u"MIGRATE", u"DATABASE", stMigrateDatabase},
    {u"COMPARE", u"DATABASE", stCompareDatabase},
    {u"SAVE", u"UPDATES", stSaveDatabaseUpdates},
    {u"LOAD", u"UPDATES", stLoadDatabaseUpdates},
    {u"COPY", u"FILE", stCopyFile},
};

constexpr TWordKind kSingleWords[] = {
    {u"SELECT", stSelect},
    {u"INSERT", stInsert},
    {u"UPDATE", stUpdate},
    {u"GRANT", stGrant},
    {u"REVOKE", stRevoke},
    {u"PUBLISH", stPublishDatabase},
    {u"UNPUBLISH", stUnpublishDatabase},
};

// CREATE needs its own table: stCreateTextIndex sits between the trigger and function kinds, so
// counting up from the first kind would go wrong there. TEXT is left to the classifier, which
// needs a third word, and TEMPORARY stands for a table without looking at what follows.
constexpr TWordKind kCreateWords[] = {
    {u"DATABASE", stCreateDatabase},   {u"USER", stCreateUser},
    {u"ROLE", stCreateRole},           {u"JOB", stCreateJob},
    {u"STORE", stCreateStore},         {u"MODULE", stCreateModule},
    {u"WORD", stCreateWordGenerator},  {u"MIGRATOR", stCreateMigrator},
    {u"TABLE", stCreateTable},         {u"TEMPORARY", stCreateTable},
    {u"VIEW", stCreateView},           {u"INDEX", stCreateIndex},
    {u"TRIGGER", stCreateTrigger},     {u"FUNCTION", stCreateFunction},
    {u"PROCEDURE", stCreateProcedure},
};

constexpr TWordKind kSetWords[] = {
    {u"MIGRATOR", stSetMigrator},
    {u"BACKUPS", stSetBackupsStore},
    {u"UPDATES", stSetUpdatesStore},
    {u"FILES", stSetFilesStore},
    {u"INFORMATION", stSetInformationCollate},
    {u"STATEMENT", stSetStatementCache},
    {u"PROCEDURE", stSetProcedureCache},
};

constexpr TWordKind kEnableWords[] = {
    {u"JOB", stEnableJob},          {u"JOBS", stEnableJobs},         {u"TRIGGER", stEnableTrigger},
    {u"TRIGGERS", stEnableTiggers}, {u"DEFAULTS", stEnableDefaults}, {u"GENERATED", stEnableGenerated},
};

constexpr TWordKind kDisableWords[] = {
    {u"JOB", stDisableJob},           {u"JOBS", stDisableJobs},         {u"TRIGGER", stDisableTrigger},
    {u"TRIGGERS", stDisableTriggers}, {u"DEFAULTS", stDisableDefaults}, {u"GENERATED", stDisableGenerated},
};

static_assert(stSetProcedureCache == 107, "statement kinds are numbered 0..107");
// A distance of 14 fits the 15 object words, so a kind inserted into or taken out of one of these
// runs stops the build. Two kinds swapped inside a run would pass.
static_assert(stDropProcedure - stDropDatabase == 14 && stAlterProcedure - stAlterDatabase == 14 &&
                  stRenameProcedure - stRenameDatabase == 14,
              "DROP, ALTER and RENAME kinds follow the object words");

}  // namespace

TKDBSQLStatementType GetSQLStatementType(KStringView SQL) {
  int32_t position = 1;
  auto nextWord = [&] { return ReadSQLWord(SQL, position); };
  auto is = [](const KString& Word, const char16_t* Keyword) { return EqualsIgnoreCase(Word, Keyword); };

  const KString first = nextWord();
  if (first.empty()) return stUnknown;
  if (TKDBSQLStatementType kind = KindOf(first, kSingleWords); kind != stUnknown) return kind;
  // The second word is read only after a first word matched; when the loop runs out, it is still
  // unread for the line below.
  for (const TPairKind& pair : kPairs)
    if (is(first, pair.First)) return is(nextWord(), pair.Second) ? pair.Kind : stUnknown;

  const KString second = nextWord();
  // Whatever follows DELETE other than FILE gives stDelete, a missing word included.
  if (is(first, u"DELETE")) return is(second, u"FILE") ? stDeleteFile : stDelete;
  if (is(first, u"CREATE")) {
    if (is(second, u"TEXT")) {
      const KString third = nextWord();
      if (is(third, u"INDEX")) return stCreateTextIndex;
      return is(third, u"FILTER") ? stCreateTextFilter : stUnknown;
    }
    return KindOf(second, kCreateWords);
  }
  if (is(first, u"DROP")) return ObjectKind(second, stDropDatabase);
  if (is(first, u"ALTER")) return ObjectKind(second, stAlterDatabase);
  if (is(first, u"RENAME")) return is(second, u"FILE") ? stRenameFile : ObjectKind(second, stRenameDatabase);
  if (is(first, u"SET")) return KindOf(second, kSetWords);
  if (is(first, u"ENABLE")) return KindOf(second, kEnableWords);
  if (is(first, u"DISABLE")) return KindOf(second, kDisableWords);
  if (is(first, u"DISCONNECT") || is(first, u"REMOVE")) {
    if (!is(second, u"SERVER") || !is(nextWord(), u"SESSION")) return stUnknown;
    return is(first, u"DISCONNECT") ? stDisconnectServerSession : stRemoveServerSession;
  }
  return stUnknown;
}

}  // namespace kdb
