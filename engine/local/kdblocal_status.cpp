// The status messages of long or important engine operations: fixed English sentences built
// from a few templates, handed to the session's status event. Seconds are always written with
// "." so the texts read the same in every locale.
#include <charconv>

#include "engine/base/kdbstring.h"
#include "engine/local/kdblocal_session.h"
#include "platform/rtl/formatnum.h"

namespace kdb {

namespace {

// Turns an operation's phase and the names involved into one finished sentence and passes it to
// StatusMessage. Messages about one object go through ObjectStatusMessage; those about two
// objects, or a file in a store, get their text from a free helper and are sent by a macro that
// drops empty text. Messages without a phase reuse the completed template directly. No state is
// kept between calls, so callers must send the start phase first and then one of the two outcomes
// themselves. A phase outside the three known ones sends nothing.
constexpr KStringView StartTemplate = u"%s the %s %s...";
constexpr KStringView NotCompletedTemplate = u"The %s of the %s %s did not complete";
// The placeholders are filled by position, and here the order differs from the two templates
// above: type, name, then participle. "table", "Orders" and "created" give "The table Orders was
// created successfully".
constexpr KStringView CompletedTemplate = u"The %s %s was %s successfully";

// Each template needs five placeholders, because TwoObjectText fills them by position. Start and
// NotCompleted take the verb or noun first, then both type and name pairs; Completed takes the
// first pair, the participle, then the target pair. A new set of templates must keep that order.
struct TPhaseTemplates {
  KStringView Start;
  KStringView NotCompleted;
  KStringView Completed;
};

constexpr TPhaseTemplates CompareTemplates = {u"%s the %s %s to the %s %s...",
                                              u"The %s of the %s %s to the %s %s did not complete",
                                              u"The %s %s was %s successfully to the %s %s"};
// Serves revoking as well as granting, so the wording around the placeholders has to fit both
// verbs.
constexpr TPhaseTemplates GrantTemplates = {u"%s the %s %s on the %s %s...",
                                            u"The %s of the %s %s on the %s %s did not complete",
                                            u"The %s %s was %s successfully on the %s %s"};

// A null object gives empty text instead of a crash, so the message is still sent, with that place
// left blank.
KString TypeOf(TKDBConfigObject* Obj) {
  return Obj != nullptr ? Obj->ReadTypeName() : KString();
}

KString NameOf(TKDBConfigObject* Obj) {
  return Obj != nullptr ? Obj->ReadName() : KString();
}

// Milliseconds as seconds in the shortest decimal text: 1500 gives 1.5, 2000 gives 2.
KString SecondsText(uint32_t ElapsedTime) {
  // The largest input, 4294967295, gives 4294967.295, which is 11 characters. The buffer therefore
  // cannot run out, and the error code of the conversion needs no check.
  char text[32];
  // The division is done in double because an integer division would turn 1500 into 1.
  // std::to_chars ignores the locale and writes no terminating zero, so the end of the text has to
  // come from result.ptr.
  auto result = std::to_chars(text, text + sizeof(text), static_cast<double>(ElapsedTime) / 1000.0);
  return KString(text, result.ptr);
}

}  // namespace

void TKDBLocalSessionManager::ObjectStatusMessage(int32_t Phase, TKDBConfigObject* Obj, KStringView Verb,
                                                  KStringView Noun, KStringView Participle,
                                                  const KString& Detail) {
  KString type = TypeOf(Obj);
  KString name = NameOf(Obj);
  switch (Phase) {
    case StatusPhaseStart:
      // Only the start message carries Detail: the name "Orders" with the detail "new index" reads
      // "Orders - new index". Both outcome messages use the plain name.
      StatusMessage(
          FormatText(StartTemplate, {KString(Verb), type, Detail.empty() ? name : name + u" - " + Detail}),
          false);
      break;
    case StatusPhaseNotCompleted:
      StatusMessage(FormatText(NotCompletedTemplate, {KString(Noun), type, name}), false);
      break;
    case StatusPhaseCompleted:
      StatusMessage(FormatText(CompletedTemplate, {type, name, KString(Participle)}), false);
      break;
    // An unknown phase is ignored without an error, so a wrong number shows up only as a missing
    // message.
    default:
      break;
  }
}

// Three word forms are passed because the sentences need "Dropping", "drop" and "dropped", which
// no simple rule derives from each other. The noun must read well after "The" and before "of the".
// Detail is left to its default.
#define KDB_OBJECT_STATUS(Method, Verb, Noun, Participle)                      \
  void TKDBLocalSessionManager::Method(int32_t Phase, TKDBConfigObject* Obj) { \
    ObjectStatusMessage(Phase, Obj, Verb, Noun, Participle);                   \
  }

// For a table named Orders the three phases give "Creating the table Orders...", "The creation of
// the table Orders did not complete" and "The table Orders was created successfully".
KDB_OBJECT_STATUS(CreateStatusMessage, u"Creating", u"creation", u"created")
KDB_OBJECT_STATUS(DropStatusMessage, u"Dropping", u"drop", u"dropped")
KDB_OBJECT_STATUS(RenameStatusMessage, u"Renaming", u"rename", u"renamed")
KDB_OBJECT_STATUS(EmptyStatusMessage, u"Emptying", u"empty", u"emptied")
KDB_OBJECT_STATUS(OptimizeStatusMessage, u"Optimizing", u"optimization", u"optimized")
KDB_OBJECT_STATUS(ImportStatusMessage, u"Importing", u"import", u"imported")
KDB_OBJECT_STATUS(ExportStatusMessage, u"Exporting", u"export", u"exported")
KDB_OBJECT_STATUS(BackupStatusMessage, u"Backing up", u"back up", u"backed up")
KDB_OBJECT_STATUS(RestoreStatusMessage, u"Restoring", u"restore", u"restored")
KDB_OBJECT_STATUS(MigrateStatusMessage, u"Migrating", u"migrate", u"migrated")
KDB_OBJECT_STATUS(PublishStatusMessage, u"Publishing", u"publish", u"published")
KDB_OBJECT_STATUS(UnpublishStatusMessage, u"Unpublishing", u"unpublish", u"unpublished")
KDB_OBJECT_STATUS(SaveUpdatesStatusMessage, u"Saving updates for", u"updates save", u"saved")
KDB_OBJECT_STATUS(LoadUpdatesStatusMessage, u"Loading updates for", u"updates load", u"loaded")

#undef KDB_OBJECT_STATUS

void TKDBLocalSessionManager::AlterStatusMessage(int32_t Phase, TKDBConfigObject* Obj,
                                                 const KString& Detail) {
  ObjectStatusMessage(Phase, Obj, u"Altering", u"alteration", u"altered", Detail);
}

void TKDBLocalSessionManager::VerifyStatusMessage(int32_t Phase, TKDBConfigObject* Obj,
                                                  const KString& Detail) {
  ObjectStatusMessage(Phase, Obj, u"Verifying", u"verify", u"verified", Detail);
}

namespace {

// The two-object messages: the first pair is what happens, the second what it happens to.
KString TwoObjectText(int32_t Phase, const TPhaseTemplates& Templates, KStringView Verb, KStringView Noun,
                      KStringView Participle, const KString& Type, const KString& Name,
                      const KString& TargetType, const KString& TargetName) {
  // The text is returned, not sent, as a free function has no session to send it through. Empty
  // text is the sign for an unknown phase, which the senders below rely on.
  switch (Phase) {
    case StatusPhaseStart:
      return FormatText(Templates.Start, {KString(Verb), Type, Name, TargetType, TargetName});
    case StatusPhaseNotCompleted:
      return FormatText(Templates.NotCompleted, {KString(Noun), Type, Name, TargetType, TargetName});
    case StatusPhaseCompleted:
      return FormatText(Templates.Completed, {Type, Name, KString(Participle), TargetType, TargetName});
    default:
      return KString();
  }
}

KString StoreFileText(int32_t Phase, KStringView Verb, KStringView Noun, KStringView Participle,
                      const KString& FileName, TKDBConfigObject* Store) {
  switch (Phase) {
    case StatusPhaseStart:
      return FormatText(u"%s the file %s in the %s %s...",
                        {KString(Verb), FileName, TypeOf(Store), NameOf(Store)});
    case StatusPhaseNotCompleted:
      return FormatText(u"The %s of the file %s in the %s %s did not complete",
                        {KString(Noun), FileName, TypeOf(Store), NameOf(Store)});
    case StatusPhaseCompleted:
      // The file and its store come before the participle here, while the other two phases begin
      // with the verb or noun. Changing a sentence means changing its argument list too.
      return FormatText(u"The file %s in the %s %s was %s successfully",
                        {FileName, TypeOf(Store), NameOf(Store), KString(Participle)});
    default:
      return KString();
  }
}

}  // namespace

// Usable only inside a member function, since it calls StatusMessage. Text is evaluated once, into
// a local named text, so the argument must not mention a caller's variable of that name. The
// do-while makes the whole a single statement that is safe in an unbraced if.
#define KDB_SEND_IF_ANY(Text)                      \
  do {                                             \
    KString text = (Text);                         \
    if (!text.empty()) StatusMessage(text, false); \
  } while (false)

void TKDBLocalSessionManager::CompareStatusMessage(int32_t Phase, TKDBConfigObject* Obj,
                                                   TKDBConfigObject* Target) {
  KDB_SEND_IF_ANY(TwoObjectText(Phase, CompareTemplates, u"Comparing", u"comparison", u"compared",
                                TypeOf(Obj), NameOf(Obj), TypeOf(Target), NameOf(Target)));
}

// A privilege is passed as a name, not an object, so the fixed word "privilege" fills the type's
// place and Obj becomes the target: "Granting the privilege Select on the table Orders...".
void TKDBLocalSessionManager::GrantPrivilegeStatusMessage(int32_t Phase, TKDBConfigObject* Obj,
                                                          const KString& PrivilegeName) {
  KDB_SEND_IF_ANY(TwoObjectText(Phase, GrantTemplates, u"Granting", u"grant", u"granted", u"privilege",
                                PrivilegeName, TypeOf(Obj), NameOf(Obj)));
}

void TKDBLocalSessionManager::RevokePrivilegeStatusMessage(int32_t Phase, TKDBConfigObject* Obj,
                                                           const KString& PrivilegeName) {
  KDB_SEND_IF_ANY(TwoObjectText(Phase, GrantTemplates, u"Revoking", u"revoke", u"revoked", u"privilege",
                                PrivilegeName, TypeOf(Obj), NameOf(Obj)));
}

// The role is what is granted, so it fills the first pair and the user the second, the reverse of
// the parameter order.
void TKDBLocalSessionManager::GrantRoleStatusMessage(int32_t Phase, TKDBConfigObject* User,
                                                     TKDBConfigObject* Role) {
  KDB_SEND_IF_ANY(TwoObjectText(Phase, GrantTemplates, u"Granting", u"grant", u"granted", TypeOf(Role),
                                NameOf(Role), TypeOf(User), NameOf(User)));
}

void TKDBLocalSessionManager::RevokeRoleStatusMessage(int32_t Phase, TKDBConfigObject* User,
                                                      TKDBConfigObject* Role) {
  KDB_SEND_IF_ANY(TwoObjectText(Phase, GrantTemplates, u"Revoking", u"revoke", u"revoked", TypeOf(Role),
                                NameOf(Role), TypeOf(User), NameOf(User)));
}

// The store manager's CopyFile passes the phase as the bare numbers 0, 1 and 2, so the phase
// constants cannot be renumbered without changing that code.
void TKDBLocalSessionManager::CopyFileStatusMessage(int32_t Phase, TKDBConfigObject* Store,
                                                    const KString& FileName) {
  KDB_SEND_IF_ANY(StoreFileText(Phase, u"Copying", u"copy", u"copied", FileName, Store));
}

void TKDBLocalSessionManager::RenameFileStatusMessage(int32_t Phase, TKDBConfigObject* Store,
                                                      const KString& FileName) {
  KDB_SEND_IF_ANY(StoreFileText(Phase, u"Renaming", u"rename", u"renamed", FileName, Store));
}

void TKDBLocalSessionManager::DeleteFileStatusMessage(int32_t Phase, TKDBConfigObject* Store,
                                                      const KString& FileName) {
  KDB_SEND_IF_ANY(StoreFileText(Phase, u"Deleting", u"deletion", u"deleted", FileName, Store));
}

#undef KDB_SEND_IF_ANY

// The setting's name takes the type's place and the word "setting" the name's, giving "The Timeout
// setting was set successfully".
void TKDBLocalSessionManager::SetStatusMessage(const KString& SettingName) {
  StatusMessage(FormatText(CompletedTemplate, {SettingName, u"setting", u"set"}), false);
}

// There is no phase to pass and the sentence reports success, so call this only once the reset has
// worked. The enable and disable messages below follow the same rule.
void TKDBLocalSessionManager::ResetStatusMessage(TKDBConfigObject* Obj) {
  StatusMessage(FormatText(CompletedTemplate, {TypeOf(Obj), NameOf(Obj), u"reset"}), false);
}

void TKDBLocalSessionManager::EnableStatusMessage(TKDBConfigObject* Obj) {
  StatusMessage(FormatText(CompletedTemplate, {TypeOf(Obj), NameOf(Obj), u"enabled"}), false);
}

void TKDBLocalSessionManager::DisableStatusMessage(TKDBConfigObject* Obj) {
  StatusMessage(FormatText(CompletedTemplate, {TypeOf(Obj), NameOf(Obj), u"disabled"}), false);
}

void TKDBLocalSessionManager::EnableItemsStatusMessage(TKDBConfigObject* Obj, const KString& ItemWord) {
  StatusMessage(
      FormatText(CompletedTemplate, {TypeOf(Obj), NameOf(Obj), FormatText(u"%s enabled", {ItemWord})}),
      false);
}

void TKDBLocalSessionManager::DisableItemsStatusMessage(TKDBConfigObject* Obj, const KString& ItemWord) {
  StatusMessage(
      FormatText(CompletedTemplate, {TypeOf(Obj), NameOf(Obj), FormatText(u"%s disabled", {ItemWord})}),
      false);
}

void TKDBLocalSessionManager::ExecuteStatusMessage(int32_t Phase, KStringView StatementTypeName, bool Timed,
                                                   uint32_t ElapsedTime, bool HasRowsAffected,
                                                   int32_t RowsAffected) {
  // Only the status event hears these: without a handler the text, made for every execution
  // of a prepared statement, would be thrown away.
  if (!ReadOnStatusMessage()) return;
  const KString typeName(StatementTypeName);
  KString text;
  if (Phase == StatusPhaseStart) {
    text = FormatText(u"Executing the %s...", {typeName});
  } else if (Phase == StatusPhaseNotCompleted) {
    // Timed is tested first: without it both ElapsedTime and RowsAffected are ignored, even when
    // HasRowsAffected is set.
    if (!Timed)
      text = FormatText(u"The execution of the %s did not complete", {typeName});
    else if (HasRowsAffected)
      text = FormatText(u"The execution of the %s did not complete, %s rows were affected in %s seconds",
                        {typeName, IntToStr(RowsAffected), SecondsText(ElapsedTime)});
    else
      text = FormatText(u"The execution of the %s did not complete and was stopped at %s seconds",
                        {typeName, SecondsText(ElapsedTime)});
  } else if (Phase == StatusPhaseCompleted) {
    // With Timed set, 3 rows and 1500 milliseconds end the sentence with "3 rows were affected in
    // 1.5 seconds"; without a row count only the seconds are given.
    if (!Timed)
      text = FormatText(u"The %s was executed successfully", {typeName});
    else if (HasRowsAffected)
      text = FormatText(u"The %s was executed successfully, %s rows were affected in %s seconds",
                        {typeName, IntToStr(RowsAffected), SecondsText(ElapsedTime)});
    else
      text = FormatText(u"The %s was executed successfully in %s seconds",
                        {typeName, SecondsText(ElapsedTime)});
  }
  // The text is still empty here when the phase matched none of the branches.
  if (!text.empty()) StatusMessage(text, false);
}

// Sends no message: it only overwrites Text, whatever it held before.
void TKDBLocalSessionManager::GetFixedStatusText(bool Fixed, KString& Text) {
  Text = Fixed ? u"Fixed" : u"Not Fixed";
}

}  // namespace kdb
