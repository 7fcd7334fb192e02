// The administration interface as a tool sees it: hive values by key and
// name with "no key" told from "no value", the cache folder read the way a
// load reads it, frames between two sockets, and what a tool may rely on
// when nothing is there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qrnauth/admin.h"
#include "tests/support/test_env.h"

namespace {

using namespace qrn::admin;

RegistryValue Text(const std::string& text) {
  RegistryValue value{kRegSz, std::vector<uint8_t>(text.begin(), text.end())};
  value.data.push_back(0);
  return value;
}

TEST(AdminHiveTest, WritesReadBackAndTellMissingKeyFromMissingValue) {
  qrn::test::HiveSandbox sandbox;
  RegistryValue value;
  EXPECT_EQ(ReadRegistryValue(Hive::kUser, "SOFTWARE\\Korvane\\MVT", "URL", &value),
            kRegKeyNotFound);

  ASSERT_EQ(WriteRegistryValue(Hive::kUser, "SOFTWARE\\Korvane\\MVT", "URL", Text("http://a/")),
            kRegOk);
  ASSERT_EQ(WriteRegistryValue(Hive::kMachine, "SOFTWARE\\Korvane\\MVT", "",
                               {kRegDword, {1, 0, 0, 0}}),
            kRegOk);
  EXPECT_NE(qrn::test::ReadFile(sandbox.user_hive()).find("http://a/"), std::string::npos);

  // Names compare without regard to case; the hives stay apart.
  ASSERT_EQ(ReadRegistryValue(Hive::kUser, "software\\korvane\\mvt", "url", &value), kRegOk);
  EXPECT_EQ(value.type, kRegSz);
  EXPECT_EQ(std::string(value.data.begin(), value.data.end()), std::string("http://a/\0", 10));
  EXPECT_EQ(ReadRegistryValue(Hive::kUser, "SOFTWARE\\Korvane\\MVT", "Other", &value),
            kRegValueNotFound);
  EXPECT_TRUE(value.data.empty());
  ASSERT_EQ(ReadRegistryValue(Hive::kMachine, "SOFTWARE\\Korvane\\MVT", "", &value), kRegOk);
  EXPECT_EQ(value.type, kRegDword);
  EXPECT_EQ(ReadRegistryValue(Hive::kMachine, "SOFTWARE\\Korvane\\MVT", "URL", &value),
            kRegValueNotFound);
}

TEST(AdminHiveTest, AMalformedHiveIsNeitherReadAsSetNorOverwritten) {
  qrn::test::HiveSandbox sandbox;
  const std::string broken = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A\r\n";
  sandbox.WriteMachineHive(broken);
  EXPECT_EQ(WriteRegistryValue(Hive::kMachine, "A", "B", Text("c")), kRegMalformedHive);
  EXPECT_EQ(qrn::test::ReadFile(sandbox.machine_hive()), broken);
  EXPECT_EQ(HivePath(Hive::kMachine), sandbox.machine_hive());
}

TEST(AdminFileTest, RefusesLinksAndOversizedFilesAndSaysWhy) {
  qrn::test::TempDir dir;
  std::string content = "left over";
  FileRead read = ReadFileChecked(dir.File("none"), &content);
  EXPECT_EQ(read.state, FileState::kMissing);
  EXPECT_FALSE(read.why.empty());
  EXPECT_TRUE(content.empty());

  qrn::test::WriteFile(dir.File("file"), "12345");
  ASSERT_EQ(symlink(dir.File("file").c_str(), dir.File("link").c_str()), 0);
  EXPECT_EQ(ReadFileChecked(dir.File("link"), &content).state, FileState::kUnusable);
  FileLimits limits;
  limits.follow_links = true;
  EXPECT_EQ(ReadFileChecked(dir.File("link"), &content, limits).state, FileState::kRead);
  EXPECT_EQ(content, "12345");
  limits.max_bytes = 4;
  read = ReadFileChecked(dir.File("file"), &content, limits);
  EXPECT_EQ(read.state, FileState::kUnusable);
  EXPECT_FALSE(read.why.empty());

  ASSERT_EQ(chmod(dir.File("file").c_str(), 0600), 0);
  ASSERT_TRUE(ReplaceFile(dir.File("file"), "new"));
  read = ReadFileChecked(dir.File("file"), &content);
  EXPECT_EQ(content, "new");
  EXPECT_EQ(read.mode, 0600u);
}

TEST(AdminCacheTest, InspectsEachFileAsALoadReadsIt) {
  qrn::test::HiveSandbox sandbox;
  std::string folder;
  ASSERT_TRUE(SUCCEEDED(CacheFolder(&folder)));
  EXPECT_EQ(folder, sandbox.temp_folder());
  const std::vector<std::string> documents = CacheDocumentFiles();
  ASSERT_EQ(documents.size(), 3u);

  // One parsing document, one empty, one that is not the cache text form;
  // the timestamp file names a URL with a password.
  qrn::test::WriteFile(folder + documents[0],
                       EncryptCacheText("<DOCUMENT><QRNAPPLS><APPLCOUNT>0</APPLCOUNT>"
                                        "</QRNAPPLS></DOCUMENT>"));
  qrn::test::WriteFile(folder + documents[1], "");
  qrn::test::WriteFile(folder + documents[2], "not base64!");
  qrn::test::WriteFile(folder + CacheTimestampFile(),
                       EncryptCacheText("12/01/2026 8:00:00 AM") + "\r\n" +
                           EncryptCacheText("http://user:secret@server/mvt") + "\r\n");

  const std::vector<CacheFileInfo> files = InspectCacheFolder(folder);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].read.state, FileState::kRead);
  EXPECT_TRUE(files[0].decrypts);
  EXPECT_TRUE(files[0].parses);
  EXPECT_TRUE(files[1].empty);
  EXPECT_FALSE(files[2].decrypts);
  EXPECT_FALSE(files[2].parses);
  EXPECT_EQ(files[3].name, CacheTimestampFile());
  EXPECT_EQ(files[3].timestamp, "12/01/2026 8:00:00 AM");
  EXPECT_EQ(files[3].url.find("secret"), std::string::npos) << files[3].url;
  EXPECT_NE(files[3].url.find("server/mvt"), std::string::npos) << files[3].url;
  EXPECT_TRUE(IsTimestampFile("/x/" + CacheTimestampFile()));

  // Nothing stored: the cache does not verify, and says so without failing.
  const CacheValidation check = VerifyCache();
  EXPECT_TRUE(SUCCEEDED(check.result));
  EXPECT_FALSE(check.has_stored);
  EXPECT_FALSE(check.valid);

  std::string plain;
  EXPECT_TRUE(DecryptCacheText(EncryptCacheText("a\xC3\xA9"), &plain));
  EXPECT_EQ(plain, "a\xC3\xA9");
}

