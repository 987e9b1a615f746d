// Engine settings: defaults, digests in the current character set, the rules for changes while
// the engine is open (error 408), the statement-logging settings that may change at any time,
// per-mask cache settings and how the engine's buffered file manager reads them.
#include <gtest/gtest.h>

#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "tests/support/kdb_errorcode.h"

using namespace kdb;
using kdb::testing::ErrorCodeOf;

namespace {

// Exercises the settings object through its readers and writers, on its own and with a fake engine
// as its owner. The fake lets a test flip the open state by hand and records what the settings
// report to their owner, so refusals and notifications can both be checked. Expected digests come
// from separate digest objects fed with the same text, so no hash value is spelled out. One test
// hands the same settings to two file managers to show which values they take from them.
class FakeEngine : public TKDBEngineSettingsOwner {
 public:
  bool Opened = false;
  std::vector<int32_t> Cleared;
  std::vector<int32_t> MaxCounts;
  bool ReadOpened() const override { return Opened; }
  void ClearLoggedStatements(int32_t MinExecutionTime) override { Cleared.push_back(MinExecutionTime); }
  void WriteLoggedStatementsMaxCount(int32_t Value) override { MaxCounts.push_back(Value); }
};

// Gives the digest expected while the character set is 1, by feeding the text through the
// wide-string entry of a fresh digest.
KString DigestOfUnicode(KStringView text) {
  TKDBDigest digest;
  digest.WriteAsString(text);
  return digest.ReadAsString();
}

// Byte-string counterpart, expected once the character set is 0. The same words give another
// digest here than through the wide-string entry.
KString DigestOfAnsi(std::string_view text) {
  TKDBDigest digest;
  digest.WriteAsAnsiString(text);
  return digest.ReadAsString();
}

}  // namespace

TEST(EngineSettings, Defaults) {
  // A null owner is allowed: with nobody to ask, the settings count as changeable.
  TKDBEngineManagerSettings settings(nullptr);
  EXPECT_EQ(settings.ReadCharacterSet(), 1);
  EXPECT_FALSE(settings.ReadBufferedFileIO());
  EXPECT_EQ(settings.ReadBufferedFileIOSettings().ReadCount(), 0);
  EXPECT_EQ(settings.ReadBufferedFileIOFlushInterval(), 60);
  EXPECT_EQ(settings.ReadSignature(), u"qzv_hallmarks");
  EXPECT_EQ(settings.ReadEncryptionPassword(), u"quarrymonth");
  EXPECT_EQ(settings.ReadCommsEncryptionPassword(), u"quarrymonth");
  EXPECT_FALSE(settings.ReadConfigMemory());
  EXPECT_FALSE(settings.ReadConfigMemorySessionIsolation());
  EXPECT_EQ(settings.ReadConfigPath(), u"");
  EXPECT_EQ(settings.ReadConfigName(), u"KDBConfig");
  EXPECT_EQ(settings.ReadConfigExtension(), u".KDBCfg");
  EXPECT_EQ(settings.ReadLockExtension(), u".KDBLck");
  EXPECT_EQ(settings.ReadLogExtension(), u".KDBLog");
  EXPECT_EQ(settings.ReadMaximumLogFileSize(), 16777216);
  // 7 is 1 + 2 + 4, so the three lowest category bits are on. The last test shows lcWarning as the
  // bit worth 2.
  EXPECT_EQ(settings.ReadLogCategories(), 7);
  EXPECT_EQ(settings.ReadCatalogName(), u"KDBDatabase");
  EXPECT_EQ(settings.ReadCatalogExtension(), u".KDBCat");
  EXPECT_EQ(settings.ReadRowExtension(), u".KDBTbl");
  EXPECT_EQ(settings.ReadIndexExtension(), u".KDBIdx");
  EXPECT_EQ(settings.ReadBlobExtension(), u".KDBBlb");
  EXPECT_EQ(settings.ReadPublishExtension(), u".KDBPbl");
  EXPECT_EQ(settings.ReadCopyExtension(), u".Old");
  EXPECT_EQ(settings.ReadBackupExtension(), u".KDBBkp");
  EXPECT_EQ(settings.ReadUpdateExtension(), u".KDBUpd");
  // Compared with the environment and not with a literal, because the temporary directory differs
  // between machines.
  EXPECT_EQ(settings.ReadTempTablesPath(), Environment->ReadTempDirectory());
  EXPECT_TRUE(settings.ReadShowPasswords());
  EXPECT_TRUE(settings.ReadShowCatalogInfo());
  EXPECT_FALSE(settings.ReadCacheModuleLibraries());
  EXPECT_FALSE(settings.ReadStatementLogging());
  EXPECT_EQ(settings.ReadMinStatementExecutionTime(), 30000u);
  EXPECT_EQ(settings.ReadMaxLoggedStatements(), 128);

  // No text has been written yet, so these four checks hold only if construction itself computes
  // the digests from the default texts.
  EXPECT_EQ(settings.ReadSignatureDigest().ReadAsString(), DigestOfUnicode(u"qzv_hallmarks"));
  EXPECT_EQ(settings.ReadDefaultSignatureDigest().ReadAsString(), DigestOfUnicode(u"qzv_hallmarks"));
  EXPECT_EQ(settings.ReadEncryptionPasswordDigest().ReadAsString(), DigestOfUnicode(u"quarrymonth"));
  EXPECT_EQ(settings.ReadCommsEncryptionPasswordDigest().ReadAsString(), DigestOfUnicode(u"quarrymonth"));
}

