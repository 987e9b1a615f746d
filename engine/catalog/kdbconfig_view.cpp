#include "engine/catalog/kdbconfig_view.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

// ---- TKDBViewDefinition ----------------------------------------------------------------------

TKDBViewDefinition::TKDBViewDefinition(TKDBView* View) : TKDBCatalogExpr(View), FView(View) {}

// Puts the view's name first, so a view Orders gives the text Orders view.
KString TKDBViewDefinition::ReadTypeName() const {
  return FView->ReadName() + u" view";
}

// Uses the active parser when there is one and the inherited parse otherwise. The parser must be
// initialized with this expression before ParseQuery, and release passes ownership of the tree to
// the caller as a plain pointer.
TKDBExprToken* TKDBViewDefinition::Parse() {
  RestoreCatalog();
  TKDBExprParser* parser = ActiveParser();
  if (parser == nullptr) return TKDBCatalogExpr::Parse();
  parser->Initialize(this);
  return parser
      ->ParseQuery(TKDBParseOptions{} + poAllowQueries + poAllowSchemaQualifier + poAllowTableQualifier)
      .release();
}

// Records a table the query names. Temporary views keep no references, and a derived table is no
// object of a schema. The lookups are quiet: a name not found is simply not recorded. A table
// named twice is added twice here, and RebuildFromQuery removes the repeat.
void TKDBViewDefinition::TableFound(TKDBExprToken* Token) {
  TKDBCatalogExpr::TableFound(Token);
  if (FView->ReadTemporary() || Token == nullptr || Token->ReadTokenOperator() == toDERIVED) return;
  TKDBCatalog* catalog = GetTokenCatalog(Token);
  if (catalog == nullptr) return;
  TKDBSchema* schema = catalog->GetTokenSchema(Token, false);
  if (schema == nullptr) return;
  if (TKDBConfigObject* table = schema->ReadVirtualTables()->FindByName(Token->ReadName(), false))
    FView->FReferencedTables->Add(table);
}

// Only toUDF tokens are recorded, and they are looked up in the default schema of the expression's
// own catalog, whereas TableFound follows the catalog and schema of the token.
void TKDBViewDefinition::FunctionFound(TKDBExprToken* Token) {
  TKDBCatalogExpr::FunctionFound(Token);
  if (FView->ReadTemporary() || Token == nullptr || Token->ReadTokenOperator() != toUDF) return;
  TKDBCatalog* catalog = ReadCatalog();
  if (catalog == nullptr) return;
  if (TKDBConfigObject* function =
          catalog->ReadDefaultSchema()->ReadFunctions()->FindByName(Token->ReadName(), false))
    FView->FReferencedFunctions->Add(function);
}

// Runs while the definition still counts as compiling, which is why ReadQueryTokens also accepts
// that state.
void TKDBViewDefinition::AfterCompile() {
  TKDBCatalogExpr::AfterCompile();
  FView->RebuildFromQuery();
}

void TKDBViewDefinition::AfterDecompile() {
  TKDBCatalogExpr::AfterDecompile();
  // TableFound and FunctionFound only append, so without this the next compile would add to
  // references from the previous query.
  FView->FReferencedTables->Clear();
  FView->FReferencedFunctions->Clear();
}

// ---- TKDBView --------------------------------------------------------------------------------

TKDBView::TKDBView(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog)
    : TKDBVirtualTable(OwnerConfig, OwnerUser, OwnerCatalog),
      FDefinition(std::make_unique<TKDBViewDefinition>(this)),
      FReferencedTables(std::make_unique<TKDBSelectedConfigObjects>(OwnerConfig)),
      FReferencedFunctions(std::make_unique<TKDBSelectedConfigObjects>(OwnerConfig)) {
  // The definition gets the catalog only when there is one. Both selections take the view as
  // parent, and they list objects that belong to the schema, not to the view.
  if (OwnerCatalog != nullptr) FDefinition->WriteCatalog(OwnerCatalog);
  FReferencedTables->WriteParent(this);
  FReferencedFunctions->WriteParent(this);
}

namespace {

// Sorting by id brings repeats side by side, where comparing neighbours finds them. Ids 7, 3, 7
// become 3, 7, 7, and the last is deleted, leaving 3, 7.
void SortByIDWithoutRepeats(TKDBSelectedConfigObjects& Selection) {
  Selection.Sort([](TKDBConfigObject* A, TKDBConfigObject* B) {
    return A->ReadID() < B->ReadID() ? -1 : (A->ReadID() > B->ReadID() ? 1 : 0);
  });
  // Runs from the end so that a deletion does not shift the positions still to be visited.
  for (int32_t i = Selection.ReadCount() - 1; i > 0; --i)
    if (Selection.GetObject(i) == Selection.GetObject(i - 1)) Selection.Delete(i);
}

}  // namespace

