// Windows access rules of stored objects: an object written through the staging
// folder must end up with the archive's rules (harden-worm.ps1's Deny-Delete),
// not with those of the staging folder it was written in.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/fs.h"
#include "sha256.h"
#include "store.h"

namespace pellor {
namespace {

namespace stdfs = std::filesystem;

// Sets a folder's own rules from SDDL; "P" in the text protects it from its parent's.
void set_rules(const stdfs::path& folder, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  const SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED)
                                                                     ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  std::wstring name = folder.wstring();
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, info, nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
}

struct Rules {
  bool readable = false;
  bool is_protected = false;
  bool denies_delete = false;   // a rule denying Everyone DELETE
  bool inherited_deny = false;  // that rule, inherited from the folder
  std::string text;             // SDDL, for the failure message
};

Rules rules_of(const stdfs::path& path) {
  Rules r;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  std::wstring name = path.wstring();
  if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return r;
  r.readable = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) r.is_protected = (control & SE_DACL_PROTECTED) != 0;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    auto* deny = static_cast<ACCESS_DENIED_ACE*>(ace);
    if ((deny->Mask & DELETE) == 0 || !EqualSid(&deny->SidStart, everyone)) continue;
    r.denies_delete = true;
    r.inherited_deny = r.inherited_deny || (header->AceFlags & INHERITED_ACE) != 0;
  }
  FreeSid(everyone);
  wchar_t* text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    for (const wchar_t* c = text; *c; ++c) r.text.push_back(static_cast<char>(*c));
    LocalFree(text);
  }
  LocalFree(sd);
  return r;
}

TEST(StoreAclTest, AnObjectTakesTheArchiveRulesNotThoseOfTheStagingFolder) {
  const stdfs::path root = stdfs::temp_directory_path() / ("pellor-acl-" + std::to_string(std::random_device{}()));
  const stdfs::path staging = root / std::string(kStagingDirName);
  stdfs::create_directories(staging);
  // As harden-worm.ps1 leaves them: Everyone may not delete below the archive,
  // except in the staging folder, which holds the other rules as its own.
  set_rules(root, L"D:(D;OICI;0x10040;;;WD)(A;OICI;FA;;;WD)");  // DELETE, FILE_DELETE_CHILD
  set_rules(staging, L"D:P(A;OICI;FA;;;WD)");
  const Rules archive_rules = rules_of(root);
  if (!archive_rules.denies_delete) {
    stdfs::remove_all(root);
    GTEST_SKIP() << "this system keeps no access rules of its own (Wine gives ones made from the mode bits): "
                 << archive_rules.text;
  }

  ObjectStore store;
  store.root = root.string();
  const std::string record = "a record";
  auto stored = store_object(store, sha256_hex(record), record);
  ASSERT_TRUE(stored) << stored.error().text;
  const Rules rules = rules_of(root / stored->rel_path);
  ASSERT_TRUE(rules.readable);
  EXPECT_TRUE(rules.inherited_deny) << rules.text;
  EXPECT_FALSE(rules.is_protected) << rules.text;
  set_rules(root, L"D:(A;OICI;FA;;;WD)");  // lifted again, as for an audited purge
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace pellor
