// A store's remote-connection settings, its CREATE and DROP STORE text and the shapes of the
// "Stores" and "Files" tables. The stream form and the local settings live with the other
// stored configuration lists.
#include "engine/catalog/kdbconfig_store.h"

#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_infocolumns.h"
#include "engine/catalog/kdbconfig_root.h"

namespace kdb {

namespace {

using namespace infocolumns;

// Names and places compare ignoring case: a change of letter case alone is no change.
void SetTextIgnoringCase(KString& Field, KStringView Value, TKDBConfigObject* Object) {
  // Testing before writing keeps the object unmodified when nothing changes: with HOST1 stored, a
  // value of host1 leaves both the stored spelling and the modified mark as they are.
  if (EqualsIgnoreCase(Field, Value)) return;
  Field = KString(Value);
  Object->WriteModified(true);
}

// Credentials compare exactly: a password or signature that differs only in letter case is a
// different credential and must be stored.
void SetTextExactly(KString& Field, KStringView Value, TKDBConfigObject* Object) {
  // With Secret stored, a value of secret replaces it and marks the object modified, where
  // SetTextIgnoringCase would have returned early.
  if (Field == Value) return;
  Field = KString(Value);
  Object->WriteModified(true);
}

// Field and Value share the one type T, so a caller must pass a value of exactly the field's type;
// a mixed pair does not compile.
template <typename T>
void SetValue(T& Field, T Value, TKDBConfigObject* Object) {
  if (Field == Value) return;
  Field = Value;
  Object->WriteModified(true);
}

// The columns made with CaseText are the three credentials whose setters compare exactly:
// Password, Signature and EncryptionPassword. A new credential column should follow both choices,
// or the table and the setter would disagree on what counts as equal.
constexpr TKDBInformationColumn StoresColumns[] = {Text(u"Name", 80, true),
                                                   Clob(u"Description"),
                                                   Clob(u"Attributes"),
                                                   Text(u"Type", 15),
                                                   Text(u"Path", 255),
                                                   Text(u"Address", 16),
                                                   Text(u"Host", 60),
                                                   Plain(u"Port", DataTypeInteger),
                                                   Text(u"Service", 60),
                                                   Text(u"UserName", 80),
                                                   CaseText(u"Password", 60),
                                                   Text(u"RemoteStore", 80),
                                                   CaseText(u"Signature", 60),
                                                   Plain(u"Encrypted", DataTypeBoolean),
                                                   CaseText(u"EncryptionPassword", 60),
                                                   Plain(u"Compression", DataTypeInteger),
                                                   Plain(u"Timeout", DataTypeInteger),
                                                   Plain(u"Ping", DataTypeBoolean),
                                                   Plain(u"PingInterval", DataTypeInteger),
                                                   Clob(u"CreateSQL", true),
                                                   Clob(u"DropSQL", true)};

constexpr TKDBInformationColumn FilesColumns[] = {
    Text(u"Name", 255, true), Plain(u"CreatedOn", DataTypeTimeStamp, true),
    Plain(u"ModifiedOn", DataTypeTimeStamp, true), Plain(u"Size", DataTypeBigInt)};

}  // namespace

// ---- TKDBStore: remote settings --------------------------------------------------------------

void TKDBStore::WriteAddress(KStringView Value) {
  // GetCreateSQL prefers the address to the host name: while an address is set, a new host name is
  // stored but does not show in the SQL text.
  SetTextIgnoringCase(FAddress, Value, this);
}

void TKDBStore::WriteHostName(KStringView Value) {
  SetTextIgnoringCase(FHostName, Value, this);
}

// Port 0 stands for no port. GetCreateSQL then names the service instead, so a store reached by
// its service name must keep 0 here.
void TKDBStore::WritePort(int32_t Value) {
  SetValue(FPort, Value, this);
}

void TKDBStore::WriteService(KStringView Value) {
  SetTextIgnoringCase(FService, Value, this);
}

// An empty signature, or one exactly equal to the default, is stored like any other but left out
// of the CREATE STORE text.
void TKDBStore::WriteSignature(KStringView Value) {
  SetTextExactly(FSignature, Value, this);
}

void TKDBStore::WriteEncrypted(bool Value) {
  SetValue(FEncrypted, Value, this);
}

void TKDBStore::WriteEncryptionPassword(KStringView Value) {
  SetTextExactly(FEncryptionPassword, Value, this);
}

void TKDBStore::WriteCompression(int32_t Value) {
  SetValue(FCompression, Value, this);
}

void TKDBStore::WriteTimeout(int32_t Value) {
  SetValue(FTimeout, Value, this);
}

void TKDBStore::WritePing(bool Value) {
  SetValue(FPing, Value, this);
}

// The interval is kept even while FPing is false; the SQL text mentions it only when pinging is
// on.
void TKDBStore::WritePingInterval(int32_t Value) {
  SetValue(FPingInterval, Value, this);
}

void TKDBStore::WriteUserName(KStringView Value) {
  SetTextIgnoringCase(FUserName, Value, this);
}

void TKDBStore::WritePassword(KStringView Value) {
  SetTextExactly(FPassword, Value, this);
}

void TKDBStore::WriteRemoteStore(KStringView Value) {
  SetTextIgnoringCase(FRemoteStore, Value, this);
}

// ---- TKDBStore: SQL text ---------------------------------------------------------------------

KString TKDBStore::GetCreateSQL(bool, bool, bool Restricted) {
  const KString lineBreak = u"\r\n";
  // A location or credential: blank in the restricted text.
  const auto hidden = [Restricted](const KString& Value, char16_t Quote) {
    // Only the value is blanked. The clause and its quotes stay, so the restricted text has the
    // same clauses in the same order as the full one.
    return QuoteText(Restricted ? KStringView() : KStringView(Value), Quote);
  };
  // The name is shown even in the restricted text. What follows depends on FType: 1 writes a local
  // path, 2 the remote settings.
  KString text = u"CREATE STORE " + QuoteText(ReadName(), u'"') + u" AS";
  if (FType == 1) {
    text += lineBreak + u"LOCAL PATH " + hidden(FPath, u'\'');
  } else if (FType == 2) {
    text += lineBreak + (!FAddress.empty() ? u"REMOTE ADDRESS " + hidden(FAddress, u'\'')
                                           : u"REMOTE HOST " + hidden(FHostName, u'\''));
    // The choice between port and service is made from the real port, before hiding. A store on
    // port 5000 therefore gives PORT 5000 in full and PORT 0 when restricted, never a SERVICE
    // clause.
    text += lineBreak + (FPort != 0 ? u"PORT " + IntToKStr(Restricted ? 0 : FPort)
                                    : u"SERVICE " + hidden(FService, u'\''));
    text += lineBreak + u"USER " + hidden(FUserName, u'"');
    text += lineBreak + u"PASSWORD " + hidden(FPassword, u'\'');
    text += lineBreak + u"STORE " + hidden(FRemoteStore, u'"');
    // Credentials compare exactly with the defaults: one differing in letter case is not the
    // default and must survive the text.
    if (!FSignature.empty() && FSignature != KDBDefaultSignature)
      text += lineBreak + u"SIGNATURE " + hidden(FSignature, u'\'');
    if (FEncrypted) text += lineBreak + u"ENCRYPTED";
    if (!FEncryptionPassword.empty() && FEncryptionPassword != KDBDefaultEncryptionPassword)
      text += lineBreak + u"ENCRYPTION PASSWORD " + hidden(FEncryptionPassword, u'\'');
    // Compression and timeout are written only when they differ from 6 and 180: a compression of 9
    // gives COMPRESSION 9, while 6 gives no clause. These numbers must stay equal to the defaults
    // a store gets without the clauses, or the text would no longer recreate it.
    if (FCompression != 6) text += lineBreak + u"COMPRESSION " + IntToKStr(FCompression);
    if (FTimeout != 180) text += lineBreak + u"TIMEOUT " + IntToKStr(FTimeout);
    if (FPing && FPingInterval != 30) text += lineBreak + u"PING " + IntToKStr(FPingInterval);
  }
  // Trimming serves the test only: a description of nothing but blanks gives no clause, while any
  // other is passed on with its blanks.
  if (!TrimSQLText(ReadDescription()).empty()) text += TextClauseSQL(u"DESCRIPTION", ReadDescription());
  if (!TrimSQLText(ReadAttributes()).empty()) text += TextClauseSQL(u"ATTRIBUTES", ReadAttributes());
  return text;
}

// Both flags are ignored, since the name is all the statement needs.
KString TKDBStore::GetDropSQL(bool, bool) {
  return u"DROP STORE " + QuoteText(ReadName(), u'"');
}

// ---- Tables ----------------------------------------------------------------------------------

KString TKDBStores::GetTableName() {
  return u"Stores";
}

// Sets up the columns only; no store is read and no row is added here.
void TKDBStores::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, StoresColumns);
}

KString TKDBStoreFiles::GetTableName() {
  return u"Files";
}

void TKDBStoreFiles::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, FilesColumns);
}

}  // namespace kdb