// Tells whether the stored columns still match the query. It builds the result into a scratch view
// and compares the two column lists by position, so the same columns in another order count as
// different. A change between live and built result is enough by itself.
bool TKDBView::ResultDiffers(TKDBExprToken* Query, bool Live) {
  if (FUpdateable != Live) return true;
  // The result the query gives now, shaped as the rebuild would shape it.
  // Outside every list, so it never marks the catalog modified.
  TKDBView scratch(ReadConfig(), nullptr, ReadCatalog());
  scratch.WriteName(ReadName());
  if (Live)
    ReadCatalog()->BuildLiveResultTable(Query, scratch);
  else
    ReadCatalog()->BuildResultTable(Query, scratch, true, false);
  std::vector<TKDBColumn*> mine, theirs;
  // Hidden columns are left out on both sides, so only the columns a reader of the view can see
  // decide the outcome.
  for (TKDBConfigObject* item : ReadColumns()->Items())
    if (!item->ReadHidden()) mine.push_back(static_cast<TKDBColumn*>(item));
  for (TKDBConfigObject* item : scratch.ReadColumns()->Items())
    if (!item->ReadHidden()) theirs.push_back(static_cast<TKDBColumn*>(item));
  if (mine.size() != theirs.size()) return true;
  for (size_t i = 0; i < mine.size(); ++i) {
    TKDBColumn* a = mine[i];
    TKDBColumn* b = theirs[i];
    if (!EqualsIgnoreCase(a->ReadName(), b->ReadName()) || a->ReadDataType() != b->ReadDataType() ||
        a->ReadSubType() != b->ReadSubType() || a->ReadLength() != b->ReadLength() ||
        a->ReadScale() != b->ReadScale() || a->ReadCollation() != b->ReadCollation())
      return true;
  }
  return false;
}

// Brings the columns in line with the freshly compiled query. It needs both a catalog and a tree;
// without either, only the reference lists are tidied.
void TKDBView::RebuildFromQuery() {
  SortByIDWithoutRepeats(*FReferencedTables);
  SortByIDWithoutRepeats(*FReferencedFunctions);
  TKDBCatalog* catalog = ReadCatalog();
  TKDBExprToken* query = FDefinition->ReadTokens();
  if (catalog == nullptr || query == nullptr) return;
  int32_t liveIndex = -1;
  bool live = catalog->ReturnsLiveResult(query, liveIndex);
  // A rebuild on compile never marks the catalog modified.
  bool modified = catalog->ReadModified();
  try {
    // Rebuilding clears the indexes as well, so an unchanged result is left alone; otherwise each
    // compile would lose the indexes created on the view.
    if (ResultDiffers(query, live)) {
      ReadIndexes()->Clear();
      ReadColumns()->Clear();
      if (live)
        catalog->BuildLiveResultTable(query, *this);
      else
        catalog->BuildResultTable(query, *this, true, false);
      // Set only once the build has succeeded, and directly rather than through WriteUpdateable,
      // which would mark the view modified.
      FUpdateable = live;
    }
    int32_t position = 0;
    // Done even when the columns were kept, because each compile may bring a new tree to which the
    // positions must be fitted.
    catalog->SetViewOriginPositions(this, position);
  } catch (...) {
    // The flag is put back on failure as well, since the columns may already have been cleared or
    // partly built by then.
    catalog->WriteModified(modified);
    throw;
  }
  catalog->WriteModified(modified);
}

// The flag is settled by RebuildFromQuery at the end of a compile, so an uncompiled definition is
// compiled first. With no query text or no catalog, the stored value is returned as it is.
bool TKDBView::ReadUpdateable() {
  if (!FDefinition->ReadCompiled() && !FDefinition->ReadExpression().empty() && ReadCatalog() != nullptr)
    FDefinition->Compile();
  return FUpdateable;
}

TKDBExprToken* TKDBView::ReadQueryTokens() {
  if (!FDefinition->ReadCompiled() && ReadCatalog() != nullptr) FDefinition->Compile();
  // While its own compile finishes (the rebuild after it places the expression columns) the
  // definition holds its validated tree without counting as compiled yet.
  return FDefinition->ReadCompiled() || FDefinition->ReadCompiling() ? FDefinition->ReadTokens() : nullptr;
}