TEST(EngineSettings, DigestsFollowTheTextsAndTheCharacterSet) {
  TKDBEngineManagerSettings settings(nullptr);
  settings.WriteSignature(u"own signature");
  EXPECT_EQ(settings.ReadSignatureDigest().ReadAsString(), DigestOfUnicode(u"own signature"));
  settings.WriteEncryptionPassword(u"Secret");
  // If this setter ignored case as WriteConfigName does, the second write would count as no change
  // and "Secret" would stay.
  settings.WriteEncryptionPassword(u"secret");  // passwords compare exactly
  EXPECT_EQ(settings.ReadEncryptionPassword(), u"secret");
  EXPECT_EQ(settings.ReadEncryptionPasswordDigest().ReadAsString(), DigestOfUnicode(u"secret"));

  // No text is written again after this line, so the setter itself has to rebuild the digests from
  // the stored texts.
  settings.WriteCharacterSet(0);
  EXPECT_EQ(settings.ReadSignatureDigest().ReadAsString(), DigestOfAnsi("own signature"));
  EXPECT_EQ(settings.ReadEncryptionPasswordDigest().ReadAsString(), DigestOfAnsi("secret"));
  // This password was never set by the test; a default text must be rehashed as well.
  EXPECT_EQ(settings.ReadCommsEncryptionPasswordDigest().ReadAsString(), DigestOfAnsi("quarrymonth"));
  TKDBDigest ansiDefault;
  ansiDefault.WriteAsAnsiString("qzv_hallmarks");
  TKDBDigest unicodeDefault;
  unicodeDefault.WriteAsString(u"qzv_hallmarks");
  // The settings carry their own signature by now, so the default is accepted in addition to it,
  // as long as it is digested in the current character set.
  EXPECT_TRUE(settings.ValidateSignature(ansiDefault))
      << "files signed with the default signature always open";
  // The same words digested as wide text are refused while the character set is 0: validation
  // compares digests, not words.
  EXPECT_FALSE(settings.ValidateSignature(unicodeDefault));
  TKDBDigest own;
  own.WriteAsAnsiString("own signature");
  EXPECT_TRUE(settings.ValidateSignature(own));

  settings.WriteCharacterSet(5);  // unknown: the digests stay as they are
  EXPECT_EQ(settings.ReadSignatureDigest().ReadAsString(), DigestOfAnsi("own signature"));
}

