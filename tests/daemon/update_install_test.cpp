// The root side of an update: only a package whose bytes carry the publisher's signature is handed
// to the package tool, and exactly those bytes, from a folder of its own, with no questions asked.
#include "daemon/update_install.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "support/child.h"
#include "support/temp_dir.h"

namespace varnix::daemon {
namespace {

using testing::ReadFile;
using testing::WriteFile;

std::string Base64(const unsigned char* bytes, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  // The encoded length counts a terminating zero: a 32-byte key takes 44 characters with padding,
  // so the buffer has 45 bytes.
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// Each Signer makes a new key pair, so two of them can play the publisher and a stranger.
struct Signer {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  Signer() {
    // sodium_init returns 1 when the library is already set up, which happens with a second
    // Signer, so only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key, secret_key);
  }
  std::string PublicKey() const { return Base64(public_key, sizeof public_key); }
  // Gives a detached signature: it covers the data but does not contain it, so the package file
  // and its signature travel separately.
  std::string Sign(const std::string& data) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), secret_key);
    return Base64(signature, sizeof signature);
  }
};

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stand-in package tools: they note their arguments, the frontend and what they were given.
    for (const char* tool : {"apt/apt-get", "dpkg-only/dpkg"}) {
      WriteFile(dir / "bin" / tool,
                "#!/bin/sh\n"
                "printf '%s\\n' \"${0##*/} $*\" \"$DEBIAN_FRONTEND\" > " +
                    (dir / "ran").string() +
                    "\n"
                    "for last; do :; done; /bin/cp \"$last\" " +
                    (dir / "installed").string() +
                    "\n"
                    "[ -e " +
                    (dir / "fail").string() + " ] && exit 100\nexit 0\n",
                true);
    }
    WriteFile(dir / "package.deb", package);
  }

  // Checks against the fixture's publisher key, so what another Signer signed has to be refused.
  // The work folder is not made by the fixture; InstallUpdate creates it.
  errors::Status Install(const std::string& path, const std::string& signature) {
    return InstallUpdate(path, signature,
                         {.public_key = publisher.PublicKey(),
                          .work_root = (dir / "work").string(),
                          .deadline = std::chrono::seconds(10)});
  }

  testing::TempDir dir;
  // Built from dir, so it has to be declared after it.
  testing::ScopedEnv search_path{"PATH", (dir / "bin/apt").string()};
  Signer publisher;
  const std::string package = "!<arch>\nthe new version\n";
};

TEST_F(UpdateInstall, TheSignedBytesAreInstalledWithoutQuestions) {
  ASSERT_TRUE(Install((dir / "package.deb").string(), publisher.Sign(package)));
  auto ran = ReadFile(dir / "ran");
  // The folder name goes on after "update." with a part the test does not fix, so the start and
  // the end of the command line are checked separately.
  EXPECT_TRUE(ran.starts_with("apt-get install -y --no-install-recommends " +
                              (dir / "work").string() + "/update."))
      << ran;
  EXPECT_TRUE(ran.ends_with("/update.deb\nnoninteractive\n")) << ran;
  // The copy was taken by the tool while it ran, so this compares the bytes it was really handed.
  EXPECT_EQ(ReadFile(dir / "installed"), package);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "work"));  // its folder goes afterwards
  EXPECT_EQ(std::filesystem::status(dir / "work").permissions(), std::filesystem::perms::owner_all);
}

TEST_F(UpdateInstall, WhatIsNotThePublishersIsNeverHandedOn) {
  Signer stranger;
  std::filesystem::create_symlink(dir / "package.deb", dir / "link.deb");
  // The link and the folder come with a valid signature of the package, so it is the kind of file
  // that gets them refused. In the first three cases the file is fine and the signature is wrong.
  struct Case {
    const char* name;
    std::string path;
    std::string signature;
    const char* error;
  } cases[] = {
      {"changed after it was checked", (dir / "package.deb").string(),
       publisher.Sign(package + "x"), "not signed by the publisher"},
      {"signed by someone else", (dir / "package.deb").string(), stranger.Sign(package),
       "not signed by the publisher"},
      {"no signature", (dir / "package.deb").string(), "", "not signed by the publisher"},
      {"a link", (dir / "link.deb").string(), publisher.Sign(package), "too many levels"},
      {"a folder", dir.path().string(), publisher.Sign(package), "not a regular file"},
  };
  for (const auto& c : cases) {
    auto installed = Install(c.path, c.signature);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << installed.error().Text();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST_F(UpdateInstall, WithoutAptDpkgInstallsAndAFailureSaysWhy) {
  // Overrides the fixture's PATH for this test, so apt-get cannot be found and dpkg is used.
  testing::ScopedEnv only_dpkg("PATH", (dir / "bin/dpkg-only").string());
  ASSERT_TRUE(Install((dir / "package.deb").string(), publisher.Sign(package)));
  EXPECT_TRUE(ReadFile(dir / "ran").starts_with("dpkg -i ")) << ReadFile(dir / "ran");
  // The file's presence alone makes the next tool run exit with 100, and the error has to carry
  // that number.
  WriteFile(dir / "fail", "");
  auto failed = Install((dir / "package.deb").string(), publisher.Sign(package));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("the package tool failed (exit status 100)"),
            std::string::npos)
      << failed.error().Text();
}

}  // namespace
}  // namespace varnix::daemon
