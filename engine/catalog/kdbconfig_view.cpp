#include "engine/catalog/kdbconfig_view.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"

namespace kdb {

namespace {
const KString CRLF = u"\r\n";
}  // namespace

TKDBView::TKDBView(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog)
    : TKDBVirtualTable(OwnerConfig, OwnerUser, OwnerCatalog) {}

std::unique_ptr<TKDBConfigObject> NewView(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog,
                                          TKDBUser* OwnerUser) {
  return std::make_unique<TKDBView>(OwnerConfig, OwnerUser, OwnerCatalog);
}

void TKDBView::WriteDefinition(KStringView Value) {
  if (Value == FDefinition) return;
  FDefinition = KString(Value);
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

KString TKDBView::GetViewSQL(bool IncludeOptions) {
  KString text = u"VIEW " + QuotedName() + u" AS" + CRLF + TrimSQLText(FDefinition);
  if (!IncludeOptions) return text;
  if (FWithCheck) text += CRLF + u"WITH CHECK OPTION";
  if (!ReadDescription().empty()) text += TextClauseSQL(u"DESCRIPTION", ReadDescription());
  text += CRLF + u"VERSION " + CurrToSQLText(ReadUserVersion(), 2);
  if (!ReadAttributes().empty()) text += TextClauseSQL(u"ATTRIBUTES", ReadAttributes());
  return text;
}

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

void TKDBView::RaiseUpdateableIndexError() const {
  RaiseViewError(u"You cannot create an index on an updateable view");
}

void TKDBView::CheckIndexable() {
  if (FUpdateable) RaiseUpdateableIndexError();
}

void TKDBView::CreateResultTableIndexes(TKDBBaseTable& ResultTable) {
  TKDBColumns* resultColumns = ResultTable.ReadColumns();
  TKDBIndexes* resultIndexes = ResultTable.ReadIndexes();
  for (TKDBConfigObject* item : ReadIndexes()->Items()) {
    auto* viewIndex = static_cast<TKDBIndex*>(item);
    if (viewIndex->ReadHidden()) continue;
    std::unique_ptr<TKDBConfigObject> made = resultIndexes->GetNewObject();
    std::unique_ptr<TKDBIndex> index(static_cast<TKDBIndex*>(made.release()));
    index->WriteName(viewIndex->ReadName());
    for (TKDBConfigObject* keyItem : viewIndex->ReadIndexColumns()->Items()) {
      auto* viewKey = static_cast<TKDBIndexColumn*>(keyItem);
      TKDBColumn* viewSource = viewKey->ReadSourceColumn();
      KString sourceName = viewSource != nullptr ? viewSource->ReadName() : KString();
      auto* source = static_cast<TKDBColumn*>(resultColumns->FindByName(sourceName, true));
      std::unique_ptr<TKDBConfigObject> keyMade = index->ReadIndexColumns()->GetNewObject();
      auto* key = static_cast<TKDBIndexColumn*>(keyMade.get());
      key->WriteSourceColumn(source);
      if (!viewKey->ReadDefaultCollation()) key->WriteCollation(viewKey->ReadCollation());
      key->WriteDescending(viewKey->ReadDescending());
      index->ReadIndexColumns()->Add(key);
      keyMade.release();
    }
    ResultTable.FitIndexPageSize(index.get());
    resultIndexes->Add(index.get());
    index.release();
  }
}

KString TKDBView::ReadTypeName() const {
  return ReadTemporary() ? u"derived table" : u"view";
}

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
  if (!Compare(target, false)) FAlterSQL = u"ALTER " + target->GetViewSQL(false) + GetOptionsAlterSQL(target);
  // A new query removes the view's indexes: they are made again after it.
  if (TrimSQLText(target->FDefinition) == TrimSQLText(FDefinition)) return;
  for (TKDBConfigObject* index : target->ReadIndexes()->Items()) {
    if (index->ReadHidden()) continue;
    if (!FAlterSQL.empty()) FAlterSQL += KString(1, StatementTerminator) + CRLF + CRLF;
    FAlterSQL += index->GetCreateSQL(false, false, false);
  }
}

int64_t TKDBView::ReadMemorySize() {
  return TKDBVirtualTable::ReadMemorySize() + static_cast<int64_t>(FDefinition.size() * sizeof(char16_t));
}

void TKDBView::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBVirtualTable::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBView*>(FromObject);
  if (from == nullptr) return;
  FDefinition = from->FDefinition;
  FWithCheck = from->FWithCheck;
  FUpdateable = from->FUpdateable;
}

bool TKDBView::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBVirtualTable::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBView*>(ObjectToCompare);
  if (other == nullptr) return true;
  return FWithCheck == other->FWithCheck && FUpdateable == other->FUpdateable &&
         TrimSQLText(FDefinition) == TrimSQLText(other->FDefinition);
}

void TKDBView::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBVirtualTable::Save(Stream, CRCOnly);
  Stream.WriteString(FDefinition);
  Stream.WriteBoolean(FWithCheck);
  Stream.WriteBoolean(FUpdateable);
}

void TKDBView::Load(TKDBMemoryStream& Stream) {
  TKDBVirtualTable::Load(Stream);
  FDefinition = LoadString(Stream);
  FWithCheck = LoadBoolean(Stream);
  FUpdateable = LoadBoolean(Stream);
}

void TKDBView::GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  for (int32_t privilege = 0; privilege <= 6; ++privilege) GrantPrivilege(EffectiveUser, GrantTo, privilege);
}

void TKDBView::GrantRestrictedPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  for (int32_t privilege = 0; privilege <= 3; ++privilege) GrantPrivilege(EffectiveUser, GrantTo, privilege);
}

KString TKDBView::GetCreateSQL(bool, bool, bool) {
  return u"CREATE " + GetViewSQL(true);
}

KString TKDBView::GetDropSQL(bool, bool) {
  return u"DROP VIEW " + QuotedName();
}

}  // namespace kdb