void TKDBView::WriteDefinitionTokens(TKDBExprToken* QueryTokens) {
  // The definition owns its tree, so WriteTokens keeps its own copy of the derived query.
  FDefinition->WriteTokens(QueryTokens);
}

// For an ordinary view the rebuild is not called here: it follows from AfterCompile once the
// definition has been compiled.
void TKDBView::Compile() {
  TKDBVirtualTable::Compile();
  // A derived table's tree arrives compiled: only its result is shaped.
  if (ReadTemporary() && FDefinition->ReadCompiled()) {
    RebuildFromQuery();
    return;
  }
  if (ReadCatalog() != nullptr) FDefinition->Compile();
}

void TKDBView::Decompile() {
  TKDBVirtualTable::Decompile();
  // A temporary view keeps its compiled tree, which was handed to it through
  // WriteDefinitionTokens.
  if (!ReadTemporary()) FDefinition->Decompile();
}

void TKDBView::CollectDependency(TKDBConfigObject* ReferencedObject) {
  TKDBVirtualTable::CollectDependency(ReferencedObject);
  if (ReferencedObject == this) return;
  // Called for its effect, not its result: compiling fills the two selections searched below. The
  // same holds for the id and rename messages.
  ReadQueryTokens();
  for (TKDBSelectedConfigObjects* selection : {FReferencedTables.get(), FReferencedFunctions.get()})
    for (TKDBConfigObject* item : selection->Items())
      if (item == ReferencedObject) {
        ReferencedObject->ReadDependencies()->Add(this);
        // One match is enough; going on could add this view to the same dependency list twice.
        return;
      }
}

void TKDBView::ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) {
  TKDBVirtualTable::ReferencedIDChanged(ReferencedObject, NewID);
  if (ReferencedObject == this) return;
  ReadQueryTokens();
  FReferencedTables->ReferencedIDChanged(ReferencedObject, NewID);
  FReferencedFunctions->ReferencedIDChanged(ReferencedObject, NewID);
}

// Must run while the object still has its old name, because that is the name RenameSymbols looks
// for in the query.
void TKDBView::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  TKDBVirtualTable::ReferencedObjectRenamed(ReferencedObject, NewName);
  if (ReferencedObject == this) return;
  ReadQueryTokens();
  bool isTable = false;
  for (TKDBConfigObject* item : FReferencedTables->Items()) isTable = isTable || item == ReferencedObject;
  bool isFunction = false;
  for (TKDBConfigObject* item : FReferencedFunctions->Items())
    isFunction = isFunction || item == ReferencedObject;
  if (!isTable && !isFunction) return;
  // Table and function references are different token types, so a function that happens to share a
  // renamed table's name is not touched.
  FDefinition->RenameSymbols(isTable ? ttTABLEREF : ttFUNCREF, ReferencedObject->ReadName(), NewName);
  WriteModified(true);
}

// The parameter order differs from the constructor's: the catalog comes before the user here and
// after it there.
std::unique_ptr<TKDBConfigObject> NewView(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog,
                                          TKDBUser* OwnerUser) {
  return std::make_unique<TKDBView>(OwnerConfig, OwnerUser, OwnerCatalog);
}

// Text equal to the present definition returns early, which keeps the compiled state and the
// modified flag as they are.
void TKDBView::WriteDefinition(KStringView Value) {
  if (Value == FDefinition->ReadExpression()) return;
  FDefinition->WriteExpression(Value);
  WriteModified(true);
}

void TKDBView::WriteWithCheck(bool Value) {
  if (Value == FWithCheck) return;
  FWithCheck = Value;
  WriteModified(true);
}

void TKDBView::WriteUpdateable(bool Value) {
  if (Value == FUpdateable) return;
  FUpdateable = Value;
  WriteModified(true);
}

KString TKDBView::QuotedName() const {
  return QuoteText(ReadName(), u'"');
}

// Leaves out the leading verb, so that GetCreateSQL can put CREATE before it and
// BuildDifferenceSQL can put ALTER. Without options the text ends with the query; the version,
// when options are wanted, is always written.
KString TKDBView::GetViewSQL(bool IncludeOptions) {
  KString text = u"VIEW " + QuotedName() + u" AS" + CRLF + TrimSQLText(ReadDefinition());
  if (!IncludeOptions) return text;
  if (FWithCheck) text += CRLF + u"WITH CHECK OPTION";
  if (!ReadDescription().empty()) text += TextClauseSQL(u"DESCRIPTION", ReadDescription());
  text += CRLF + u"VERSION " + CurrToSQLText(ReadUserVersion(), 2);
  if (!ReadAttributes().empty()) text += TextClauseSQL(u"ATTRIBUTES", ReadAttributes());
  return text;
}