TEST(EngineSettings, AnOpenEngineFreezesTheSettings) {
  FakeEngine engine;
  TKDBEngineManagerSettings settings(&engine);
  // Raised only after construction. The settings ask the owner at each change, so they see the new
  // state at once.
  engine.Opened = true;
  EXPECT_NO_THROW(settings.WriteConfigName(u"kdbconfig")) << "equal without regard to case: no change";
  EXPECT_EQ(settings.ReadConfigName(), u"KDBConfig");
  // Written out as try and catch because the message is compared too. FAIL leaves the test if no
  // exception arrives.
  try {
    settings.WriteConfigName(u"Other");
    FAIL() << "a change while the engine is open must be refused";
  } catch (const EKDBException& e) {
    EXPECT_EQ(e.ErrorCode(), 408);
    EXPECT_EQ(e.ErrorMsg(),
              u"The Kelvra engine cannot be open when performing this operation (MODIFY ENGINE)");
  }
  // The refusal must come before the assignment, or the rejected name would be left behind.
  EXPECT_EQ(settings.ReadConfigName(), u"KDBConfig");
  EXPECT_EQ(ErrorCodeOf([&] { settings.WriteBufferedFileIO(true); }), 408);
  EXPECT_EQ(ErrorCodeOf([&] { settings.WriteCharacterSet(0); }), 408);
  EXPECT_EQ(ErrorCodeOf([&] { settings.WriteSignature(u"x"); }), 408);
  // The mask list has its own Add and Clear, so it has to apply the same rule; otherwise the
  // frozen settings could be changed through it.
  EXPECT_EQ(ErrorCodeOf([&] { settings.ReadBufferedFileIOSettings().Add(u"*", 4, 8, 120, false); }), 408);
  // Refused although the list is empty, so the open state is checked before there is anything to
  // remove.
  EXPECT_EQ(ErrorCodeOf([&] { settings.ReadBufferedFileIOSettings().Clear(); }), 408);
  TKDBEngineManagerSettings other(nullptr);
  // Both objects hold the defaults, yet the copy is refused: Assign does not first look for a
  // difference.
  EXPECT_EQ(ErrorCodeOf([&] { settings.Assign(&other); }), 408);
  // A null source is a no-op and passes even while the engine is open.
  EXPECT_NO_THROW(settings.Assign(nullptr));

  settings.WriteStatementLogging(true);
  EXPECT_TRUE(settings.ReadStatementLogging());
  // Zero is ignored without an error. The list of calls checked below holds 5000 alone, so the
  // engine was not told of it either.
  settings.WriteMinStatementExecutionTime(0);
  EXPECT_EQ(settings.ReadMinStatementExecutionTime(), 30000u);
  settings.WriteMinStatementExecutionTime(5000);
  EXPECT_EQ(settings.ReadMinStatementExecutionTime(), 5000u);
  EXPECT_EQ(engine.Cleared, std::vector<int32_t>{5000}) << "the open engine drops the faster statements";
  // A negative count is dropped in the same way: the value goes from 128 straight to 64, and the
  // engine hears of 64 only.
  settings.WriteMaxLoggedStatements(-3);
  settings.WriteMaxLoggedStatements(64);
  EXPECT_EQ(settings.ReadMaxLoggedStatements(), 64);
  EXPECT_EQ(engine.MaxCounts, std::vector<int32_t>{64});

  engine.Opened = false;
  // A value that is too small is raised to the minimum and not refused: 1000 becomes 262144, which
  // is 256 * 1024.
  settings.WriteMaximumLogFileSize(1000);
  EXPECT_EQ(settings.ReadMaximumLogFileSize(), 262144);
  settings.WriteMaxLoggedStatements(10);
  EXPECT_EQ(engine.MaxCounts, std::vector<int32_t>{64}) << "a closed engine is not told";
}

TEST(EngineSettings, AssignCopiesEverythingButTheFlushInterval) {
  TKDBEngineManagerSettings source(nullptr);
  // Differs from the default of 60, so a target still at 60 proves that the interval was left out
  // of the copy.
  source.WriteBufferedFileIOFlushInterval(5);
  source.WriteBufferedFileIO(true);
  source.WriteCharacterSet(0);
  source.WriteSignature(u"copied");
  source.WriteConfigPath(u"/data/config/");
  source.ReadBufferedFileIOSettings().Add(u"/data/*", 8, 16, 30, true);
  TKDBEngineManagerSettings target(nullptr);
  // Two entries beforehand tell replacing from appending: appending the source's one entry would
  // give 3, replacing gives 1.
  target.ReadBufferedFileIOSettings().Add(u"/a/*", 1, 1, 1, false);
  target.ReadBufferedFileIOSettings().Add(u"/b/*", 1, 1, 1, false);
  target.Assign(&source);
  EXPECT_EQ(target.ReadBufferedFileIOFlushInterval(), 60);
  EXPECT_TRUE(target.ReadBufferedFileIO());
  EXPECT_EQ(target.ReadCharacterSet(), 0);
  EXPECT_EQ(target.ReadSignature(), u"copied");
  // Holds only if the digest belongs to the copied text in the copied character set; one left over
  // from set 1 would differ.
  EXPECT_EQ(target.ReadSignatureDigest().ReadAsString(), DigestOfAnsi("copied"));
  EXPECT_EQ(target.ReadConfigPath(), u"/data/config/");
  ASSERT_EQ(target.ReadBufferedFileIOSettings().ReadCount(), 1);
  EXPECT_EQ(target.ReadBufferedFileIOSettings().ReadFileSettings(0)->ReadMaximumFileBufferSize(), 16);
}

