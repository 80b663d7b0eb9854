// Windows access lists of secrets: a private folder or file admits the system,
// the administrators and this account only, protected from its parent's rules,
// and passes its rules on to what is made in it; wider ones are named.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/env.h"
#include "platform/file_access.h"
#include "platform/fs.h"

namespace pellor {
namespace {

namespace stdfs = std::filesystem;

// Wine exports wine_get_version from ntdll.dll, so finding it tells the test it runs under Wine.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Reads the path's DACL as SDDL text for failure messages; it returns "?" when either the read or
// the conversion fails.
std::string sddl_of(const stdfs::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = path.wstring();
  if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS)
    return "?";
  wchar_t* text = nullptr;
  std::string out = "?";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out.clear();
    // Each wide character is cast to a single char; the result is only printed.
    for (const wchar_t* c = text; *c; ++c) out.push_back(static_cast<char>(*c));
    LocalFree(text);
  }
  // Both buffers come from the Windows API and are released with LocalFree.
  LocalFree(sd);
  return out;
}

// Gives the folder a protected DACL that grants built-in Users read and owner rights full access,
// inherited by files and folders below (OICI). Each private test thus starts from rules wider than
// private.
void allow_users_to_read(const stdfs::path& folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FR;;;BU)(A;OICI;FA;;;OW)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  std::wstring name = folder.wstring();
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
}

// After make_private, the folder and a file in it must each carry a protected DACL. It must name
// the system (SY) and administrators (BA) but neither Users (BU) nor Everyone (WD), and
// readers_beyond_owner must report no one.
TEST(PrivateAclTest, SecretsAdmitTheSystemTheAdministratorsAndTheirCreatorOnly) {
  if (under_wine())
    GTEST_SKIP() << "Wine keeps no access rules of its own: it makes them from the mode bits, where Users, "
                    "Everyone and the administrators cannot be told apart";
  // A random suffix keeps separate runs from sharing one folder.
  const stdfs::path root = stdfs::temp_directory_path() / ("pellor-private-" + std::to_string(std::random_device{}()));
  const stdfs::path keys = root / "keys";
  stdfs::create_directories(keys);
  allow_users_to_read(root);
  allow_users_to_read(keys);
  // readers_beyond_owner names the extra readers; the wide rules set above must show up as Users.
  auto before = fs::readers_beyond_owner(keys.string());
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_EQ(*before, "Users") << sddl_of(keys);

  ASSERT_TRUE(fs::make_private(keys.string()));
  const std::string key = (keys / "archive.key").string();
  // The file is written first and made private afterwards by the next call.
  ASSERT_TRUE(fs::write_file(key, "k", fs::WriteOptions::exclusive(0600)));
  ASSERT_TRUE(fs::make_private(key));
  for (const std::string& path : {keys.string(), key}) {
    const std::string rules = sddl_of(path);
    EXPECT_TRUE(rules.starts_with("D:P")) << path << " " << rules;  // protected
    EXPECT_EQ(rules.find("BU"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("WD"), std::string::npos) << rules;
    EXPECT_NE(rules.find("SY"), std::string::npos) << rules;
    EXPECT_NE(rules.find("BA"), std::string::npos) << rules;
    auto readers = fs::readers_beyond_owner(path);
    ASSERT_TRUE(readers) << readers.error().text;
    EXPECT_EQ(*readers, "") << rules;
  }
  // A file made in the private folder is private from its first moment.
  const std::string later = (keys / "later.tsv").string();
  // No make_private here: the file must be private through the folder's inheritable rules alone.
  // value_or("?") makes a failed read also fail the expectation.
  ASSERT_TRUE(fs::write_file(later, "t", fs::WriteOptions::exclusive(0600)));
  EXPECT_EQ(fs::readers_beyond_owner(later).value_or("?"), "") << sddl_of(later);
  stdfs::remove_all(root);
}

// Under Wine too: the creating call carries the private list, and the file is
// shared for no reading while it is written.
TEST(PrivateAclTest, ASecretIsPrivateAndUnreadableFromItsCreationOn) {
  // Unlike the test above, this runs under Wine too.
  const stdfs::path root = stdfs::temp_directory_path() / ("pellor-secret-" + std::to_string(std::random_device{}()));
  stdfs::create_directories(root);
  const std::string plain = (root / "plain.txt").string();
  ASSERT_TRUE(fs::write_file(plain, "p", fs::WriteOptions::exclusive(0600)));
  // Baseline: an ordinary exclusive write leaves readers beyond the owner, so the later checks are
  // not met trivially. A failed read yields "" and also fails here.
  EXPECT_NE(fs::readers_beyond_owner(plain).value_or(""), "") << sddl_of(plain);

  const std::string key = (root / "archive.key").string();
  auto written = Env::Default().begin_write(key, fs::WriteOptions::exclusive_secret());
  ASSERT_TRUE(written) << written.error().text;
  ASSERT_TRUE(written->append("k"));
  // Before publish the key name does not exist yet, so the only other entry is the writer's
  // temporary file.
  stdfs::path temp;
  for (const auto& entry : stdfs::directory_iterator(root))
    if (entry.path().filename() != "plain.txt") temp = entry.path();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(fs::readers_beyond_owner(temp.string()).value_or("?"), "") << sddl_of(temp);
  // The open asks for every share mode, so only the writer's own sharing can refuse it.
  // GetLastError is read at once, before another call can replace it.
  HANDLE reader = CreateFileW(temp.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD why = GetLastError();
  EXPECT_EQ(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(why, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);

  // publish moves the temporary file to the key's name, and the rules must hold there too.
  ASSERT_TRUE(written->publish(key));
  EXPECT_EQ(fs::readers_beyond_owner(key).value_or("?"), "") << sddl_of(key);
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace pellor