// Writes only the options in which Target differs, with Target's values. If this view has the
// check option and Target has not, the text gets WITHOUT CHECK OPTION. Unlike GetViewSQL, it also
// writes a description or attributes that became empty, since leaving them out would keep the old
// text.
KString TKDBView::GetOptionsAlterSQL(TKDBView* Target) {
  KString text;
  if (Target->FWithCheck != FWithCheck)
    text += CRLF + (Target->FWithCheck ? u"WITH CHECK OPTION" : u"WITHOUT CHECK OPTION");
  if (Target->ReadDescription() != ReadDescription())
    text += TextClauseSQL(u"DESCRIPTION", Target->ReadDescription());
  if (Target->ReadUserVersion() != ReadUserVersion())
    text += CRLF + u"VERSION " + CurrToSQLText(Target->ReadUserVersion(), 2);
  if (Target->ReadAttributes() != ReadAttributes())
    text += TextClauseSQL(u"ATTRIBUTES", Target->ReadAttributes());
  return text;
}

void TKDBView::RaiseViewError(KStringView Msg) const {
  throw EKDBException(ViewErrorCode,
                      FormatText(u"An error occurred with the view %s (%s)", {ReadName(), KString(Msg)}));
}

namespace {

// Depths of one walk, each view counted once: a view met again while its own count is under way
// lies on a cycle, and counts as too deep.
class TViewNestingWalk {
 public:
  // A view that reads no other view has depth 1, and every further level adds one: if A reads B
  // and B reads C, C gives 1, B gives 2 and A gives 3. Results stop at TooDeep, one above the
  // limit.
  int32_t Depth(TKDBView* View) {
    constexpr int32_t TooDeep = ViewNestingLimit + 1;
    // The entry starts as TooDeep before the views below are visited. If A reads B and B reads A,
    // the second visit to A finds this value, and both views come out as too deep instead of
    // recursing without end.
    auto [entry, fresh] = FDepths.try_emplace(View, TooDeep);
    if (!fresh) return entry->second;
    int32_t deepest = 0;
    try {
      View->ReadQueryTokens();
      for (TKDBConfigObject* item : View->ReadReferencedTables()->Items()) {
        if (auto* inner = dynamic_cast<TKDBView*>(item)) deepest = std::max(deepest, Depth(inner));
        // The answer cannot rise any further, so the remaining references need not be compiled.
        if (deepest >= TooDeep) break;
      }
    } catch (...) {
      // Not counted: the next walk tries again.
      FDepths.erase(View);
      throw;
    }
    const int32_t depth = std::min(deepest + 1, TooDeep);
    // Stored by key and not through entry: the recursive calls may have added views and rehashed
    // the map, which invalidates the iterator.
    FDepths[View] = depth;
    return depth;
  }

 private:
  std::unordered_map<TKDBView*, int32_t> FDepths;
};

}  // namespace

// Each call starts with an empty walk, so a depth counted before a definition changed is not used
// again.
int32_t TKDBView::NestingDepth() {
  return TViewNestingWalk().Depth(this);
}

