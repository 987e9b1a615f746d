// Stores as configuration objects: the setters (credentials compared exactly, names and places
// ignoring case), the CREATE STORE text of local and remote stores, plain and restricted, and
// the shapes of the "Stores" and "Files" tables.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbenginemgr_settings.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_store.h"
#include "tests/engine/catalog/catalog_helpers.h"

namespace kdb::testing {
namespace {

// A remote store as CREATE STORE with only a name, an address and credentials makes it.
void MakeRemote(TKDBStore& Store) {
  Store.WriteName(u"Mirror");
  // The type decides which clause the CREATE text gets: 2 gives REMOTE, 1 gives LOCAL PATH, and a
  // store with no type set ends after AS.
  Store.WriteStoreType(2);
  Store.WriteAddress(u"10.0.0.7");
  Store.WritePort(12010);
  Store.WriteUserName(u"Keeper");
  Store.WritePassword(u"s3cret");
  Store.WriteRemoteStore(u"Backups");
}

TEST(Stores, CredentialsCompareExactlyAndNamesIgnoringCase) {
  struct Case {
    const char* setter;
    std::function<void(TKDBStore&, KStringView)> write;
    std::function<KString(TKDBStore&)> read;
    // True where a change of letter case alone counts as a new value; false where the setter
    // treats it as the same text and keeps the old spelling.
    bool caseCounts;
  };
  const std::vector<Case> cases = {
      {"Password", &TKDBStore::WritePassword, [](TKDBStore& S) { return S.ReadPassword(); }, true},
      {"Signature", &TKDBStore::WriteSignature, [](TKDBStore& S) { return S.ReadSignature(); }, true},
      {"EncryptionPassword", &TKDBStore::WriteEncryptionPassword,
       [](TKDBStore& S) { return S.ReadEncryptionPassword(); }, true},
      {"Path", &TKDBStore::WritePath, [](TKDBStore& S) { return S.ReadPath(); }, true},
      {"UserName", &TKDBStore::WriteUserName, [](TKDBStore& S) { return S.ReadUserName(); }, false},
      {"Address", &TKDBStore::WriteAddress, [](TKDBStore& S) { return S.ReadAddress(); }, false},
      {"HostName", &TKDBStore::WriteHostName, [](TKDBStore& S) { return S.ReadHostName(); }, false},
      {"Service", &TKDBStore::WriteService, [](TKDBStore& S) { return S.ReadService(); }, false},
      {"RemoteStore", &TKDBStore::WriteRemoteStore, [](TKDBStore& S) { return S.ReadRemoteStore(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setter);
    // A new configuration for each setter, so that the modified flag reflects that setter alone.
    TKDBConfig config;
    // In the configuration's list: only a stored store marks the configuration modified.
    auto owned = std::make_unique<TKDBStore>(&config, config.ReadSystemUser());
    owned->WriteName(u"Harbour");
    // Taken before the pointer is moved away. The reference stays valid, since the move passes on
    // ownership and the store itself does not change its address.
    TKDBStore& store = *owned;
    config.ReadStores()->Add(std::move(owned));
    // The first write only puts the starting text in place and may mark the configuration
    // modified. The flag is cleared afterwards, so that the checks see just the second and third
    // writes.
    c.write(store, u"Harbour");
    config.WriteModified(false);
    c.write(store, u"Harbour");
    EXPECT_FALSE(config.ReadModified()) << "the same text changes nothing";
    // The flag and the stored text must agree. For a password the flag is set and HARBOUR is read
    // back; for a host name the flag stays clear and Harbour remains.
    c.write(store, u"HARBOUR");
    EXPECT_EQ(config.ReadModified(), c.caseCounts);
    EXPECT_EQ(ToUtf8(c.read(store)), c.caseCounts ? "HARBOUR" : "Harbour");
  }
}

TEST(Stores, CreateTextFollowsTheStoreKind) {
  struct Case {
    const char* name;
    std::function<void(TKDBStore&)> shape;
    // Passed as the last argument of GetCreateSQL. A restricted text keeps the clauses but blanks
    // the places and credentials in them.
    bool restricted;
    std::string text;
  };
  // What MakeRemote alone produces. Signature, encryption, compression, timeout and ping are
  // missing because they still have their defaults; cases that change them append their clauses to
  // this text.
  const std::string remote =
      "CREATE STORE \"Mirror\" AS\r\nREMOTE ADDRESS '10.0.0.7'\r\nPORT 12010\r\nUSER \"Keeper\"\r\n"
      "PASSWORD 's3cret'\r\nSTORE \"Backups\"";
  const std::vector<Case> cases = {
      {"local",
       [](TKDBStore& S) {
         // The quote in the name is doubled inside double quotes, and the apostrophe in the path
         // inside single ones. The line break after the description and the blanks after the
         // attributes are trimmed from the text.
         S.WriteName(u"Ex\"ports");
         S.WriteStoreType(1);
         S.WritePath(u"/data/it's here");
         S.WriteDescription(u"Scores\r\n");
         S.WriteAttributes(u"kind=csv  ");
       },
       false,
       "CREATE STORE \"Ex\"\"ports\" AS\r\nLOCAL PATH '/data/it''s here'\r\nDESCRIPTION 'Scores'\r\n"
       "ATTRIBUTES 'kind=csv'"},
      {"local, restricted",
       [](TKDBStore& S) {
         S.WriteName(u"Exports");
         S.WriteStoreType(1);
         // The path is set so that the empty one in the expected text comes from the restriction
         // and not from a store without a path.
         S.WritePath(u"/data");
       },
       true, "CREATE STORE \"Exports\" AS\r\nLOCAL PATH ''"},
      {"no kind yet", [](TKDBStore& S) { S.WriteName(u"Blank"); }, false, "CREATE STORE \"Blank\" AS"},
      {"remote with defaults", MakeRemote, false, remote},
      {"remote by host and service",
       [](TKDBStore& S) {
         MakeRemote(S);
         // With the address empty the host name takes its place, and with port 0 the service does.
         // Both have to be cleared, because MakeRemote has already filled them in.
         S.WriteAddress(u"");
         S.WriteHostName(u"vault.example");
         S.WritePort(0);
         S.WriteService(u"kelvra");
       },
       false,
       "CREATE STORE \"Mirror\" AS\r\nREMOTE HOST 'vault.example'\r\nSERVICE 'kelvra'\r\nUSER \"Keeper\"\r\n"
       "PASSWORD 's3cret'\r\nSTORE \"Backups\""},
      {"remote, every setting",
       [](TKDBStore& S) {
         // Each setting now differs from its default and so gets its own clause, in a fixed order
         // after STORE. The encrypted flag is a bare word, while the others carry a value.
         MakeRemote(S);
         S.WriteSignature(u"own_mark");
         S.WriteEncrypted(true);
         S.WriteEncryptionPassword(u"tide");
         S.WriteCompression(9);
         S.WriteTimeout(60);
         S.WritePingInterval(45);
       },
       false,
       remote + "\r\nSIGNATURE 'own_mark'\r\nENCRYPTED\r\nENCRYPTION PASSWORD 'tide'\r\nCOMPRESSION 9\r\n"
                "TIMEOUT 60\r\nPING 45"},
      {"remote, restricted",
       [](TKDBStore& S) {
         // Port 12010 becomes 0, and address, user, password, remote store and signature become
         // empty. Compression is not withheld and keeps its 9. The signature's clause still
         // appears, so the text shows that one was set but not what it is.
         MakeRemote(S);
         S.WriteSignature(u"own_mark");
         S.WriteCompression(9);
       },
       true,
       "CREATE STORE \"Mirror\" AS\r\nREMOTE ADDRESS ''\r\nPORT 0\r\nUSER \"\"\r\nPASSWORD ''\r\nSTORE "
       "\"\"\r\n"
       "SIGNATURE ''\r\nCOMPRESSION 9"},
      {"no pings: no interval",
       [](TKDBStore& S) {
         MakeRemote(S);
         // The interval has no effect while pings are off: 60 is set, and still no PING clause is
         // written.
         S.WritePing(false);
         S.WritePingInterval(60);
       },
       false, remote},
      // The defaults in another letter case are other credentials, and the text keeps them.
      {"defaults in another case",
       [](TKDBStore& S) {
         MakeRemote(S);
         // A comparison that ignored case would take these for the defaults and drop both clauses,
         // and a store created from the text would then have other credentials.
         S.WriteSignature(UpperCaseText(KDBDefaultSignature));
         S.WriteEncryptionPassword(UpperCaseText(KDBDefaultEncryptionPassword));
       },
       false,
       remote + "\r\nSIGNATURE '" + ToUtf8(UpperCaseText(KDBDefaultSignature)) +
           "'\r\nENCRYPTION PASSWORD '" + ToUtf8(UpperCaseText(KDBDefaultEncryptionPassword)) + "'"},
      {"empty credentials stay out",
       [](TKDBStore& S) {
         MakeRemote(S);
         // An empty text differs from the default, yet it must not produce SIGNATURE ''. Only the
         // restricted form writes such an empty clause.
         S.WriteSignature(u"");
         S.WriteEncryptionPassword(u"");
       },
       false, remote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TKDBConfig config;
    // The store is not added to the configuration's list; its texts are built from its own fields.
    TKDBStore store(&config, config.ReadSystemUser());
    c.shape(store);
    EXPECT_EQ(ToUtf8(store.GetCreateSQL(true, false, c.restricted)), c.text);
    // The name is read back from the store and quoted, so one check serves every case, including
    // the name with a quote in it.
    EXPECT_EQ(ToUtf8(store.GetDropSQL(true, false)),
              "DROP STORE " + ToUtf8(QuoteText(store.ReadName(), u'"')));
  }
}

TEST(Stores, StoresAndFilesTablesHaveTheirColumnsAndIndexesInOrder) {
  TKDBConfig config;
  // Must outlive the cases, which keep only a borrowed pointer to it.
  TKDBStoreFiles files(&config);
  struct Case {
    TKDBConfigObjects* list;
    KString table;
    std::vector<std::string> columns;
    std::vector<std::string> indexes;
  };
  // A column is written as its name, type number, length where it has one, and ci where it is
  // marked so; the password and signature columns are not. The number after @ in an index is the
  // column's place in the list, counted from 1: CreatedOn is the second column of Files and
  // ModifiedOn the third.
  const std::vector<Case> cases = {
      {config.ReadStores(),
       u"Stores",
       {"Name 1(80) ci",
        "Description 3/150",
        "Attributes 3/150",
        "Type 1(15) ci",
        "Path 1(255) ci",
        "Address 1(16) ci",
        "Host 1(60) ci",
        "Port 6",
        "Service 1(60) ci",
        "UserName 1(80) ci",
        "Password 1(60)",
        "RemoteStore 1(80) ci",
        "Signature 1(60)",
        "Encrypted 4",
        "EncryptionPassword 1(60)",
        "Compression 6",
        "Timeout 6",
        "Ping 4",
        "PingInterval 6",
        "CreateSQL 3/150 ci",
        "DropSQL 3/150 ci"},
       {"Name@1"}},
      {&files,
       u"Files",
       {"Name 1(255) ci", "CreatedOn 12", "ModifiedOn 12", "Size 7"},
       {"Name@1", "CreatedOn@2", "ModifiedOn@3"}},
  };
  for (const Case& c : cases) ExpectTableShape(*c.list, c.table, c.columns, c.indexes);
}

}  // namespace
}  // namespace kdb::testing