TEST(EngineSettings, PerMaskSettingsAndTheBufferedManagerThatReadsThem) {
  TKDBEngineManagerSettings settings(nullptr);
  // A reference to the live list and not a copy, so later edits reach the manager built on the
  // same settings.
  TKDBBufferedFileIOSettings& masks = settings.ReadBufferedFileIOSettings();
  masks.Add(u"/Data/*", 8, 16, 30, false);
  masks.Add(u"/Data/*.KDBIdx", 16, 32, 60, true);
  // Both masks fit this path. A search from the front would return 8; the later, narrower mask has
  // to win. The lower-case path shows that matching ignores case.
  EXPECT_EQ(masks.Find(u"/data/orders.kdbidx")->ReadFileBufferBlockSize(), 16) << "the last-added match";
  EXPECT_EQ(masks.Find(u"/Data/orders.KDBTbl")->ReadFileBufferBlockSize(), 8);
  EXPECT_EQ(masks.Find(u"/elsewhere/orders.KDBTbl"), nullptr);
  // Equal to the first mask apart from case, so entry 0 is overwritten in place: its block size
  // goes from 8 to 4 and its name takes the new spelling.
  masks.Add(u"/data/*", 4, 4, 10, false);
  EXPECT_EQ(masks.ReadCount(), 2) << "the same mask in another case updates the first setting";
  EXPECT_EQ(masks.ReadFileSettings(0)->ReadFileBufferBlockSize(), 4);
  EXPECT_EQ(masks.ReadFileSettings(0)->ReadFileName(), u"/data/*");

  TKDBEngineBufferedOSFileManager manager(&settings);
  manager.Initialize();
  EXPECT_TRUE(manager.ReadExclusiveFileAccess());
  EXPECT_FALSE(manager.ReadVirtualOnly());
  EXPECT_EQ(manager.ReadMaximumFileSize(), INT64_MAX);
  // Block sizes are kept in units of 1024 bytes and buffer maximums in units of 1048576: 16 * 1024
  // = 16384 here, and 32 * 1048576 on the next line.
  EXPECT_EQ(manager.GetFileBufferBlockSize(u"/Data/x.KDBIdx"), 16384);
  EXPECT_EQ(manager.GetMaximumFileBufferSize(u"/Data/x.KDBIdx"), int64_t{32} * 1048576);
  EXPECT_EQ(manager.GetFileBufferFlushAge(u"/Data/x.KDBIdx"), 60);
  EXPECT_TRUE(manager.GetFileBufferFlushDisk(u"/Data/x.KDBIdx"));
  // No mask fits this path, so the manager falls back to its own defaults: 4096-byte blocks and 8
  // * 1048576 bytes of buffers.
  EXPECT_EQ(manager.GetFileBufferBlockSize(u"/other/x"), 4096);
  EXPECT_EQ(manager.GetMaximumFileBufferSize(u"/other/x"), 8388608);
  EXPECT_EQ(manager.GetFileBufferFlushAge(u"/other/x"), 120);
  EXPECT_FALSE(manager.GetFileBufferFlushDisk(u"/other/x"));
  EXPECT_EQ(manager.ReadFlushInterval(), 60);
  // Add stores these values as they are; the manager replaces them when it reads them. It is
  // already initialized, so it looks the masks up at each call.
  masks.Add(u"/bad/*", 0, -1, 0, false);
  EXPECT_EQ(manager.GetFileBufferBlockSize(u"/bad/x"), 4096) << "sizes that mean nothing give the defaults";
  EXPECT_EQ(manager.GetMaximumFileBufferSize(u"/bad/x"), 8388608);
  manager.Reset();

  // The result says whether an entry was removed. The second call finds nothing, although only the
  // case of the mask differs.
  EXPECT_TRUE(masks.Remove(u"/BAD/*"));
  EXPECT_FALSE(masks.Remove(u"/bad/*"));
  masks.Clear();
  EXPECT_EQ(masks.ReadCount(), 0);

  TKDBEngineOSFileManager plain(&settings);
  plain.Initialize();
  // The unbuffered manager shares its files, unlike the buffered one above, which opens them for
  // itself alone.
  EXPECT_FALSE(plain.ReadExclusiveFileAccess());
  EXPECT_EQ(plain.ReadMaximumLockedFileSize(), 128000000000);
}

TEST(EngineSettings, LogCategoriesAreBits) {
  int32_t categories = 0;
  IncludeLogCategory(categories, lcWarning);
  // The category is added to the first argument in place: 0 with the bit worth 2 switched on gives
  // 2.
  EXPECT_EQ(categories, 2);
  EXPECT_TRUE(LogCategoryIncluded(categories, lcWarning));
  EXPECT_FALSE(LogCategoryIncluded(categories, lcError));
  EXPECT_TRUE(LogCategoryIncluded(7, lcInformation));
}
