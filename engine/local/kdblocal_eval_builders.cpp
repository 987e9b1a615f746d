// The object builders of the evaluator: what a CREATE or ALTER statement says, copied from its
// parsed tree into a configuration or catalog object. Expressions of the tree (paths,
// descriptions, sizes, positions) are evaluated here; the objects' setters normalise and
// refuse. Every object a builder makes is handed to its list, or freed by the builder when a
// step before that hand-over fails.
#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_routine.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/catalog/kdbconfig_types.h"
#include "engine/catalog/kdbconfig_view.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_eval_ddl.h"
#include "engine/local/kdblocal_session.h"
#include "engine/local/kdblocal_steps.h"

namespace kdb {

namespace {

using ddl::Arg;

// A missing name has to fail inside the lookup: callers use the returned column without a null
// test, and that is what the true argument is relied on for.
TKDBColumn* ColumnNamed(TKDBVirtualTable* Table, const KString& Name) {
  return static_cast<TKDBColumn*>(Table->ReadColumns()->FindByName(Name, true));
}

// States are united with those already recorded, so the clauses of one ALTER TABLE accumulate, and
// recording a state twice does no harm.
void AddAlterStates(TKDBBaseTable* Table, TKDBAlterStates States) {
  Table->WriteAlterState(Table->ReadAlterState() + States);
}

// Any operator other than the three keys is read as a check constraint, so a new kind of key needs
// its own case here or it would be built as a check.
int32_t ConstraintTypeOf(TKDBTokenOperator Operator) {
  switch (Operator) {
    case toPRIMARYKEY:
      return ConstraintTypePrimaryKey;
    case toFOREIGNKEY:
      return ConstraintTypeForeignKey;
    case toUNIQUE:
      return ConstraintTypeUnique;
    default:
      return ConstraintTypeCheck;
  }
}

// Foreign keys count as keys here, since they too have a column list and an enforcing index. A
// check has an expression instead.
bool IsKey(int32_t ConstraintType) {
  return ConstraintType != ConstraintTypeCheck;
}

// Callers test that the ON UPDATE or ON DELETE clause was written before they pass its marker, as
// it is read here without a null test. A marker outside the four named actions gives 0.
int32_t ReferentialActionOf(const TKDBExprToken* Marker) {
  switch (Marker->ReadTokenOperator()) {
    case toCASCADE:
      return 1;
    case toSETNULL:
      return 2;
    case toSETDEFAULT:
      return 3;
    case toRESTRICT:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

// ---- Reading the tree ----------------------------------------------------------------------------

TKDBValue& TKDBLocalExprEvaluator::EvaluatedValue(TKDBExprToken* Token) {
  // Evaluation leaves its result in the token itself, so it has to come before the value is read.
  EvaluateToken(Token);
  // The caller gets a reference to the value the token points to, not a copy, and converts it at
  // once to the type it needs.
  return *Token->ReadValue();
}

// The token must not be null: callers test the optional slot with Arg first, because a clause left
// out and a clause giving an empty text are often treated differently.
KString TKDBLocalExprEvaluator::EvaluateText(TKDBExprToken* Token) {
  return EvaluatedValue(Token).ReadAsString();
}

// Used for sizes, positions, codes and intervals. As with EvaluateText, the caller has already
// made sure that the slot is filled.
int32_t TKDBLocalExprEvaluator::EvaluateInteger(TKDBExprToken* Token) {
  return EvaluatedValue(Token).ReadAsInteger();
}

// Null when the evaluator has no builder session. VisibleTable then looks tables up without a
// user.
TKDBUser* TKDBLocalExprEvaluator::BuilderUser() const {
  return FBuilderSession != nullptr ? FBuilderSession->ReadCurrentUser() : nullptr;
}

// With a user the lookup goes through the overload that takes one, otherwise by name alone. Both
// pass true, and callers use the table without a null test. Foreign key targets and LIKE sources
// are found this way.
TKDBBaseTable* TKDBLocalExprEvaluator::VisibleTable(TKDBSchema* Schema, const KString& Name) {
  TKDBPrivilegedCatalogObjects* tables = Schema->ReadTables();
  TKDBUser* user = BuilderUser();
  return static_cast<TKDBBaseTable*>(user != nullptr ? tables->FindByName(Name, user, true)
                                                     : tables->FindByName(Name, true));
}

// ---- Configuration objects -----------------------------------------------------------------------

void TKDBLocalExprEvaluator::BuildDatabase(TKDBDatabaseContainer* Database, TKDBExprToken* Statement) {
  // The path decides where the database lives: given, it is on disk at that path; left out, it is
  // in memory. Both branches write both properties, so a changed database keeps nothing of its
  // former place.
  if (TKDBExprToken* path = Arg(Statement, 1)) {
    Database->WriteInMemory(false);
    Database->WritePath(EvaluateText(path));
  } else {
    Database->WriteInMemory(true);
    Database->WritePath(u"");
  }
  // From here on a clause left out writes nothing, so the object keeps the value it had.
  if (TKDBExprToken* encrypted = Arg(Statement, 2))
    Database->WriteEncryptedCatalog(EvaluatedValue(encrypted).ReadAsBoolean());
  if (TKDBExprToken* description = Arg(Statement, 3)) Database->WriteDescription(EvaluateText(description));
  if (TKDBExprToken* attributes = Arg(Statement, 4)) Database->WriteAttributes(EvaluateText(attributes));
}

void TKDBLocalExprEvaluator::BuildUser(TKDBUser* User, TKDBExprToken* Statement) {
  TKDBExprToken* password = Arg(Statement, 1);
  // The password is written in either case: a statement without one sets an empty password, while
  // the description and attributes below stay as they were when left out.
  User->WritePassword(password != nullptr ? EvaluateText(password) : KString());
  if (TKDBExprToken* description = Arg(Statement, 2)) User->WriteDescription(EvaluateText(description));
  if (TKDBExprToken* attributes = Arg(Statement, 3)) User->WriteAttributes(EvaluateText(attributes));
}

void TKDBLocalExprEvaluator::BuildRole(TKDBRole* Role, TKDBExprToken* Statement) {
  // Slot 0 is not read here; both clauses are optional and leave the role's present text alone
  // when they are missing.
  if (TKDBExprToken* description = Arg(Statement, 1)) Role->WriteDescription(EvaluateText(description));
  if (TKDBExprToken* attributes = Arg(Statement, 2)) Role->WriteAttributes(EvaluateText(attributes));
}

void TKDBLocalExprEvaluator::BuildStore(TKDBStore* Store, TKDBExprToken* Statement) {
  // A path in slot 1 makes a local store of type 1. Without one the statement is taken as a remote
  // store, whose connection fills slots 2 to 14.
  if (TKDBExprToken* path = Arg(Statement, 1)) {
    Store->WriteStoreType(1);
    Store->WriteInMemory(false);
    Store->WritePath(EvaluateText(path));
  } else {
    BuildRemoteStore(Store, Statement);
  }
  // These two slots follow the remote connection's, and are read for local and remote stores
  // alike.
  if (TKDBExprToken* description = Arg(Statement, 15)) Store->WriteDescription(EvaluateText(description));
  if (TKDBExprToken* attributes = Arg(Statement, 16)) Store->WriteAttributes(EvaluateText(attributes));
}

// A remote store is kept and shown only: this engine never connects to it. The statement gives
// the whole connection, so a clause left out takes its default and the CREATE text written
// back gives the same store.
void TKDBLocalExprEvaluator::BuildRemoteStore(TKDBStore* Store, TKDBExprToken* Statement) {
  // Evaluates the slot's expression; a slot left out gives an empty text, which overwrites
  // whatever the store held.
  const auto text = [&](int32_t Slot) {
    TKDBExprToken* value = Arg(Statement, Slot);
    return value != nullptr ? EvaluateText(value) : KString();
  };
  // The default replaces a slot left out, not a written zero: a timeout given as 0 is stored as 0,
  // and one not given as 180.
  const auto integer = [&](int32_t Slot, int32_t Default) {
    TKDBExprToken* value = Arg(Statement, Slot);
    return value != nullptr ? EvaluateInteger(value) : Default;
  };
  // User and remote store are identifiers, not expressions, so the token's name is read and
  // nothing is evaluated.
  const auto name = [&](int32_t Slot) {
    TKDBExprToken* value = Arg(Statement, Slot);
    return value != nullptr ? value->ReadName() : KString();
  };
  Store->WriteStoreType(2);
  Store->WriteAddress(text(2));
  Store->WriteHostName(text(3));
  Store->WritePort(integer(4, 0));
  Store->WriteService(text(5));
  Store->WriteUserName(name(6));
  Store->WritePassword(text(7));
  Store->WriteRemoteStore(name(8));
  // The slot is tested before text() is called because text() gives an empty string for a missing
  // clause; this way a signature written as empty stays empty and one left out takes the default.
  Store->WriteSignature(Arg(Statement, 9) != nullptr ? text(9) : KString(KDBDefaultSignature));
  // The clause carries no value that is read: its presence alone turns encryption on, and its
  // absence turns it off.
  Store->WriteEncrypted(Arg(Statement, 10) != nullptr);
  Store->WriteEncryptionPassword(Arg(Statement, 11) != nullptr ? text(11)
                                                               : KString(KDBDefaultEncryptionPassword));
  Store->WriteCompression(integer(12, 6));
  Store->WriteTimeout(integer(13, 180));
  // No clause of the statement turns pinging off; slot 14 changes just the interval, which is 30
  // when not given.
  Store->WritePing(true);
  Store->WritePingInterval(integer(14, 30));
}

// Fills a job from its statement. The schedule parts are first reset, then the run type decides
// which of them are read, so a changed job keeps no days, months or interval of its old schedule.
// Dates, times, description, version and attributes are replaced when written and otherwise kept.
void TKDBLocalExprEvaluator::BuildJob(TKDBJob* Job, TKDBExprToken* Statement) {
  // The statement token's constant holds the job's definition as text; it is stored as text and
  // not evaluated here.
  Job->WriteDefinitionText(Statement->ReadTokenConstant());
  TKDBExprToken* runAs = Arg(Statement, 1);
  // The user is looked up and the name taken from the user object, so a user that does not exist
  // fails here and the job holds the name as the configuration has it.
  if (runAs != nullptr)
    Job->WriteRunUserName(Job->ReadConfig()->ReadUsers()->FindByName(runAs->ReadName(), true)->ReadName());
  // Start of the reset. A run type that does not use one of these parts leaves it at zero or
  // false.
  Job->WriteInterval(0);
  if (TKDBExprToken* from = Arg(Statement, 2)) Job->WriteStartDate(EvaluatedValue(from).ReadAsDate());
  if (TKDBExprToken* to = Arg(Statement, 3)) Job->WriteEndDate(EvaluatedValue(to).ReadAsDate());
  // Days are numbered 1 to 7 and months 1 to 12 in the job, while the slots of their lists in the
  // tree start at 0.
  for (int32_t day = 1; day <= 7; ++day) Job->SetDays(day, false);
  Job->WriteDayNumber(0);
  Job->WriteDayOfWeek(0);
  Job->WriteDayOfMonth(0);
  for (int32_t month = 1; month <= 12; ++month) Job->SetMonths(month, false);
  // An ON or OF list holds its entries at their day's or month's slot; without a list, all.
  auto selectFrom = [](TKDBExprToken* List, int32_t Count, const std::function<void(int32_t, bool)>& Set) {
    // A list with slots 0 and 2 filled sets entries 1 and 3 and clears the others up to Count. A
    // null list sets them all, so a schedule without days runs on each day.
    for (int32_t entry = 1; entry <= Count; ++entry)
      Set(entry, List == nullptr || Arg(List, entry - 1) != nullptr);
  };
  // Slot 6 holds the day list. Wrapped as a lambda because several run types read it and the
  // others must not, or a missing list would switch all the days on.
  auto days = [&] { selectFrom(Arg(Statement, 6), 7, [&](int32_t Day, bool On) { Job->SetDays(Day, On); }); };
  auto interval = [&] {
    // Without an interval clause the zero written by the reset stands.
    if (TKDBExprToken* every = Arg(Statement, 5)) Job->WriteInterval(EvaluateInteger(every));
  };
  TKDBExprToken* schedule = Arg(Statement, 4);
  // The schedule token's ID is the run type. Without a schedule the type is 0, which matches no
  // case below and leaves the job with the reset values.
  int32_t runType = schedule != nullptr ? schedule->ReadTokenID() : 0;
  Job->WriteRunType(runType);
  // Types 1, 2 and 6 use the days, type 4 the interval, types 5, 7 and 8 both, and type 3 a day of
  // the month with a list of months.
  switch (runType) {
    case 1:
    case 2:
    case 6:
      days();
      break;
    case 3:
      // A plain day number takes precedence; the ordinal form is read when there is none. The part
      // not used keeps its zero from the reset.
      if (TKDBExprToken* dayNumber = Arg(Statement, 7)) {
        Job->WriteDayNumber(EvaluateInteger(dayNumber));
      } else if (TKDBExprToken* ordinal = Arg(Statement, 8)) {
        // The ordinal is the constant's own number (none without FIRST .. LAST), its weekday
        // the constant's argument.
        int64_t number = 0;
        // The conversion reports failure instead of raising, and a constant that is not a number
        // then counts as 0.
        if (!TryStrToLargeInt(ordinal->ReadTokenConstant(), number)) number = 0;
        Job->WriteDayOfMonth(static_cast<int32_t>(number));
        // The weekday is an argument of the ordinal, so it is set with the ordinal and stays 0 for
        // a plain day number.
        if (TKDBExprToken* weekday = Arg(ordinal, 0)) Job->WriteDayOfWeek(EvaluateInteger(weekday));
      }
      // Applies to both forms of type 3. Without a month list all twelve months are set.
      selectFrom(Arg(Statement, 9), 12, [&](int32_t Month, bool On) { Job->SetMonths(Month, On); });
      break;
    case 4:
      interval();
      break;
    case 5:
    case 7:
    case 8:
      interval();
      days();
      break;
    default:
      break;
  }
  // The two times are not part of the reset above: leaving the clause out keeps the job's present
  // time.
  if (TKDBExprToken* start = Arg(Statement, 10)) Job->WriteStartTime(EvaluatedValue(start).ReadAsTime());
  if (TKDBExprToken* end = Arg(Statement, 11)) Job->WriteEndTime(EvaluatedValue(end).ReadAsTime());
  TKDBExprToken* category = Arg(Statement, 12);
  // Unlike the clauses after it, a missing category is written as an empty text and so clears an
  // earlier one.
  Job->WriteRunCategory(category != nullptr ? EvaluateText(category) : KString());
  if (TKDBExprToken* description = Arg(Statement, 13)) Job->WriteDescription(EvaluateText(description));
  if (TKDBExprToken* version = Arg(Statement, 14))
    Job->WriteUserVersion(EvaluatedValue(version).ReadAsCurrency());
  if (TKDBExprToken* attributes = Arg(Statement, 15)) Job->WriteAttributes(EvaluateText(attributes));
}

// ---- Collation names -----------------------------------------------------------------------------

void TKDBLocalExprEvaluator::ApplyCollationName(TKDBConfig& Config, TKDBExprToken* CollationToken) {
  KString locale;
  bool ignoreCase = false;
  bool ignoreAccent = false;
  bool ignoreKana = false;
  bool ignoreWidth = false;
  // One name carries both the locale and the four ignore flags. The split separates them so that
  // the locale alone is looked up among the configuration's collations.
  SplitCollationName(CollationToken->ReadName(), locale, ignoreCase, ignoreAccent, ignoreKana, ignoreWidth);
  // The token itself is changed, and callers read the collation back from it. An unknown locale
  // has to fail in the lookup, as its result is used at once.
  CollationToken->WriteCollation(Config.ReadCollations()->FindByName(locale, true)->ReadID());
  CollationToken->WriteIgnoreCase(ignoreCase);
  CollationToken->WriteIgnoreAccent(ignoreAccent);
  CollationToken->WriteIgnoreKana(ignoreKana);
  CollationToken->WriteIgnoreWidth(ignoreWidth);
}

// ---- Columns -------------------------------------------------------------------------------------

void TKDBLocalExprEvaluator::BuildColumn(TKDBColumn* Column, TKDBExprToken* ColumnToken) {
  // The type is read from the column token and not from its data type argument, so TypeColumnToken
  // must have run first. Slots of the token: 0 data type, 1 compression, 2 value clause, 3 NOT
  // NULL, 4 constraints, 5 description, 6 position.
  Column->WriteName(ColumnToken->ReadName());
  Column->WriteDataType(ColumnToken->ReadDataType());
  Column->WriteSubType(ColumnToken->ReadSubType());
  Column->WriteLength(ColumnToken->ReadLength());
  Column->WriteScale(ColumnToken->ReadScale());
  Column->WriteCollation(ColumnToken->ReadCollation());
  // The clause wraps its number, hence the second Arg. When compression is left out, the column
  // keeps what its list's new object started with.
  if (TKDBExprToken* compression = Arg(ColumnToken, 1))
    Column->WriteBlobCompression(EvaluateInteger(Arg(compression, 0)));
  if (TKDBExprToken* value = Arg(ColumnToken, 2)) {
    // One slot holds the value clause, so a column is computed, defaulted, identity or generated,
    // and not two of these at once.
    switch (value->ReadTokenOperator()) {
      case toCOMPUTED:
        Column->WriteComputed(true);
        // The expression is stored as text from the token's constant; it is not evaluated while
        // the column is being built.
        Column->ReadComputeExpr()->WriteExpression(value->ReadTokenConstant());
        Column->WriteReadOnly(true);
        break;
      case toDEFAULT:
        Column->WriteDefaulted(true);
        Column->ReadDefaultExpr()->WriteExpression(value->ReadTokenConstant());
        break;
      case toIDENTITY:
      case toDEFAULTIDENTITY:
        Column->WriteIdentity(true);
        // DEFAULT IDENTITY leaves the column writable, so a statement may give its own value;
        // plain IDENTITY makes it read-only.
        if (value->ReadTokenOperator() == toDEFAULTIDENTITY)
          Column->WriteDefaultIdentity(true);
        else
          Column->WriteReadOnly(true);
        // Seed and increment are optional and independent; one left out keeps the value the new
        // column object came with.
        if (TKDBExprToken* seed = Arg(value, 0)) Column->WriteSeedValue(EvaluateInteger(seed));
        if (TKDBExprToken* increment = Arg(value, 1)) Column->WriteIncrementValue(EvaluateInteger(increment));
        break;
      case toGENERATED:
        Column->WriteGenerated(true);
        Column->ReadGenerateExpr()->WriteExpression(value->ReadTokenConstant());
        Column->WriteReadOnly(true);
        break;
      default:
        break;
    }
  }
  // NOT NULL may bring its own error. The message is read inside the test for the code, so a
  // message takes effect together with a code and not by itself.
  if (TKDBExprToken* notNull = Arg(ColumnToken, 3)) {
    Column->WriteRequired(true);
    if (TKDBExprToken* code = Arg(notNull, 0)) {
      Column->WriteErrorCode(EvaluateInteger(code));
      if (TKDBExprToken* message = Arg(notNull, 1)) Column->WriteErrorMessage(EvaluateText(message));
    }
  }
  if (TKDBExprToken* description = Arg(ColumnToken, 5)) Column->WriteDescription(EvaluateText(description));
}

// Steps 1 and 2 of adding or altering a column: the collation named, the column token typed.
void TKDBLocalExprEvaluator::TypeColumnToken(TKDBBaseTable* Table, TKDBExprToken* ColumnToken) {
  // Both AddColumn and AlterColumn call this before BuildColumn, which copies the type from the
  // column token.
  TKDBExprToken* dataType = Arg(ColumnToken, 0);
  // Without a data type argument the column token keeps whatever type it already carries.
  if (dataType == nullptr) return;
  // Only character columns and character large objects take a collation; for other types a
  // collation in the tree is passed over.
  bool collated = dataType->ReadDataType() == DataTypeCharacter ||
                  (dataType->ReadDataType() == DataTypeLargeObject && dataType->ReadSubType() == SubTypeCLOB);
  TKDBExprToken* collation = Arg(dataType, 1);
  if (collated && collation != nullptr) {
    // The collation may stand directly in the slot or be wrapped in a clause token, in which case
    // its first argument is the name. AddIndexColumn unwraps it the same way.
    if (collation->ReadTokenType() == ttCLAUSE) collation = Arg(collation, 0);
    ApplyCollationName(*Table->ReadConfig(), collation);
    // The five collation properties are moved to the data type token so that the AssignType below
    // takes them along with the type.
    dataType->WriteCollation(collation->ReadCollation());
    dataType->WriteIgnoreCase(collation->ReadIgnoreCase());
    dataType->WriteIgnoreAccent(collation->ReadIgnoreAccent());
    dataType->WriteIgnoreKana(collation->ReadIgnoreKana());
    dataType->WriteIgnoreWidth(collation->ReadIgnoreWidth());
  }
  // This has to come last: assigning the type before the collation is resolved would give the
  // column token a type without it.
  ColumnToken->AssignType(*dataType);
}

// Builds the column outside the list, inserts it, and then builds its constraints. Altering tells
// BuildColumnConstraints whether the table's later rebuild will make the indexes of its keys.
void TKDBLocalExprEvaluator::AddColumn(TKDBBaseTable* Table, TKDBExprToken* ColumnToken, bool Altering) {
  TypeColumnToken(Table, ColumnToken);
  TKDBColumns* columns = Table->ReadColumns();
  std::unique_ptr<TKDBColumn> column = columns->GetNewObjectAs<TKDBColumn>();
  BuildColumn(column.get(), ColumnToken);
  // The count includes the hidden row-id column at position 0: a new column goes at the end,
  // or at the AT position, which lies between 1 and the end.
  int32_t position = columns->ReadCount();
  if (TKDBExprToken* at = Arg(ColumnToken, 6)) {
    // With the row-id column and three others the count is 4: AT 0 gives 1, AT 2 gives 2, and AT 9
    // gives 4, the end. Position 0 stays with the row-id column.
    int32_t wanted = EvaluateInteger(at);
    position = wanted <= 0 ? 1 : std::min(wanted, columns->ReadCount());
  }
  // Positions start at 0, so -1 cannot be taken for a place the column held before the change.
  column->WriteOldPosition(-1);
  // The list owns the column from here on, and the moved pointer is empty; later steps work with
  // the pointer that Insert returns.
  TKDBColumn* added = columns->Insert(position, std::move(column));  // freed when refused
  // Existing rows lack the new column, so the rows have to be rebuilt and not just the column
  // list.
  AddAlterStates(Table, {asRebuild, asRebuildRows, asColumnsAltered, asColumnAdded});
  // Runs after the insert because the constraints and indexes keep a pointer to the column, which
  // must be the one in the table's list.
  BuildColumnConstraints(Table, added, Altering, ColumnToken);
}

// The statement is built into a separate column, compared with the present one, and then assigned
// onto it. The existing object stays in the list, so pointers to it from constraints and indexes
// remain good.
void TKDBLocalExprEvaluator::AlterColumn(TKDBBaseTable* Table, TKDBColumn* Column,
                                         TKDBExprToken* ColumnToken) {
  TypeColumnToken(Table, ColumnToken);
  std::unique_ptr<TKDBColumn> newColumn = Table->ReadColumns()->GetNewObjectAs<TKDBColumn>();
  // The identity and place come from the present column, as the statement's column token does not
  // supply them to BuildColumn.
  newColumn->WriteID(Column->ReadID());
  newColumn->WritePosition(Column->ReadPosition());
  BuildColumn(newColumn.get(), ColumnToken);
  // The comparison must come before the Assign: afterwards both columns would hold the same values
  // and no change would be found.
  AddAlterStates(Table, newColumn->GetAlterState(Column));
  Column->Assign(newColumn.get(), true);
  // The old position is carried over by its own write, after the Assign.
  Column->WriteOldPosition(newColumn->ReadOldPosition());
  newColumn.reset();
  BuildColumnConstraints(Table, Column, false, ColumnToken);
}

// Tells those that refer to the column about the new name while the column still has the old one,
// and writes the name last. System objects and names refused by CheckRename fail before anything
// is changed.
void TKDBLocalExprEvaluator::RenameColumn(TKDBBaseTable* Table, TKDBExprToken* ColumnToken) {
  TKDBColumn* column = ColumnNamed(Table, ColumnToken->ReadName());
  column->CheckSystemObject();
  // The new name is the first argument of the column token, whose own name is the present one.
  KString newName = Arg(ColumnToken, 0)->ReadName();
  Table->ReadColumns()->CheckRename(column, newName);
  column->AlterDependencies(newName);
  // The dependencies reach the catalog's tables; an ALTER works on a copy outside them, whose
  // own checks, generated columns and indexes read the column too. A second telling finds the
  // old name gone and changes nothing.
  Table->ReferencedObjectRenamed(column, newName);
  // Writing this earlier would break the two calls above, which need the old name to find the
  // references.
  column->WriteName(newName);
  // A new name does not touch stored rows, so no rebuild state is recorded, unlike in AddColumn
  // and DropColumn.
  AddAlterStates(Table, {asColumnsAltered, asColumnAltered});
}

// Both checks come before the column is taken out, so a column that is a system object or still in
// use is refused with the table unchanged.
void TKDBLocalExprEvaluator::DropColumn(TKDBBaseTable* Table, TKDBExprToken* ColumnToken) {
  TKDBColumn* column = ColumnNamed(Table, ColumnToken->ReadName());
  column->CheckSystemObject();
  // The word passed names the operation that the check is made for; DropConstraint passes the same
  // one.
  column->CheckDependencies(u"dropped");
  // Extract hands the column over to this local pointer, which frees it when the method returns.
  // No reference to it may be kept beyond that.
  std::unique_ptr<TKDBConfigObject> dropped = Table->ReadColumns()->Extract(column->ReadPosition());
  // The rows still hold the dropped column's data, so they are rebuilt.
  AddAlterStates(Table, {asRebuild, asRebuildRows, asColumnsAltered, asColumnDropped});
}

void TKDBLocalExprEvaluator::CopyLikeColumns(TKDBBaseTable* Table, TKDBExprToken* LikeToken) {
  // The source catalog: the named database's, opened shared and read-locked for the copy, or
  // the table's own.
  TKDBDatabaseManager* opened = nullptr;
  TKDBLocalDatabaseManager* source = nullptr;
  TKDBCatalog* catalog = Table->ReadCatalog();
  // A database name on the LIKE token selects another catalog; without one, nothing is opened or
  // locked and the table's own catalog is used.
  if (!LikeToken->ReadDatabaseName().empty()) {
    // Another database can be reached through a session alone, so an evaluator without one refuses
    // the statement.
    if (FBuilderSession == nullptr)
      throw EKDBException(900, u"This operation is not supported (LIKE of another database)");
    auto* database = static_cast<TKDBDatabaseContainer*>(
        FBuilderSession->ReadConfig()->ReadDatabases()->FindByName(LikeToken->ReadDatabaseName(), true));
    opened = FBuilderSession->GetDatabaseManager(database);
    // Opened shared, which leaves the database available to other shared users during the copy.
    // The Close in release matches this Open.
    opened->Open(ltShared);
    source = dynamic_cast<TKDBLocalDatabaseManager*>(opened);
    if (source != nullptr) {
      catalog = source->ReadCatalog();
      try {
        // The read lock keeps the source catalog from changing while its columns are copied.
        source->ReadCatalogManager()->BeginRead();
      } catch (...) {
        // The release below would also end a read that never began, so a failed BeginRead undoes
        // just the Open and passes the error on.
        opened->Close(false);
        throw;
      }
    }
  }
  auto release = [&] {
    // With the table's own catalog nothing was opened, so there is nothing to undo.
    if (opened == nullptr) return;
    // The read is ended before the close, the reverse of the order in which they were taken. Each
    // step has its own Run, so a failure in EndRead does not skip the Close; the failure is raised
    // afterwards.
    TKDBFirstFailure failure;
    if (source != nullptr) failure.Run([&] { source->ReadCatalogManager()->EndRead(); });
    failure.Run([&] { opened->Close(false); });
    failure.Raise();
  };
  try {
    // No schema name on the token means the default schema of whichever catalog was chosen above.
    TKDBSchema* schema =
        LikeToken->ReadSourceName().empty()
            ? catalog->ReadDefaultSchema()
            : static_cast<TKDBSchema*>(catalog->ReadSchemas()->FindByName(LikeToken->ReadSourceName(), true));
    // The source table goes through VisibleTable, so it is looked up for the session's user and
    // not by name alone.
    TKDBBaseTable* from = VisibleTable(schema, LikeToken->ReadName());
    // The three optional slots say which properties to carry over. A missing slot strips that
    // property from the copies, while the column itself is still copied.
    bool identity = Arg(LikeToken, 0) != nullptr;
    bool defaults = Arg(LikeToken, 1) != nullptr;
    bool generated = Arg(LikeToken, 2) != nullptr;
    for (TKDBConfigObject* item : from->ReadColumns()->Items()) {
      auto* column = static_cast<TKDBColumn*>(item);
      // Hidden columns, such as the row-id column, belong to the source table and are not copied.
      if (column->ReadHidden()) continue;
      std::unique_ptr<TKDBColumn> copy = Table->ReadColumns()->GetNewObjectAs<TKDBColumn>();
      copy->Assign(column, true);
      // Assign copies the source column whole; the ID is reset so that the copy does not pass for
      // the source's column.
      copy->WriteID(0);
      // Tested on the source column. An identity column copied without the identity option loses
      // its seed and increment too, as they mean nothing without it.
      if (column->ReadIdentity() && !identity) {
        copy->WriteIdentity(false);
        copy->WriteDefaultIdentity(false);
        copy->WriteSeedValue(0);
        copy->WriteIncrementValue(0);
      } else if (column->ReadDefaulted() && !defaults) {
        copy->WriteDefaulted(false);
      } else if (column->ReadGenerated() && !generated) {
        copy->WriteGenerated(false);
      }
      Table->ReadColumns()->Add(std::move(copy));  // freed when refused
    }
  } catch (...) {
    // A failure while releasing is swallowed here so that the copy's own error is the one that
    // reaches the caller.
    try {
      release();
    } catch (...) {
    }
    throw;
  }
  // On success nothing else is being reported, so a failure to release is allowed through.
  release();
}

void TKDBLocalExprEvaluator::BuildColumnConstraints(TKDBBaseTable* Table, TKDBColumn* Column, bool Altering,
                                                    TKDBExprToken* ColumnToken) {
  // Slot 4 lists the constraints written within the column's definition; each of them applies to
  // this one column.
  TKDBExprToken* list = Arg(ColumnToken, 4);
  if (list == nullptr) return;
  auto* constraints = static_cast<TKDBConstraints*>(Table->ReadConstraints());
  for (int32_t index = 0; index < list->ReadNumArguments(); ++index) {
    TKDBExprToken* token = list->ReadArgument(index);
    if (token == nullptr) continue;
    std::unique_ptr<TKDBConstraint> owned = constraints->GetNewObjectAs<TKDBConstraint>();
    int32_t type = ConstraintTypeOf(token->ReadTokenOperator());
    owned->WriteConstraintType(type);
    KString name = token->ReadName();
    // Unnamed constraints are named after the column: a unique constraint on Code becomes
    // UniqueKey_Code. A primary key has a fixed name, as a table has one.
    if (name.empty()) {
      switch (type) {
        case ConstraintTypePrimaryKey:
          name = u"PrimaryKey";
          break;
        case ConstraintTypeUnique:
          name = u"UniqueKey_" + Column->ReadName();
          break;
        case ConstraintTypeForeignKey:
          name = u"ForeignKey_" + Column->ReadName();
          break;
        default:
          name = u"Check_" + Column->ReadName();
          break;
      }
    }
    owned->WriteName(name);
    // A key gets the column as its single part; a check stores its expression as text.
    if (IsKey(type)) {
      std::unique_ptr<TKDBConstraintColumn> part =
          owned->ReadConstraintColumns()->GetNewObjectAs<TKDBConstraintColumn>();
      part->WriteColumn(Column);
      owned->ReadConstraintColumns()->Add(std::move(part));
    } else {
      owned->ReadCheckExpr()->WriteExpression(token->ReadTokenConstant());
    }
    // Adding moves ownership to the table's list, so the code below goes on with the returned
    // pointer. The index and the foreign key link need this lasting object.
    TKDBConstraint* constraint = constraints->Add(std::move(owned));  // freed when refused
    if (IsKey(type)) {
      AddAlterStates(Table, {asConstraintsAltered, asKeyConstraintAdded});
      if (!Altering) {
        // The rebuild of an ALTER TABLE makes the index; a new table gets it here.
        std::unique_ptr<TKDBIndex> index = Table->ReadIndexes()->GetNewObjectAs<TKDBIndex>();
        index->WriteName(constraint->ReadName());
        index->WriteIndexType(type);
        // Constraint and index point at each other: the owner is set here, and the enforcing index
        // once the list has accepted the index.
        index->WriteOwnerConstraint(constraint);
        std::unique_ptr<TKDBIndexColumn> key = index->ReadIndexColumns()->GetNewObjectAs<TKDBIndexColumn>();
        key->WriteSourceColumn(Column);
        index->ReadIndexColumns()->Add(std::move(key));
        TKDBIndex* added = Table->ReadIndexes()->Add(std::move(index));
        AddAlterStates(Table, {asRebuild, asRebuildIndexes});
        constraint->WriteEnforcingIndex(added);
      }
    } else {
      AddAlterStates(Table, {asConstraintsAltered, asCheckConstraintAdded});
    }
    // The target is resolved after the constraint was added, because the referenced key records a
    // pointer back to it.
    if (type == ConstraintTypeForeignKey) BuildForeignKeyTarget(Table, constraint, token);
    // Slot 5 holds the error clause for column constraints, the same slot that BuildConstraint
    // reads for table constraints.
    if (TKDBExprToken* error = Arg(token, 5)) ApplyErrorClause(constraint, error);
  }
}

// Code and message are independent here: either may be given without the other, and one left out
// keeps its value.
void TKDBLocalExprEvaluator::ApplyErrorClause(TKDBConstraint* Constraint, TKDBExprToken* ErrorClause) {
  if (TKDBExprToken* code = Arg(ErrorClause, 0)) Constraint->WriteErrorCode(EvaluateInteger(code));
  if (TKDBExprToken* message = Arg(ErrorClause, 1)) Constraint->WriteErrorMessage(EvaluateText(message));
}

// ---- Constraints ---------------------------------------------------------------------------------

void TKDBLocalExprEvaluator::BuildConstraint(TKDBBaseTable* Table, TKDBConstraint* Constraint,
                                             TKDBExprToken* ConstraintToken) {
  // Fills a constraint that is not yet in the table's list. The foreign key target and the
  // enforcing index are left to the callers, as both need the constraint at its final address.
  int32_t type = ConstraintTypeOf(ConstraintToken->ReadTokenOperator());
  Constraint->WriteConstraintType(type);
  KString name = ConstraintToken->ReadName();
  // Unlike a constraint within a column, this one may span several columns, so the list makes a
  // unique name from the prefix and no column name is used.
  if (name.empty()) {
    TKDBConfigObjects* constraints = Table->ReadConstraints();
    switch (type) {
      case ConstraintTypePrimaryKey:
        name = u"PrimaryKey";
        break;
      case ConstraintTypeUnique:
        name = constraints->GetUniqueName(u"UniqueKey_");
        break;
      case ConstraintTypeForeignKey:
        name = constraints->GetUniqueName(u"ForeignKey_");
        break;
      default:
        name = constraints->GetUniqueName(u"Check_");
        break;
    }
  }
  Constraint->WriteName(name);
  if (type == ConstraintTypeCheck) {
    // A check has no column list; its expression is kept as text.
    Constraint->ReadCheckExpr()->WriteExpression(ConstraintToken->ReadTokenConstant());
  } else if (TKDBExprToken* columns = Arg(ConstraintToken, 0)) {
    TKDBConstraintColumns* parts = Constraint->ReadConstraintColumns();
    // Parts are added in the order written, which becomes the order of the key. Each column must
    // already be in the table, so the columns of a statement have to be built before its
    // constraints.
    for (int32_t index = 0; index < columns->ReadNumArguments(); ++index) {
      std::unique_ptr<TKDBConstraintColumn> part = parts->GetNewObjectAs<TKDBConstraintColumn>();
      part->WriteColumn(ColumnNamed(Table, columns->ReadArgument(index)->ReadName()));
      parts->Add(std::move(part));  // freed when refused
    }
  }
  if (TKDBExprToken* error = Arg(ConstraintToken, 5)) ApplyErrorClause(Constraint, error);
  if (TKDBExprToken* description = Arg(ConstraintToken, 6))
    Constraint->WriteDescription(EvaluateText(description));
}

// Makes the index that enforces a key, for a new constraint as well as for one being altered. It
// appends to the index's columns, so an index in use has to be cleared by the caller first.
void TKDBLocalExprEvaluator::BuildConstraintIndex(TKDBBaseTable* Table, TKDBConstraint* Constraint,
                                                  TKDBExprToken* ConstraintToken, TKDBIndex* Index) {
  TKDBConfigObjects* indexes = Table->ReadIndexes();
  KString name = Constraint->ReadName();
  TKDBConfigObject* holder = indexes->FindByName(name, false);
  // The index takes the constraint's name unless another index has it. Finding the index itself is
  // no clash: an altered constraint that keeps its name keeps its index's name as well.
  if (holder != nullptr && holder != Index) name = indexes->GetUniqueName(name);
  Index->WriteName(name);
  Index->WriteIndexType(Constraint->ReadConstraintType());
  Index->WriteOwnerConstraint(Constraint);
  if (TKDBExprToken* columns = Arg(ConstraintToken, 0)) {
    TKDBIndexColumns* keys = Index->ReadIndexColumns();
    // The same column list as in BuildConstraint, in the same order, so the index's key matches
    // the constraint's columns.
    for (int32_t index = 0; index < columns->ReadNumArguments(); ++index) {
      std::unique_ptr<TKDBIndexColumn> key = keys->GetNewObjectAs<TKDBIndexColumn>();
      key->WriteSourceColumn(ColumnNamed(Table, columns->ReadArgument(index)->ReadName()));
      keys->Add(std::move(key));  // freed when refused
    }
  }
}

// Links a foreign key with the key it references, in both directions. DetachForeignKey removes the
// link from the referenced side again, which AlterConstraint does before it calls this a second
// time.
void TKDBLocalExprEvaluator::BuildForeignKeyTarget(TKDBBaseTable* Table, TKDBConstraint* Constraint,
                                                   TKDBExprToken* ConstraintToken) {
  KString targetName = Arg(ConstraintToken, 1)->ReadName();
  // A table that references itself must be linked to the object being built or altered, as the
  // catalog may hold no such table yet or a different copy. The names are compared without regard
  // to case.
  TKDBBaseTable* target = EqualsIgnoreCase(targetName, Table->ReadName())
                              ? Table
                              : VisibleTable(Table->ReadCatalog()->ReadDefaultSchema(), targetName);
  Constraint->WriteTargetTable(target);
  // The referenced table is marked too, because its key gets a new source constraint below;
  // DetachForeignKey marks it for the same reason.
  target->WriteAlteringConstraint(true);
  std::vector<TKDBColumn*> targetColumns;
  // The column list is optional. Without it targetColumns stays empty, and the choice of the
  // referenced key is left to GetConstraintForColumns.
  if (TKDBExprToken* columns = Arg(ConstraintToken, 2)) {
    TKDBTargetTableColumns* parts = Constraint->ReadTargetTableColumns();
    for (int32_t index = 0; index < columns->ReadNumArguments(); ++index) {
      TKDBColumn* column = ColumnNamed(target, columns->ReadArgument(index)->ReadName());
      std::unique_ptr<TKDBTargetTableColumn> part = parts->GetNewObjectAs<TKDBTargetTableColumn>();
      part->WriteTargetColumn(column);
      parts->Add(std::move(part));  // freed when refused
      targetColumns.push_back(column);
    }
  }
  auto* targetConstraint = static_cast<TKDBConstraint*>(target->GetConstraintForColumns(targetColumns));
  Constraint->WriteTargetTableConstraint(targetConstraint);
  // This is the link back: the referenced key lists the table and constraint that depend on it.
  TKDBSourceConstraints* sources = targetConstraint->ReadSourceConstraints();
  std::unique_ptr<TKDBSourceConstraint> source = sources->GetNewObjectAs<TKDBSourceConstraint>();
  source->WriteSourceTable(Table);
  source->WriteSourceTableConstraint(Constraint);
  sources->Add(std::move(source));  // freed when refused
  // A missing clause leaves the action as it is; a written one is turned into its number, for
  // example 1 for CASCADE.
  if (TKDBExprToken* onUpdate = Arg(ConstraintToken, 3))
    Constraint->WriteUpdateAction(ReferentialActionOf(onUpdate));
  if (TKDBExprToken* onDelete = Arg(ConstraintToken, 4))
    Constraint->WriteDeleteAction(ReferentialActionOf(onDelete));
}

// Table constraints of CREATE and ALTER TABLE come through here. The order is fixed: make room for
// a primary key, build, add to the list, make the index or leave it to the rebuild, then link a
// foreign key.
void TKDBLocalExprEvaluator::AddConstraint(TKDBBaseTable* Table, TKDBExprToken* ConstraintToken,
                                           bool Altering) {
  auto* constraints = static_cast<TKDBConstraints*>(Table->ReadConstraints());
  int32_t type = ConstraintTypeOf(ConstraintToken->ReadTokenOperator());
  // The order of the tests matters: for a primary key the system constraint is removed whether or
  // not the table is being altered, and the dropped state is recorded when one was removed during
  // an ALTER.
  if (type == ConstraintTypePrimaryKey && Table->RemoveSystemConstraint(Altering) && Altering)
    AddAlterStates(Table, {asKeyConstraintDropped});
  std::unique_ptr<TKDBConstraint> owned = constraints->GetNewObjectAs<TKDBConstraint>();
  BuildConstraint(Table, owned.get(), ConstraintToken);
  TKDBConstraint* constraint = constraints->Add(std::move(owned));  // freed when refused
  if (type == ConstraintTypeCheck) {
    // A check needs no index, so no rebuild of indexes is asked for. For a new table no states are
    // recorded at all.
    if (Altering) AddAlterStates(Table, {asConstraintsAltered, asCheckConstraintAdded});
    return;
  }
  if (Altering) {
    // The rebuild requested here makes the index; making it at this point as well would give the
    // key two.
    AddAlterStates(Table, {asRebuild, asRebuildIndexes, asConstraintsAltered, asKeyConstraintAdded});
  } else {
    std::unique_ptr<TKDBIndex> index = Table->ReadIndexes()->GetNewObjectAs<TKDBIndex>();
    // The index is built from the returned constraint, since it stores a pointer to its owner.
    BuildConstraintIndex(Table, constraint, ConstraintToken, index.get());
    constraint->WriteEnforcingIndex(Table->ReadIndexes()->Add(std::move(index)));  // freed when refused
  }
  if (type == ConstraintTypeForeignKey) BuildForeignKeyTarget(Table, constraint, ConstraintToken);
}

// Removes a foreign key from the referenced key's list before the constraint is changed or freed,
// which would otherwise leave a stale pointer there. Other types of constraint have no such link
// and are left alone.
void TKDBLocalExprEvaluator::DetachForeignKey(TKDBConstraint* Constraint) {
  if (Constraint->ReadConstraintType() != ConstraintTypeForeignKey) return;
  // The cast also gives null when no target table is set, in which case there is nothing to mark.
  if (auto* target = dynamic_cast<TKDBBaseTable*>(Constraint->ReadTargetTable()))
    target->WriteAlteringConstraint(true);
  if (TKDBConstraint* targetConstraint = Constraint->ReadTargetTableConstraint())
    targetConstraint->RemoveSourceConstraint(Constraint);
}

// Works as AlterColumn does: a new constraint is built from the statement, compared, and assigned
// onto the existing object, which stays in the list. Its enforcing index is kept and refilled
// instead of being replaced.
void TKDBLocalExprEvaluator::AlterConstraint(TKDBBaseTable* Table, TKDBConstraint* Constraint,
                                             TKDBExprToken* ConstraintToken) {
  // Comes first, so that a refused change of type leaves the foreign key still attached.
  Constraint->CheckConstraintTypeAlter(ConstraintTypeOf(ConstraintToken->ReadTokenOperator()));
  // The old target is released while the constraint still points at it; after the Assign below it
  // would be lost.
  DetachForeignKey(Constraint);
  auto* constraints = static_cast<TKDBConstraints*>(Table->ReadConstraints());
  std::unique_ptr<TKDBConstraint> newConstraint = constraints->GetNewObjectAs<TKDBConstraint>();
  newConstraint->WriteID(Constraint->ReadID());
  newConstraint->WritePosition(Constraint->ReadPosition());
  // Whether an index is set is asked before it is read, and a check constraint has none. Null
  // means that there is no index to refill below.
  TKDBIndex* enforcing = IsKey(Constraint->ReadConstraintType()) && Constraint->ReadEnforcingIndexSet()
                             ? Constraint->ReadEnforcingIndex()
                             : nullptr;
  if (enforcing != nullptr) newConstraint->WriteEnforcingIndex(enforcing);
  BuildConstraint(Table, newConstraint.get(), ConstraintToken);
  // Compared before the Assign, while the old definition is still there to compare with.
  AddAlterStates(Table, newConstraint->GetAlterState(Constraint));
  int32_t type = Constraint->ReadConstraintType();
  // The foreign keys that reference a key stay with it.
  if (type == ConstraintTypePrimaryKey || type == ConstraintTypeUnique)
    newConstraint->ReadSourceConstraints()->Assign(Constraint->ReadSourceConstraints(), true);
  Constraint->Assign(newConstraint.get(), true);
  // The altered mark is copied by its own write, after the Assign.
  Constraint->WriteAltered(newConstraint->ReadAltered());
  newConstraint.reset();
  if (enforcing != nullptr) {
    // BuildConstraintIndex appends, so without this the old key columns would stay in front of the
    // new ones.
    enforcing->ReadIndexColumns()->Clear();
    BuildConstraintIndex(Table, Constraint, ConstraintToken, enforcing);
  }
  // Linked through the constraint that stays in the table. The temporary one is already freed, and
  // a link to it would dangle.
  if (type == ConstraintTypeForeignKey) BuildForeignKeyTarget(Table, Constraint, ConstraintToken);
}

void TKDBLocalExprEvaluator::RenameConstraint(TKDBBaseTable* Table, TKDBExprToken* ConstraintToken) {
  TKDBConfigObjects* constraints = Table->ReadConstraints();
  TKDBConfigObject* constraint = constraints->FindByName(ConstraintToken->ReadName(), true);
  KString newName = Arg(ConstraintToken, 0)->ReadName();
  // Checked before the write, so a refused name leaves the constraint as it was.
  constraints->CheckRename(constraint, newName);
  constraint->WriteName(newName);
  // The same two states are recorded for any type of constraint, and neither of them asks for a
  // rebuild.
  AddAlterStates(Table, {asConstraintsAltered, asCheckConstraintAltered});
}

// Drops a constraint after checking that nothing depends on it. A key also needs its indexes
// rebuilt, and a primary key is replaced by a system constraint.
void TKDBLocalExprEvaluator::DropConstraint(TKDBBaseTable* Table, TKDBExprToken* ConstraintToken) {
  TKDBConfigObjects* constraints = Table->ReadConstraints();
  auto* constraint = static_cast<TKDBConstraint*>(constraints->FindByName(ConstraintToken->ReadName(), true));
  constraint->CheckDependencies(u"dropped");
  // Kept in a local, since the constraint is already freed when the type is needed for the last
  // time.
  int32_t type = constraint->ReadConstraintType();
  if (type == ConstraintTypeCheck) {
    AddAlterStates(Table, {asConstraintsAltered, asCheckConstraintDropped});
  } else {
    AddAlterStates(Table, {asRebuild, asRebuildIndexes, asConstraintsAltered, asKeyConstraintDropped});
    // The replacement made at the end is a key as well, so dropping a primary key counts as one
    // key dropped and one added.
    if (type == ConstraintTypePrimaryKey) AddAlterStates(Table, {asKeyConstraintAdded});
  }
  // Must happen before the constraint is freed, or the referenced key would keep a pointer to it.
  DetachForeignKey(constraint);
  std::unique_ptr<TKDBConfigObject> dropped = constraints->Extract(constraint->ReadPosition());
  // Freed now and not at the end of the method, so the old primary key is gone before the system
  // constraint takes its place.
  dropped.reset();
  if (type == ConstraintTypePrimaryKey) Table->CreateSystemConstraint(true);
}

// ---- Indexes -------------------------------------------------------------------------------------

void TKDBLocalExprEvaluator::AddIndexColumn(TKDBVirtualTable* Table, TKDBIndex* Index, TKDBExprToken* Item) {
  TKDBIndexColumns* keys = Index->ReadIndexColumns();
  std::unique_ptr<TKDBIndexColumn> key = keys->GetNewObjectAs<TKDBIndexColumn>();
  // The column is looked up in the table or view that owns the index, so an unknown name fails
  // before the key is added.
  key->WriteSourceColumn(ColumnNamed(Table, Item->ReadName()));
  if (TKDBExprToken* collate = Arg(Item, 1)) {
    TKDBExprToken* collation = collate->ReadTokenType() == ttCLAUSE ? Arg(collate, 0) : collate;
    ApplyCollationName(*Table->ReadConfig(), collation);
    key->WriteCollation(collation->ReadCollation());
  }
  // Any direction other than DESC means ascending. Without a direction the new key keeps its
  // initial setting.
  if (TKDBExprToken* direction = Arg(Item, 2)) key->WriteDescending(direction->ReadTokenOperator() == toDESC);
  keys->Add(std::move(key));  // freed when refused
}

void TKDBLocalExprEvaluator::BuildIndex(TKDBVirtualTable* Table, TKDBIndex* Index, TKDBExprToken* Statement) {
  // States left from an earlier change are cleared, so the index starts this statement with none.
  Index->WriteAlterState({});
  Index->WriteIndexType(IndexTypeIndex);
  // The statement gives the complete column list, so the old one is emptied first; otherwise an
  // altered index would gather columns.
  Index->ReadIndexColumns()->Clear();
  if (TKDBExprToken* items = Arg(Statement, 2))
    for (int32_t index = 0; index < items->ReadNumArguments(); ++index)
      AddIndexColumn(Table, Index, items->ReadArgument(index));
  if (TKDBExprToken* description = Arg(Statement, 3)) Index->WriteDescription(EvaluateText(description));
}

// Reads the same column and description slots as BuildIndex, and adds the word length, filter
// column and word generator of a text index.
void TKDBLocalExprEvaluator::BuildTextIndex(TKDBVirtualTable* Table, TKDBIndex* Index,
                                            TKDBExprToken* Statement) {
  Index->WriteIndexType(IndexTypeText);
  if (TKDBExprToken* length = Arg(Statement, 4)) Index->WriteTextWordLength(EvaluateInteger(length));
  Index->ReadIndexColumns()->Clear();
  if (TKDBExprToken* items = Arg(Statement, 2))
    for (int32_t index = 0; index < items->ReadNumArguments(); ++index)
      AddIndexColumn(Table, Index, items->ReadArgument(index));
  if (TKDBExprToken* description = Arg(Statement, 3)) Index->WriteDescription(EvaluateText(description));
  // Three cases: a clause with a name sets the column, a clause with an empty name removes it, and
  // no clause keeps the present one.
  if (TKDBExprToken* filterColumn = Arg(Statement, 5))
    Index->WriteTextFilterTypeColumn(
        filterColumn->ReadName().empty() ? nullptr : ColumnNamed(Table, filterColumn->ReadName()));
  // The same three cases as for the filter column, with the generator looked up in the
  // configuration and not in the table.
  if (TKDBExprToken* generator = Arg(Statement, 6))
    Index->WriteWordGenerator(
        generator->ReadName().empty()
            ? nullptr
            : static_cast<TKDBWordGenerator*>(
                  Table->ReadConfig()->ReadWordGenerators()->FindByName(generator->ReadName(), true)));
}

// ---- Triggers and routines -----------------------------------------------------------------------

void TKDBLocalExprEvaluator::BuildTrigger(TKDBBaseTable* Table, TKDBTrigger* Trigger,
                                          TKDBExprToken* Statement) {
  // The token in slot 0 carries more than the name: its operator gives the action time and its
  // token ID the action type.
  TKDBExprToken* name = Arg(Statement, 0);
  switch (name->ReadTokenOperator()) {
    case toBEFORE:
      Trigger->WriteActionTime(1);
      break;
    case toAFTER:
      Trigger->WriteActionTime(2);
      break;
    case toERROR:
      Trigger->WriteActionTime(3);
      break;
    // An operator other than BEFORE, AFTER and ERROR gives action time 4.
    default:
      Trigger->WriteActionTime(4);
      break;
  }
  Trigger->WriteActionType(name->ReadTokenID());
  TKDBTriggerColumns* parts = Trigger->ReadTriggerColumns();
  // Emptied even when the statement has no column list, so an altered trigger can lose its
  // columns.
  parts->Clear();
  if (TKDBExprToken* columns = Arg(Statement, 1)) {
    for (int32_t index = 0; index < columns->ReadNumArguments(); ++index) {
      std::unique_ptr<TKDBTriggerColumn> part = parts->GetNewObjectAs<TKDBTriggerColumn>();
      part->WriteColumn(ColumnNamed(Table, columns->ReadArgument(index)->ReadName()));
      parts->Add(std::move(part));  // freed when refused
    }
  }
  if (TKDBExprToken* at = Arg(Statement, 3)) {
    Trigger->WritePositionChanged(true);
    // The old position is saved before the new one overwrites it.
    Trigger->WriteOldPosition(Trigger->ReadPosition());
    // The statement counts from 1 and the list from 0: AT 1 becomes position 0.
    Trigger->WritePosition(EvaluateInteger(at) - 1);
  } else {
    Trigger->WritePositionChanged(false);
  }
  TKDBExprToken* when = Arg(Statement, 4);
  // A statement without WHEN writes an empty condition, so altering a trigger without the clause
  // removes its former one.
  Trigger->ReadConditionExpr()->WriteExpression(when != nullptr ? when->ReadTokenConstant() : KString());
  Trigger->ReadDefinition()->WriteExpression(Statement->ReadTokenConstant());
  if (TKDBExprToken* description = Arg(Statement, 5)) Trigger->WriteDescription(EvaluateText(description));
}

void TKDBLocalExprEvaluator::BuildView(TKDBView* View, TKDBExprToken* Statement) {
  // An unchanged definition keeps the columns and indexes built from it.
  if (Statement->ReadTokenConstant() != View->ReadDefinition()) {
    // The indexes go with the columns, since their keys point at the columns being freed.
    View->ReadColumns()->Clear();
    View->ReadIndexes()->Clear();
    View->WriteDefinition(Statement->ReadTokenConstant());
    TKDBExprToken* query = Arg(Statement, 1);
    TKDBCatalog* catalog = View->ReadCatalog();
    int32_t liveIndex = 0;
    // A query that can return a live result makes the view updateable; any other is built as a
    // plain result table and the view is read-only. Both calls fill the view's columns from the
    // query.
    if (catalog->ReturnsLiveResult(query, liveIndex)) {
      catalog->BuildLiveResultTable(query, *View);
      View->WriteUpdateable(true);
    } else {
      catalog->BuildResultTable(query, *View, false, true);
      View->WriteUpdateable(false);
    }
  }
  // This and the clauses below are applied even when the definition is unchanged, so a statement
  // can alter just these.
  if (TKDBExprToken* withCheck = Arg(Statement, 2))
    View->WriteWithCheck(EvaluatedValue(withCheck).ReadAsBoolean());
  if (TKDBExprToken* description = Arg(Statement, 3)) View->WriteDescription(EvaluateText(description));
  if (TKDBExprToken* version = Arg(Statement, 4))
    View->WriteUserVersion(EvaluatedValue(version).ReadAsCurrency());
  if (TKDBExprToken* attributes = Arg(Statement, 5)) View->WriteAttributes(EvaluateText(attributes));
}

void TKDBLocalExprEvaluator::BuildRoutine(TKDBRoutine* Routine, TKDBExprToken* Statement) {
  // The definition is kept as text from the statement token, while the three steps below work on
  // the parsed routine in slot 0.
  Routine->ReadDefinition()->WriteExpression(Statement->ReadTokenConstant());
  TKDBExprToken* routine = Arg(Statement, 0);
  Routine->BuildParams(routine);
  Routine->BuildResultParam(routine);
  Routine->BuildModule(routine);
  if (TKDBExprToken* description = Arg(Statement, 1)) Routine->WriteDescription(EvaluateText(description));
  if (TKDBExprToken* version = Arg(Statement, 2))
    Routine->WriteUserVersion(EvaluatedValue(version).ReadAsCurrency());
  if (TKDBExprToken* attributes = Arg(Statement, 3)) Routine->WriteAttributes(EvaluateText(attributes));
}

// Functions and procedures share BuildRoutine; what sets them apart is in the parsed routine that
// it hands to the routine object.
void TKDBLocalExprEvaluator::BuildFunction(TKDBRoutine* Function, TKDBExprToken* Statement) {
  BuildRoutine(Function, Statement);
}

void TKDBLocalExprEvaluator::BuildProcedure(TKDBRoutine* Procedure, TKDBExprToken* Statement) {
  BuildRoutine(Procedure, Statement);
}

}  // namespace kdb