TEST(AdminLoadedTest, AnAuthorizerThatLoadedNothingDescribesNothing) {
  qrn::test::HiveSandbox sandbox;
  CQRNAuthorize authorizer;
  const LoadedState state = DescribeLoaded(authorizer);
  EXPECT_FALSE(state.loaded);
  EXPECT_EQ(state.applications, 0u);
  EXPECT_EQ(state.roles, 0u);
  EXPECT_TRUE(ApplicationNames(authorizer).empty());
  EXPECT_TRUE(ReadEffectiveConfig().url.empty());
}

TEST(AdminTransportTest, FramesCrossALoopbackConnectionAndOversizedOnesAreRefused) {
  std::string bound, error;
  const int listener = ListenTcp("127.0.0.1", "0", &bound, &error);
  ASSERT_GE(listener, 0) << error;
  const std::string port = bound.substr(bound.rfind(':') + 1);
  int client = -1;
  std::thread connect([&] { client = ConnectTcp("127.0.0.1", port, 5000, &error); });
  const int server = AcceptOne(listener, 5000);
  connect.join();
  ASSERT_GE(server, 0);
  ASSERT_GE(client, 0) << error;

  EXPECT_TRUE(SendFrame(client, std::string("verdict\0x", 9)));
  EXPECT_EQ(ReceiveFrame(server, 64), std::string("verdict\0x", 9));
  EXPECT_TRUE(SendFrame(client, std::string(100, 'a')));
  EXPECT_EQ(ReceiveFrame(server, 64), std::nullopt);
  CloseSocket(client);
  CloseSocket(server);
  CloseSocket(listener);
}

TEST(AdminTextTest, ConversionsKeepNonAsciiAndTheComparisonFoldsCase) {
  BSTR text = Utf8ToBstr("M\xC3\x9CLLER");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 6u);
  EXPECT_EQ(BstrToUtf8(text), "M\xC3\x9CLLER");
  SysFreeString(text);
  EXPECT_EQ(BstrToUtf8(nullptr), "");
  EXPECT_TRUE(EqualsNoCase("M\xC3\x9CLLER", "m\xC3\xBCller"));
  EXPECT_EQ(EscapeLogText("a\nb"), "a\\nb");

  // The NT hash of "password", as every NTLM implementation computes it.
  uint8_t hash[kNtHashSize];
  ASSERT_TRUE(NtHash("password", hash));
  EXPECT_EQ(hash[0], 0x88);  // 8846F7EA...30B7586C
  EXPECT_EQ(hash[15], 0x6c);
  EXPECT_FALSE(NtHash("\xFF", hash));
}

}  // namespace