// Raises an error when this view lies too deep, or, with Readers set, when a chain of views
// reading it would become too deep.
void TKDBView::CheckNesting(bool Readers) {
  const int32_t depth = NestingDepth();
  if (depth > ViewNestingLimit) RaiseViewNestingError(ReadName());
  TKDBCatalog* catalog = ReadCatalog();
  // Without Readers, only the views below have been checked. The search upwards covers the default
  // schema alone.
  if (!Readers || catalog == nullptr || catalog->ReadDefaultSchema() == nullptr) return;
  // The views that read each view, then the longest chain of readers above this one: the top of
  // that chain lies as many views deep as the chain is long plus this view's own depth. Views
  // that do not reach this one are no concern of this change, however deep they are.
  std::unordered_map<TKDBView*, std::vector<TKDBView*>> readers;
  for (TKDBConfigObject* item : catalog->ReadDefaultSchema()->ReadViews()->Items()) {
    auto* reader = dynamic_cast<TKDBView*>(item);
    if (reader == nullptr || reader == this) continue;
    // A reader compiled here only to be looked at is left uncompiled again: compiled now, it
    // would keep this view's new shape should the change be refused.
    const bool compiled = reader->FDefinition->ReadCompiled();
    try {
      reader->ReadQueryTokens();
    } catch (const EKDBException&) {
      // A reader that fails to compile adds no link, and its error does not stop the check of this
      // view.
      continue;
    }
    for (TKDBConfigObject* inner : reader->ReadReferencedTables()->Items())
      if (auto* view = dynamic_cast<TKDBView*>(inner)) readers[view].push_back(reader);
    if (!compiled) reader->FDefinition->Decompile();
  }
  // Readers above each view (this one counted), each view once; a view met again on its own way
  // up is on a cycle, which is too deep.
  constexpr int32_t TooHigh = ViewNestingLimit + 1;
  std::unordered_map<TKDBView*, int32_t> heights;
  // Held in a std::function so that the lambda can call itself by name. It works like the depth
  // walk but follows readers upwards, so a view that nobody reads has height 1.
  std::function<int32_t(TKDBView*)> height = [&](TKDBView* View) {
    auto [entry, fresh] = heights.try_emplace(View, TooHigh);
    if (!fresh) return entry->second;
    int32_t highest = 0;
    auto found = readers.find(View);
    if (found != readers.end())
      for (TKDBView* reader : found->second) {
        highest = std::max(highest, height(reader));
        if (highest >= TooHigh) break;
      }
    const int32_t result = std::min(highest + 1, TooHigh);
    // Written by key for the same reason as in the depth walk: recursion may have rehashed the
    // map.
    heights[View] = result;
    return result;
  };
  // This view is counted in both numbers, hence the minus one. With two views below it and one
  // reader above it, depth is 3 and height 2, and the whole chain is 3 + 2 - 1 = 4 views long.
  if (depth + height(this) - 1 > ViewNestingLimit) RaiseViewNestingError(ReadName());
}

// The inner text with the limit is formatted first and then placed in the general view error, so
// the error code and wording match those of RaiseViewError.
void RaiseViewNestingError(const KString& ViewName) {
  throw EKDBException(ViewErrorCode,
                      FormatText(u"An error occurred with the view %s (%s)",
                                 {ViewName, FormatText(u"Views cannot be nested more than %s levels deep",
                                                       {IntToKStr(ViewNestingLimit)})}));
}

void TKDBView::RaiseUpdateableIndexError() const {
  RaiseViewError(u"You cannot create an index on an updateable view");
}

// Tests the flag as it stands, without the compile that ReadUpdateable may start, so the view
// should be compiled before this is asked.
void TKDBView::CheckIndexable() {
  if (FUpdateable) RaiseUpdateableIndexError();
}

// Repeats the view's visible indexes on a result table. Each key column is matched by name,
// because the result table has column objects of its own and the view's pointers would not belong
// to it.
void TKDBView::CreateResultTableIndexes(TKDBBaseTable& ResultTable) {
  TKDBColumns* resultColumns = ResultTable.ReadColumns();
  TKDBIndexes* resultIndexes = ResultTable.ReadIndexes();
  for (TKDBConfigObject* item : ReadIndexes()->Items()) {
    auto* viewIndex = static_cast<TKDBIndex*>(item);
    if (viewIndex->ReadHidden()) continue;
    std::unique_ptr<TKDBIndex> index = resultIndexes->GetNewObjectAs<TKDBIndex>();
    index->WriteName(viewIndex->ReadName());
    for (TKDBConfigObject* keyItem : viewIndex->ReadIndexColumns()->Items()) {
      auto* viewKey = static_cast<TKDBIndexColumn*>(keyItem);
      TKDBColumn* viewSource = viewKey->ReadSourceColumn();
      KString sourceName = viewSource != nullptr ? viewSource->ReadName() : KString();
      auto* source = static_cast<TKDBColumn*>(resultColumns->FindByName(sourceName, true));
      std::unique_ptr<TKDBIndexColumn> key = index->ReadIndexColumns()->GetNewObjectAs<TKDBIndexColumn>();
      key->WriteSourceColumn(source);
      // An explicit collation is copied only where the view's key has one; otherwise the new key
      // keeps its default.
      if (!viewKey->ReadDefaultCollation()) key->WriteCollation(viewKey->ReadCollation());
      key->WriteDescending(viewKey->ReadDescending());
      index->ReadIndexColumns()->Add(std::move(key));
    }
    // Called once all keys are in place and before Add takes over the index, while this method
    // still owns it.
    ResultTable.FitIndexPageSize(index.get());
    resultIndexes->Add(std::move(index));
  }
}

