// Key files: made private to their user, and refused when others may read
// or change them, with the command that mends it. The same cases run on
// Linux and, under wine, against the Windows access lists.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <string>

#include "platform/platform.hh"

namespace platform = ostrand::transport::platform;

namespace
{
  /// A file name in a fresh folder of its own, removed at the end.
  class PrivateFile : public ::testing::Test
  {
    protected: void SetUp() override
    {
#ifdef _WIN32
      char base[MAX_PATH];
      ASSERT_GT(GetTempPathA(sizeof(base), base), 0u);
      // The process id keeps test programs running side by side apart. Tests within one process
      // reuse the same name, so CreateDirectoryA succeeds only once the previous TearDown has
      // removed the folder.
      this->dir = std::string(base) + "ost-private-" +
        std::to_string(GetCurrentProcessId());
      ASSERT_TRUE(CreateDirectoryA(this->dir.c_str(), nullptr));
      this->path = this->dir + "\\key";
#else
      // mkdtemp writes the generated name over the six X's, so this must be a writable array and
      // not a pointer to a literal.
      char name[] = "/tmp/ost-private-XXXXXX";
      ASSERT_NE(mkdtemp(name), nullptr);
      this->dir = name;
      this->path = this->dir + "/key";
#endif
    }

    protected: void TearDown() override
    {
#ifdef _WIN32
      // The file goes first, because a folder is removed only when empty. If the test made no
      // file, this call fails and its result is ignored.
      DeleteFileA(this->path.c_str());
      RemoveDirectoryA(this->dir.c_str());
#else
      unlink(this->path.c_str());
      rmdir(this->dir.c_str());
#endif
    }

    /// \brief Let every account read the file as well (POSIX: mode 0644).
    protected: void OpenToEveryone()
    {
#ifdef _WIN32
      PACL old = nullptr;
      PSECURITY_DESCRIPTOR sd = nullptr;
      // On success old points into the block returned in sd, so it stays valid only until sd is
      // freed and is never freed on its own.
      ASSERT_EQ(GetNamedSecurityInfoA(this->path.c_str(), SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr, &sd),
        static_cast<DWORD>(ERROR_SUCCESS));
      EXPLICIT_ACCESSA everyone{};
      everyone.grfAccessPermissions = GENERIC_READ;
      everyone.grfAccessMode = GRANT_ACCESS;
      everyone.grfInheritance = NO_INHERITANCE;
      everyone.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
      everyone.Trustee.ptstrName = const_cast<char *>("EVERYONE");
      PACL opened = nullptr;
      // Merges the new entry into a copy of the old list, so the access already granted there is
      // kept; passing no old list would leave EVERYONE as the sole entry.
      ASSERT_EQ(SetEntriesInAclA(1, &everyone, old, &opened),
        static_cast<DWORD>(ERROR_SUCCESS));
      ASSERT_EQ(SetNamedSecurityInfoA(const_cast<char *>(this->path.c_str()),
        SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, opened,
        nullptr), static_cast<DWORD>(ERROR_SUCCESS));
      LocalFree(opened);
      LocalFree(sd);
#else
      // chmod ignores the umask, so the mode is exactly the 0644 that the refusal text is compared
      // with.
      ASSERT_EQ(chmod(this->path.c_str(), 0644), 0);
#endif
    }

    protected: std::string dir;
    protected: std::string path;
  };
}

TEST_F(PrivateFile, MadePrivateReadBackAndNeverOverwritten)
{
  const std::string secret(32, '\x5a');
  std::string why;
  ASSERT_TRUE(platform::CreatePrivateFile(this->path, secret.data(),
    secret.size(), why)) << why;
  std::string bytes;
  // Starts at the opposite of the expected value, so the check below passes only if the call sets
  // it.
  bool tooOpen = true;
  ASSERT_TRUE(platform::ReadPrivateFile(this->path, 32, bytes, tooOpen, why))
    << why;
  EXPECT_FALSE(tooOpen);
  EXPECT_EQ(secret, bytes);

  // Same length but different bytes, so an overwrite would show in the comparison after the second
  // read.
  const std::string other(32, '\x01');
  EXPECT_FALSE(platform::CreatePrivateFile(this->path, other.data(),
    other.size(), why));
  EXPECT_EQ("File exists", why);
  ASSERT_TRUE(platform::ReadPrivateFile(this->path, 32, bytes, tooOpen, why));
  EXPECT_EQ(secret, bytes) << "an existing file was overwritten";

  // Longer than asked for: refused, but not for its access.
  EXPECT_FALSE(platform::ReadPrivateFile(this->path, 31, bytes, tooOpen,
    why));
  EXPECT_FALSE(tooOpen);
  EXPECT_EQ("longer than 31 bytes", why);
}

TEST_F(PrivateFile, OpenToOthersIsRefusedNamingWhoAndTheMend)
{
  const std::string secret(32, '\x5a');
  std::string why;
  ASSERT_TRUE(platform::CreatePrivateFile(this->path, secret.data(),
    secret.size(), why)) << why;
  // A failed ASSERT inside the helper returns only from the helper; this wrapper ends the test
  // too, instead of going on with a file that is still private.
  ASSERT_NO_FATAL_FAILURE(this->OpenToEveryone());

  std::string bytes;
  bool tooOpen = false;
  EXPECT_FALSE(platform::ReadPrivateFile(this->path, 32, bytes, tooOpen,
    why));
  EXPECT_TRUE(tooOpen);
#ifdef _WIN32
  EXPECT_NE(why.find("access for "), std::string::npos) << why;
  EXPECT_NE(why.find("Everyone"), std::string::npos) << why;
#else
  EXPECT_EQ("mode 0644", why);
#endif
  // The command is only searched for the path; it is not run.
  const std::string mend = platform::PrivateFileCommand(this->path);
  EXPECT_NE(mend.find(this->path), std::string::npos) << mend;
}

TEST_F(PrivateFile, MissingFileSaysWhy)
{
  std::string bytes;
  std::string why;
  // Starts true, so the call must clear it: a missing file is not reported as one open to others.
  bool tooOpen = true;
  EXPECT_FALSE(platform::ReadPrivateFile(this->path, 32, bytes, tooOpen,
    why));
  EXPECT_FALSE(tooOpen);
  EXPECT_FALSE(why.empty());
}