KString TKDBView::ReadTypeName() const {
  return ReadTemporary() ? u"derived table" : u"view";
}

// Leaves in FAlterSQL the statements that turn this view into OtherObject; it stays empty when the
// two are equal or when the other object is not a view.
void TKDBView::BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t StatementTerminator) {
  FAlterSQL.clear();
  if (Mode == DifferenceCreate) {
    FAlterSQL = GetCreateSQL(true, false, false);
    return;
  }
  if (Mode == DifferenceDrop) {
    FAlterSQL = GetDropSQL(true, false);
    return;
  }
  auto* target = dynamic_cast<TKDBView*>(OtherObject);
  if (target == nullptr) return;
  // The ids are left out of the comparison. Any difference repeats the whole query after ALTER,
  // even if only an option has changed.
  if (!Compare(target, false)) FAlterSQL = u"ALTER " + target->GetViewSQL(false) + GetOptionsAlterSQL(target);
  // A new query removes the view's indexes: they are made again after it.
  if (TrimSQLText(target->ReadDefinition()) == TrimSQLText(ReadDefinition())) return;
  for (TKDBConfigObject* index : target->ReadIndexes()->Items()) {
    if (index->ReadHidden()) continue;
    // The terminator separates statements and so goes in only when there is text before it. An
    // altered view with two visible indexes gives three statements with two terminators and none
    // at the end.
    if (!FAlterSQL.empty()) FAlterSQL += KString(1, StatementTerminator) + CRLF + CRLF;
    FAlterSQL += index->GetCreateSQL(false, false, false);
  }
}

int64_t TKDBView::ReadMemorySize() {
  // The query text is counted in bytes: 100 characters of char16_t add 200.
  return TKDBVirtualTable::ReadMemorySize() +
         static_cast<int64_t>(ReadDefinition().size() * sizeof(char16_t)) +
         FReferencedTables->ReadMemorySize() + FReferencedFunctions->ReadMemorySize();
}

void TKDBView::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBVirtualTable::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBView*>(FromObject);
  if (from == nullptr) return;
  // Goes straight to the expression, so this step does not set the modified flag as
  // WriteDefinition would. The reference lists are not copied; the view's own compile fills them.
  FDefinition->WriteExpression(from->ReadDefinition());
  FWithCheck = from->FWithCheck;
  FUpdateable = from->FUpdateable;
}

// Query texts are compared after trimming, so blanks around the query do not count as a change.
// The updateable flag takes part, so two views with the same text can still differ.
bool TKDBView::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBVirtualTable::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBView*>(ObjectToCompare);
  if (other == nullptr) return true;
  return FWithCheck == other->FWithCheck && FUpdateable == other->FUpdateable &&
         TrimSQLText(ReadDefinition()) == TrimSQLText(other->ReadDefinition());
}

// Load reads these three values in the same order. The reference lists are not stored, since
// compiling the query finds them again.
void TKDBView::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBVirtualTable::Save(Stream, CRCOnly);
  Stream.WriteString(ReadDefinition());
  Stream.WriteBoolean(FWithCheck);
  Stream.WriteBoolean(FUpdateable);
}

void TKDBView::Load(TKDBMemoryStream& Stream) {
  TKDBVirtualTable::Load(Stream);
  FDefinition->WriteExpression(LoadString(Stream));
  FWithCheck = LoadBoolean(Stream);
  // The stored flag matters to the first compile after loading: ResultDiffers compares it with the
  // query, and an equal flag and equal columns let the loaded columns and indexes stay.
  FUpdateable = LoadBoolean(Stream);
}

// Grants the seven privilege numbers 0 to 6 one at a time, whereas the restricted form below stops
// after 3.
void TKDBView::GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  for (int32_t privilege = 0; privilege <= 6; ++privilege) GrantPrivilege(EffectiveUser, GrantTo, privilege);
}

void TKDBView::GrantRestrictedPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  for (int32_t privilege = 0; privilege <= 3; ++privilege) GrantPrivilege(EffectiveUser, GrantTo, privilege);
}

// The flags are ignored: the text covers the view and its options but not its indexes, which have
// CREATE statements of their own.
KString TKDBView::GetCreateSQL(bool, bool, bool) {
  return u"CREATE " + GetViewSQL(true);
}

KString TKDBView::GetDropSQL(bool, bool) {
  return u"DROP VIEW " + QuotedName();
}

}  // namespace kdb
